import { afterEach, describe, expect, test } from "vitest";
import { attempt, invoke, isSuperseded, refusalText, setBridge } from "./bridge";

afterEach(() => setBridge(null));

describe("refusals", () => {
  test("a refusal arrives as its sentence, unchanged", async () => {
    const sentence = "A prévia das fotos ainda não está disponível nesta versão do Dravik.";
    setBridge({ invoke: () => Promise.reject(sentence), listen: () => () => {} });
    await expect(invoke("preview_photo", {})).rejects.toBe(sentence);
    expect(await attempt("preview_photo")).toEqual({ ok: false, refusal: sentence });
  });
  test("other failures become text too", async () => {
    setBridge({ invoke: () => Promise.reject(new Error("command bridge unavailable")), listen: () => () => {} });
    expect(await attempt("x")).toEqual({ ok: false, refusal: "command bridge unavailable" });
    expect(refusalText(42)).toBe("42");
  });
  test("arguments pass through as given", async () => {
    let seen: unknown;
    setBridge({ invoke: (_n, a) => ((seen = a), Promise.resolve(3)), listen: () => () => {} });
    expect(await attempt<number>("start_import", { longEdge: 1500 })).toEqual({ ok: true, value: 3 });
    expect(seen).toEqual({ longEdge: 1500 });
  });
  test("superseded requests are recognised", () => {
    expect(isSuperseded("Pedido substituído por um mais novo.")).toBe(true);
    expect(isSuperseded("As fotos da pasta mudaram.")).toBe(false);
  });
});
