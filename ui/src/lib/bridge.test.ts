import { afterEach, describe, expect, test } from "vitest";
import { attempt, commandsInFlight, invoke, isSuperseded, refusalText, setBridge } from "./bridge";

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
  test("commands waiting for an answer are counted, answered or refused", async () => {
    const answers: ((v: unknown) => void)[] = [];
    const refusals: ((e: unknown) => void)[] = [];
    setBridge({ invoke: () => new Promise((ok, no) => { answers.push(ok); refusals.push(no); }), listen: () => () => {} });
    const a = attempt("preview_photo");
    const b = attempt("photo_thumbs");
    expect(commandsInFlight()).toBe(2);
    answers[0](null);
    await a;
    expect(commandsInFlight()).toBe(1);
    refusals[1]("Recusado.");
    await b;
    expect(commandsInFlight()).toBe(0);
    setBridge(null);
    await attempt("x");
    expect(commandsInFlight()).toBe(0);
  });
});
