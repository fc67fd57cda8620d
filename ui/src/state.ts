// The page's shared state and the native records it holds.

import { Store } from "./lib/store";
import type { StepId, Progress, ReportSummary, ReviewMemory, UpdateInfo } from "./lib/logic";
import { loadPrefs, type Compare } from "./lib/prefs";
import { ThumbLoader, type Thumb } from "./lib/thumbs";
import { invoke } from "./lib/bridge";

export interface FolderInfo {
  gen: number;
  total: number;
  raw: number;
  jpeg: number;
  pares: number;
  raw_on: boolean;
  raw_fora?: number;
  // Whether the folder is there at all (absent from older programs: taken as there).
  existe?: boolean;
}

export interface CorridaState {
  source: string;
  total: number;
  done: number;
  ready: boolean;
  error: string | null;
  bursts: number;
  multi: number;
  no_time: number;
  keep: [number, number, number];
  overrides: number;
}

export interface BurstLayout {
  n: number;
  frames: number[];
  sharp: (number | null)[];
  best: number;
  picks: number[];
  forced: number | null;
  t0: string | null;
  span_s: number | null;
  // The first frame's capture day, "YYYY-MM-DD" (absent from older answers).
  d0?: string | null;
}

export interface SafeState {
  level: number;
  reason: string;
  bad: string[];
}

export interface Done {
  total: number;
  exported: number;
  failed: string[];
  // Why each photo of `failed` failed, index for index (absent from older workers).
  reasons?: string[];
  elapsed_s: number | null;
  avg_speed: number | null;
  largest: number | null;
  out_dir: string;
  // Whether the export folder was still there when the batch ended (absent from older programs).
  out_dir_exists?: boolean;
  cancelled: boolean;
  // Why the batch stopped early when its destination stopped taking files (absent from older workers).
  stopped?: string | null;
  safe_level: number;
}

export interface Notice {
  id: number;
  text: string;
  kind: string;
}

export type Screen = StepId | "lote" | "resultado";
export type UpdatePhase = "idle" | "checking" | "available" | "waiting" | "downloading" | "installing" | "error";

export interface AppState {
  screen: Screen;
  version: string;
  source: string | null;
  info: FolderInfo | null;
  folderRefusal: string | null;
  corrida: CorridaState | null;
  corridaRefusal: string | null;
  selecao: string[] | null;
  // The review's marks and limit for the folder reading it belongs to.
  review: ReviewMemory | null;
  // "Até quantas por rajada", shared by Escolher and Exportar.
  keep: number;
  look: string;
  night: boolean;
  fiel: boolean;
  longEdge: number;
  quality: number;
  compare: Compare;
  dest: string | null;
  exporting: boolean;
  exportRefusal: string | null;
  focusLight: boolean;
  progress: Progress | null;
  done: Done | null;
  failed: string | null;
  notices: Notice[];
  safe: SafeState | null;
  previousCrash: string | null;
  closeAsk: boolean;
  account: boolean;
  firstPreviewDone: boolean;
  report: ReportSummary | null;
  update: { phase: UpdatePhase; info: UpdateInfo | null; done: number | null; total: number | null; error: string | null; hidden: string | null; message: string | null };
}

const prefs = loadPrefs();

export const app = new Store<AppState>({
  screen: "importar",
  version: "",
  source: null,
  info: null,
  folderRefusal: null,
  corrida: null,
  corridaRefusal: null,
  selecao: null,
  review: null,
  keep: 2,
  look: prefs.look,
  night: false,
  fiel: prefs.fiel,
  longEdge: prefs.longEdge,
  quality: prefs.quality,
  compare: prefs.compare,
  dest: null,
  exporting: false,
  exportRefusal: null,
  focusLight: false,
  progress: null,
  done: null,
  failed: null,
  notices: [],
  safe: null,
  previousCrash: null,
  closeAsk: false,
  account: false,
  firstPreviewDone: false,
  report: null,
  update: { phase: "idle", info: null, done: null, total: null, error: null, hidden: null, message: null },
});

export const thumbs = new ThumbLoader((gen, idxs) => {
  const source = app.get().source;
  if (source === null) return Promise.resolve([]);
  return invoke<Thumb[]>("photo_thumbs", { source, gen, idxs });
});

let noticeId = 0;
export function announce(text: string, kind = "info"): void {
  const id = ++noticeId;
  app.set((s) => ({ notices: [...s.notices, { id, text, kind }].slice(-4) }));
  setTimeout(() => dismiss(id), 12000);
}
export function dismiss(id: number): void {
  app.set((s) => ({ notices: s.notices.filter((n) => n.id !== id) }));
}
