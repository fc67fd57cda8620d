// The page's only way to the native side: named commands with one JSON object of arguments,
// and named events. The shell defines `window.dravik` before any of the page's scripts run.

export interface Bridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    dravik?: Bridge;
  }
}

let bridge: Bridge | null = null;

// Tests and the page itself may hand in the bridge; otherwise the shell's is used.
export function setBridge(b: Bridge | null): void {
  bridge = b;
}

function current(): Bridge {
  const b = bridge ?? (typeof window !== "undefined" ? window.dravik : undefined);
  if (!b) throw new Error("command bridge unavailable");
  return b;
}

// The text of a rejection: the native side rejects with one sentence as a plain string; any
// other failure (a broken bridge) is turned into its message so it can still be shown.
export function refusalText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// A newer request of the same kind took this one's place: the page drops it silently.
export function isSuperseded(sentence: string): boolean {
  return sentence.includes("substituído");
}

export const FOLDER_CHANGED = "As fotos da pasta mudaram. Escolha a pasta de importação de novo.";
export const folderChanged = (sentence: string) => sentence === FOLDER_CHANGED;

let inFlight = 0;

// How many commands wait for their answer.
export const commandsInFlight = () => inFlight;

// A command whose promise rejects with the refusal sentence itself (a string).
export async function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  inFlight++;
  try {
    return (await current().invoke(name, args)) as T;
  } catch (e) {
    throw refusalText(e);
  } finally {
    inFlight--;
  }
}

// The outcome of a command as a value, for screens that show refusals next to their controls.
export type Outcome<T> = { ok: true; value: T } | { ok: false; refusal: string };

export async function attempt<T>(name: string, args: Record<string, unknown> = {}): Promise<Outcome<T>> {
  try {
    return { ok: true, value: await invoke<T>(name, args) };
  } catch (e) {
    return { ok: false, refusal: refusalText(e) };
  }
}

export function listen<T>(event: string, callback: (payload: T) => void): () => void {
  return current().listen(event, (p) => callback(p as T));
}
