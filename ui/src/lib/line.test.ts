import { expect, test } from "vitest";
import { RequestLine } from "./line";

const tick = () => new Promise((r) => setTimeout(r, 0));

test("one request in flight; only the newest wish waits; numbers increase", async () => {
  const line = new RequestLine();
  const started: [string, number][] = [];
  const finish: (() => void)[] = [];
  const job = (name: string) => (req: number) => {
    started.push([name, req]);
    return new Promise<void>((r) => finish.push(r));
  };
  line.ask(job("a"));
  line.ask(job("b"));
  line.ask(job("c"));
  expect(started).toEqual([["a", 1]]);
  expect(line.waiting).toBe(true);
  finish[0]();
  await tick();
  expect(started).toEqual([["a", 1], ["c", 2]]);
  expect(line.current).toBe(2);
  expect(line.waiting).toBe(false);
  finish[1]();
  await tick();
  expect(line.inFlight).toBe(false);
});

test("a failing request does not stop the line", async () => {
  const line = new RequestLine();
  const seen: number[] = [];
  let fail!: (e: unknown) => void;
  line.ask(() => new Promise((_, reject) => (fail = reject)));
  line.ask(async (req) => void seen.push(req));
  fail("Não consegui preparar as versões das suas fotos.");
  await tick();
  await tick();
  expect(seen).toEqual([2]);
});
