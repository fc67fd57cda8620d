import { expect, test } from "vitest";
import { KEYS, loadPrefs, saveFiel, saveLongEdge, saveQuality, saveLook, type Storage } from "./prefs";

const memory = (init: Record<string, string> = {}): Storage & { data: Map<string, string> } => {
  const data = new Map(Object.entries(init));
  return { data, getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) };
};

test("defaults: fast engine, house look, 3.500 px, quality 80", () => {
  expect(loadPrefs(memory())).toMatchObject({ fiel: false, look: "padrao", longEdge: 3500, quality: 80, compare: "lado" });
});

test("only 'fiel' means the faithful engine; choices round-trip", () => {
  const s = memory();
  saveFiel(true, s);
  expect(s.data.get(KEYS.motor)).toBe("fiel");
  saveLongEdge(0, s);
  saveQuality(50, s);
  saveLook("meu:abc", s);
  expect(loadPrefs(s)).toMatchObject({ fiel: true, longEdge: 0, quality: 50, look: "meu:abc" });
  saveFiel(false, s);
  expect(loadPrefs(s).fiel).toBe(false);
  expect(loadPrefs(memory({ [KEYS.motor]: "FIEL" })).fiel).toBe(false);
});

test("stored values outside the offered options fall back to the defaults", () => {
  const s = memory({ [KEYS.longEdge]: "2000", [KEYS.quality]: "80.5", [KEYS.look]: "<b>x</b>", [KEYS.compare]: "?" });
  expect(loadPrefs(s)).toMatchObject({ longEdge: 3500, quality: 80, look: "padrao", compare: "lado" });
  expect(loadPrefs(memory({ [KEYS.longEdge]: "" })).longEdge).toBe(3500);
});

test("a storage that throws only forgets", () => {
  const broken: Storage = { getItem: () => { throw new Error("x"); }, setItem: () => { throw new Error("x"); } };
  expect(() => saveFiel(true, broken)).not.toThrow();
  expect(loadPrefs(broken).fiel).toBe(false);
});
