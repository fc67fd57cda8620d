import { describe, expect, test } from "vitest";
import { ThumbCache, ThumbLoader, type Thumb, RETRY_MS } from "./thumbs";

const thumb = (idx: number, image: string | null = "data:image/jpeg;base64,AA"): Thumb => ({
  idx, name: `F${idx}.JPG`, image, w: 10, h: 10, raw: false, iso: null, mp: null, time: null,
});

describe("thumbnail cache", () => {
  test("keeps at most its limit, evicting the least recently used", () => {
    const c = new ThumbCache(3);
    c.useGeneration(1);
    [0, 1, 2].forEach((i) => c.put(1, thumb(i)));
    c.get(1, 0); // 0 is now the most recent
    c.put(1, thumb(3));
    expect(c.size).toBe(3);
    expect(c.has(1, 1)).toBe(false);
    expect(c.has(1, 0)).toBe(true);
    expect(c.has(1, 3)).toBe(true);
  });

  test("600 by default, and a new generation drops everything", () => {
    const c = new ThumbCache();
    c.useGeneration(4);
    for (let i = 0; i < 700; i++) c.put(4, thumb(i));
    expect(c.size).toBe(600);
    expect(c.has(4, 99)).toBe(false);
    expect(c.has(4, 100)).toBe(true);
    c.useGeneration(5);
    expect(c.size).toBe(0);
    c.put(4, thumb(1)); // an answer for the old reading is not kept
    expect(c.size).toBe(0);
  });
});

interface Call { gen: number; idxs: number[]; resolve: (t: Thumb[]) => void; reject: (e: string) => void }

function loader(now = { t: 0 }) {
  const calls: Call[] = [];
  const l = new ThumbLoader(
    (gen, idxs) => new Promise((resolve, reject) => calls.push({ gen, idxs, resolve, reject })),
    undefined,
    () => now.t,
  );
  return { l, calls, now };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("thumbnail loader", () => {
  test("at most 24 a request and two requests at a time, visible ones first", async () => {
    const { l, calls } = loader();
    l.reset(1);
    const visible = Array.from({ length: 100 }, (_, i) => 99 - i);
    l.want(visible);
    expect(calls.length).toBe(2);
    expect(calls[0].idxs).toEqual(visible.slice(0, 24));
    expect(calls[1].idxs).toEqual(visible.slice(24, 48));
    calls[0].resolve(calls[0].idxs.map((i) => thumb(i)));
    await tick();
    expect(calls.length).toBe(3);
    expect(calls[2].idxs).toEqual(visible.slice(48, 72));
    expect(l.get(99)?.name).toBe("F99.JPG");
  });

  test("does not ask again for what is cached or on its way", async () => {
    const { l, calls } = loader();
    l.reset(1);
    l.want([1, 2, 3]);
    l.want([1, 2, 3]);
    expect(calls.length).toBe(1);
    calls[0].resolve([thumb(1), thumb(2), thumb(3)]);
    await tick();
    l.want([1, 2, 3]);
    expect(calls.length).toBe(1);
  });

  test("an unreadable photo is retried later, not at once", async () => {
    const { l, calls, now } = loader();
    l.reset(1);
    l.want([7]);
    calls[0].resolve([thumb(7, null)]);
    await tick();
    l.want([7]);
    expect(calls.length).toBe(1);
    now.t += RETRY_MS;
    l.want([7]);
    expect(calls.length).toBe(2);
  });

  test("a refusal is remembered and the positions wait before being asked again", async () => {
    const { l, calls, now } = loader();
    l.reset(1);
    l.want([1]);
    calls[0].reject("As fotos estão sendo exportadas. Espere a exportação terminar.");
    await tick();
    expect(l.lastRefusal).toContain("exportadas");
    l.want([1]);
    expect(calls.length).toBe(1);
    now.t += RETRY_MS;
    l.want([1]);
    expect(calls.length).toBe(2);
  });

  test("answers for an older reading are dropped, and a paused loader asks nothing", async () => {
    const { l, calls } = loader();
    l.reset(1);
    l.want([1]);
    l.reset(2);
    calls[0].resolve([thumb(1)]);
    await tick();
    expect(l.get(1)).toBeUndefined();
    l.pause(true);
    l.want([5]);
    expect(calls.every((c) => !c.idxs.includes(5))).toBe(true);
    l.pause(false);
    expect(calls[calls.length - 1].idxs).toEqual(expect.arrayContaining([5]));
    expect(calls[calls.length - 1].gen).toBe(2);
  });

  test("gathers the folder's capture days from answers and bursts, per reading", async () => {
    const { l, calls } = loader();
    l.reset(1);
    l.want([1, 2]);
    calls[0].resolve([{ ...thumb(1), time: "10:00:00", date: "2000-05-01" }, thumb(2)]);
    await tick();
    expect([...l.days]).toEqual(["2000-05-01"]);
    let told = 0;
    l.subscribe(() => void told++);
    l.noteDays(["2007-05-01", null, "2000-05-01"]);
    expect([...l.days].sort()).toEqual(["2000-05-01", "2007-05-01"]);
    expect(told).toBe(1);
    l.noteDays(["2007-05-01"]); // nothing new: nothing to redraw
    expect(told).toBe(1);
    l.reset(2);
    expect(l.days.size).toBe(0);
  });
});
