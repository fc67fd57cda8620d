// The few choices the page keeps between runs. Everything else lives on the native side.

export const KEYS = {
  motor: "dravik.motor",
  look: "dravik.look",
  longEdge: "dravik.longEdge",
  quality: "dravik.quality",
  compare: "dravik.compare",
} as const;

export const LONG_EDGES = [1500, 3500, 4500, 0] as const;
export const QUALITIES = [100, 80, 60, 50] as const;
export const SIZE_CAPS = [12, 5, 2, 0] as const;
export type Compare = "lado" | "cortina" | "depois";
const COMPARES: Compare[] = ["lado", "cortina", "depois"];

export interface Storage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

const memory = new Map<string, string>();
const fallback: Storage = {
  getItem: (k) => memory.get(k) ?? null,
  setItem: (k, v) => void memory.set(k, v),
};

function store(): Storage {
  try {
    return typeof localStorage !== "undefined" ? localStorage : fallback;
  } catch {
    return fallback;
  }
}

function read(s: Storage, key: string): string | null {
  try {
    return s.getItem(key);
  } catch {
    return null;
  }
}

function write(s: Storage, key: string, value: string): void {
  try {
    s.setItem(key, value);
  } catch {
    // A full or locked storage only forgets a choice.
  }
}

export interface Prefs {
  fiel: boolean;
  look: string;
  longEdge: number;
  quality: number;
  compare: Compare;
}

const isLook = (v: string) => ["padrao", "claro", "vivo", "dramatico"].includes(v) || /^meu:.+/.test(v);

export function loadPrefs(s: Storage = store()): Prefs {
  // Whole numbers only: Number("") is 0, which would read as "Original".
  const n = (key: string) => {
    const v = read(s, key);
    return v !== null && /^\d+$/.test(v) ? Number(v) : NaN;
  };
  const longEdge = n(KEYS.longEdge);
  const quality = n(KEYS.quality);
  const look = read(s, KEYS.look) ?? "";
  const compare = read(s, KEYS.compare) as Compare;
  return {
    fiel: read(s, KEYS.motor) === "fiel",
    look: isLook(look) ? look : "padrao",
    longEdge: (LONG_EDGES as readonly number[]).includes(longEdge) ? longEdge : 3500,
    quality: (QUALITIES as readonly number[]).includes(quality) ? quality : 80,
    compare: COMPARES.includes(compare) ? compare : "lado",
  };
}

export function saveFiel(fiel: boolean, s: Storage = store()): void {
  write(s, KEYS.motor, fiel ? "fiel" : "rapido");
}
export function saveLook(look: string, s: Storage = store()): void {
  write(s, KEYS.look, look);
}
export function saveLongEdge(v: number, s: Storage = store()): void {
  write(s, KEYS.longEdge, String(v));
}
export function saveQuality(v: number, s: Storage = store()): void {
  write(s, KEYS.quality, String(v));
}
export function saveCompare(v: Compare, s: Storage = store()): void {
  write(s, KEYS.compare, v);
}
