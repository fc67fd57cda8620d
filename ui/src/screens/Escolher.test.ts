import type { VNode } from "preact";
import { describe, expect, test } from "vitest";
import { burstsInView } from "../lib/logic";
import { NoMultiBursts } from "./Escolher";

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
