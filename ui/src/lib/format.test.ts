import { describe, expect, test } from "vitest";
import { countWord, fmtDay, fmtDuration, fmtInt, fmtMB, fmtPct, fmtPx, fmtSpeed, fmtPhotos, fmtBytes, plural } from "./format";

describe("pt-BR formats", () => {
  test.each([
    [1500, "1.500"],
    [3500, "3.500"],
    [1234567, "1.234.567"],
    [0, "0"],
    [null, "–"],
    [NaN, "–"],
  ])("integer %s", (n, want) => expect(fmtInt(n as number | null)).toBe(want));

  test("labels of the export options", () => {
    expect(fmtPx(4500)).toBe("4.500 px");
    expect(fmtPx(0)).toBe("Original");
    expect(fmtMB(12)).toBe("12 MB");
    expect(fmtPct(1)).toBe("100%");
  });

  test("percentages floor and stay within 0..100", () => {
    expect(fmtPct(0.999)).toBe("99%");
    expect(fmtPct(1.7)).toBe("100%");
    expect(fmtPct(-0.2)).toBe("0%");
    expect(fmtPct(null)).toBe("–");
  });

  test.each([
    [0, "0 s"],
    [59.4, "59 s"],
    [65, "1 min 05 s"],
    [3600 + 120, "1 h 02 min"],
    [null, "calculando…"],
    [-1, "calculando…"],
  ])("duration %s", (s, want) => expect(fmtDuration(s as number | null)).toBe(want));

  test("speeds use a decimal comma and hide unknown values", () => {
    expect(fmtSpeed(3.25)).toBe("3,3 fotos/s");
    expect(fmtSpeed(0)).toBe("–");
    expect(fmtSpeed(null)).toBe("–");
    expect(fmtSpeed(Infinity)).toBe("–");
  });

  test("counts and sizes", () => {
    expect(fmtPhotos(1)).toBe("1 foto");
    expect(fmtPhotos(2400)).toBe("2.400 fotos");
    // The singular is for exactly one; none and several take the plural.
    for (const [n, want] of [[0, "fotos no gosto aprendido"], [1, "foto no gosto aprendido"], [2, "fotos no gosto aprendido"], [1001, "fotos no gosto aprendido"]] as const) {
      expect(countWord(n, "foto no gosto aprendido", "fotos no gosto aprendido")).toBe(want);
    }
    expect(plural(1, "rajada", "rajadas")).toBe("1 rajada");
    expect(plural(1500, "rajada", "rajadas")).toBe("1.500 rajadas");
    expect(fmtBytes(5 * 1024 * 1024 + 300000)).toBe("5,3 MB");
    expect(fmtBytes(2000)).toBe("2 KB");
  });

  test("capture days as dd/mm/aaaa; anything else shows nothing", () => {
    expect(fmtDay("2007-03-14")).toBe("14/03/2007");
    expect(fmtDay("2000-12-01")).toBe("01/12/2000");
    for (const bad of [null, undefined, "", "14/03/2007", "2007-3-14", "2007-03-14T10:00"]) expect(fmtDay(bad)).toBe("");
  });
});
