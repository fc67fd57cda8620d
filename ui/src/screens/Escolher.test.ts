import type { VNode } from "preact";
import { describe, expect, test } from "vitest";
import { burstsInView } from "../lib/logic";
import { BurstRow, NoMultiBursts, SinglesRow } from "./Escolher";
import type { BurstLayout } from "../state";

const burst = (n: number, frames: number[]) => ({ n, frames });

// The texts of a rendered piece and its buttons, without a document.
function walk(node: unknown, texts: string[], buttons: VNode<{ onClick?: () => void }>[]) {
  if (node === null || node === undefined || typeof node === "boolean") return;
  if (typeof node === "string" || typeof node === "number") return void texts.push(String(node));
  if (Array.isArray(node)) return node.forEach((n) => walk(n, texts, buttons));
  const v = node as VNode<{ children?: unknown; onClick?: () => void }>;
  if (v.type === "button") buttons.push(v);
  walk(v.props.children, texts, buttons);
}

describe("the Escolher step with only bursts of several photos", () => {
  test("says so when the filter hides every burst, and only then", () => {
    const singles = [burst(0, [0]), burst(1, [1]), burst(2, [2])];
    const mixed = [burst(0, [0]), burst(1, [1, 2, 3])];
    const cases: [ReturnType<typeof burst>[], boolean, number[], boolean][] = [
      [singles, true, [], true],
      [singles, false, [0, 1, 2], false],
      [mixed, true, [1], false],
      [mixed, false, [0, 1], false],
      [[], true, [], false], // nothing analysed yet: nothing to explain
    ];
    for (const [bursts, onlyMulti, shown, allHidden] of cases) {
      const view = burstsInView(bursts, onlyMulti);
      expect(view.shown.map((b) => b.n)).toEqual(shown);
      expect(view.allHidden).toBe(allHidden);
    }
  });

  test("the notice offers every burst", () => {
    let shownAll = 0;
    const texts: string[] = [];
    const buttons: VNode<{ onClick?: () => void }>[] = [];
    walk(NoMultiBursts({ showAll: () => void shownAll++ }), texts, buttons);
    expect(texts).toContain("Nenhuma rajada com várias fotos nesta pasta.");
    expect(buttons).toHaveLength(1);
    expect(texts).toContain("Mostrar todas as rajadas");
    buttons[0].props.onClick?.();
    expect(shownAll).toBe(1);
  });
});

describe("times in Escolher", () => {
  const layout = (n: number, frames: number[], t0: string, d0: string): BurstLayout => ({
    n, frames, sharp: frames.map(() => 1), best: frames[0], picks: [frames[0]], forced: null, t0, span_s: 0.3, d0,
  });
  const headText = (b: BurstLayout, manyDays: boolean) => {
    const texts: string[] = [];
    walk(BurstRow({ b, act: () => undefined, chosen: null, manyDays, flip: () => undefined, loupe: () => undefined }), texts, []);
    return texts.join("");
  };
  const singleTitle = (b: BurstLayout, manyDays: boolean) => {
    const buttons: VNode<{ onClick?: () => void; title?: string }>[] = [];
    walk(SinglesRow({ bursts: [b], chosen: null, manyDays, flip: () => undefined }), [], buttons);
    return buttons[0].props.title ?? "";
  };

  test("a burst's first shot and a single photo show the date only in a folder of several days", () => {
    const burst = layout(0, [0, 1, 2], "15:10:00", "2007-06-14");
    expect(headText(burst, false)).toContain("15:10:00");
    expect(headText(burst, false)).not.toContain("14/06/2007");
    expect(headText(burst, true)).toContain("14/06/2007 15:10:00");
    const single = layout(1, [3], "09:00:05", "2000-01-02");
    expect(singleTitle(single, false)).toContain("09:00:05");
    expect(singleTitle(single, false)).not.toContain("02/01/2000");
    expect(singleTitle(single, true)).toContain("02/01/2000 09:00:05");
  });
});
