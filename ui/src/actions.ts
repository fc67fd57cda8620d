// What the screens ask of the native side, and what the page does with events.

import { app, announce, thumbs, type CorridaState, type FolderInfo, type BurstLayout, type Done } from "./state";
import { attempt, folderChanged, invoke, isSuperseded, listen, refusalText } from "./lib/bridge";
import {
  afterFailure, mergeProgress, reviewFor, toggleMark, type ReviewMemory, ReportQueue, focusCheckDue, SIX_HOURS, UP_TO_DATE, WAIT_PREVIEW,
  type Progress, type ReportSummary, type UpdateInfo,
} from "./lib/logic";
import { saveFiel } from "./lib/prefs";

// ---------------------------------------------------------------------------------------------
// Import folder and burst analysis

export async function chooseImportFolder(): Promise<void> {
  const s = app.get();
  const r = await attempt<string | null>("pick_folder", {
    title: "Escolha a pasta das fotos",
    ...(s.source ? { start: s.source } : {}),
  });
  if (!r.ok) return announce(r.refusal);
  if (r.value === null) return; // cancelled: nothing changes
  await openFolder(r.value);
}

export async function openFolder(source: string): Promise<boolean> {
  app.set({ source, info: null, folderRefusal: null, corrida: null, corridaRefusal: null, selecao: null, screen: "importar" });
  layouts.clear();
  const r = await attempt<FolderInfo>("folder_info", { source });
  if (app.get().source !== source) return false;
  if (!r.ok) {
    app.set({ folderRefusal: r.refusal });
    return false;
  }
  thumbs.reset(r.value.gen);
  // The same reading of the same folder keeps its confirmed selection and its review.
  const kept = reviewFor(app.get().review, source, r.value.gen);
  app.set({ info: r.value, selecao: kept?.confirmed ?? null });
  if (r.value.total > 0) void analyze();
  return true;
}

// Reads the folder again; a new generation starts everything that depends on it afresh.
export async function refreshFolder(): Promise<void> {
  const { source, info } = app.get();
  if (source === null) return;
  const r = await attempt<FolderInfo>("folder_info", { source });
  if (!r.ok) return app.set({ folderRefusal: r.refusal });
  if (info && r.value.gen === info.gen) return;
  thumbs.reset(r.value.gen);
  layouts.clear();
  app.set({ info: r.value, corrida: null, corridaRefusal: null, selecao: null, folderRefusal: null });
  if (r.value.total > 0) void analyze();
}

// Every refusal passes here: the folder-changed sentence makes the page read the folder again.
export function onRefusal(sentence: string): string | null {
  if (isSuperseded(sentence)) return null;
  if (folderChanged(sentence)) void refreshFolder();
  return sentence;
}

thumbs.onRefusal = (sentence) => void onRefusal(sentence);

export async function analyze(): Promise<void> {
  const { source } = app.get();
  if (source === null) return;
  const r = await attempt<CorridaState>("corrida_analyze", { source });
  if (app.get().source !== source) return;
  if (r.ok) app.set({ corrida: r.value, corridaRefusal: null });
  else app.set({ corridaRefusal: onRefusal(r.refusal) });
}

export async function pollCorrida(): Promise<void> {
  const { source } = app.get();
  if (source === null) return;
  const r = await attempt<CorridaState | null>("corrida_status", { source });
  if (r.ok && r.value && app.get().source === source) onCorrida(r.value);
}

function onCorrida(c: CorridaState): void {
  const s = app.get();
  if (c.source !== s.source) return;
  if (c.ready && !(s.corrida?.ready ?? false)) layouts.clear();
  app.set({ corrida: c });
}

// The burst layout, kept by source, generation and photos per burst until the analysis or the
// main photos change.
export const layouts = new Map<string, BurstLayout[]>();

export async function burstLayout(keep: number): Promise<{ bursts: BurstLayout[] } | { refusal: string }> {
  const { source, info } = app.get();
  if (source === null || info === null) return { refusal: "Escolha a pasta de importação primeiro." };
  const key = `${source}\n${info.gen}\n${keep}`;
  // The bursts' days count for the whole folder's dates (they reach photos not yet in view).
  const noteDays = (bursts: BurstLayout[]) => {
    if (thumbs.cache.generation === info.gen) thumbs.noteDays(bursts.map((b) => b.d0));
  };
  const hit = layouts.get(key);
  if (hit) {
    noteDays(hit);
    return { bursts: hit };
  }
  const r = await attempt<{ bursts: BurstLayout[] }>("corrida_layout", { source, gen: info.gen, keep });
  if (!r.ok) return { refusal: onRefusal(r.refusal) ?? "" };
  layouts.set(key, r.value.bursts);
  noteDays(r.value.bursts);
  return { bursts: r.value.bursts };
}

export async function override(
  command: "corrida_override" | "corrida_override_remove" | "corrida_override_clear",
  args: Record<string, unknown>,
): Promise<string | null> {
  const { source, info } = app.get();
  if (source === null || info === null) return null;
  const r = await attempt<CorridaState | null>(command, { source, gen: info.gen, ...args });
  if (!r.ok) return onRefusal(r.refusal);
  layouts.clear();
  if (r.value) app.set({ corrida: r.value });
  return null;
}

// ---------------------------------------------------------------------------------------------
// The confirmed selection

// Confirms the selection with the given limit and marks: the approved paths go to the batch and
// the review remembers both for this folder reading.
export async function confirmSelection(source: string, gen: number, fps: number, marks: [number, boolean][]): Promise<string | null> {
  const args = { source, gen, fps, manual: marks };
  const review = await attempt<{ state: number[] }>("cull_review", args);
  if (!review.ok) return onRefusal(review.refusal);
  const paths = await attempt<string[]>("cull_selection", args);
  if (!paths.ok) return onRefusal(paths.refusal);
  const s = app.get();
  if (s.source !== source || s.info?.gen !== gen) return null;
  const memory: ReviewMemory = { source, gen, fps, marks, state: review.value.state, confirmed: paths.value };
  app.set({ selecao: paths.value, review: memory });
  return null;
}

// A tap on a photo in "Escolher" while the selection decides: the photo changes sides through the
// selection's own marks, and the confirmed selection follows.
export async function flipSelected(idx: number): Promise<string | null> {
  const { source, info, review } = app.get();
  if (source === null || info === null) return null;
  const m = reviewFor(review, source, info.gen);
  if (!m || !m.state || m.fps === null) return null;
  const code = m.state[idx];
  if (code === undefined) return null;
  return confirmSelection(source, info.gen, m.fps, toggleMark(m.marks, idx, code < 10));
}

// "Pular a seleção": every photo goes on; the review's marks stay for a later visit.
export function skipSelection(): void {
  app.set((s) => ({ selecao: null, review: s.review ? { ...s.review, confirmed: null } : null }));
}

// ---------------------------------------------------------------------------------------------
// Engine choice

export async function setFiel(fiel: boolean): Promise<void> {
  saveFiel(fiel);
  app.set({ fiel });
  const r = await attempt<null>("preset_motor", { fiel });
  if (!r.ok) onRefusal(r.refusal);
}

// ---------------------------------------------------------------------------------------------
// Batch

// Whether the page started a batch that has not ended yet; late progress events of an ended
// batch change nothing.
let batchOpen = false;

export async function startBatch(args: Record<string, unknown>): Promise<void> {
  app.set({ exportRefusal: null, failed: null, done: null, progress: null });
  const r = await attempt<number>("start_import", args);
  if (!r.ok) {
    app.set({ exportRefusal: onRefusal(r.refusal) });
    return;
  }
  batchOpen = true;
  thumbs.pause(true);
  app.set({ exporting: true, screen: "lote", progress: null });
}

export async function cancelBatch(): Promise<void> {
  await attempt("cancel_import");
}

function batchEnded(): void {
  batchOpen = false;
  thumbs.pause(false);
  app.set({ exporting: false, closeAsk: false });
}

// ---------------------------------------------------------------------------------------------
// Reports

export const reports = new ReportQueue();

export function queueReport(r: ReportSummary | null | undefined): void {
  reports.add(r);
  showNextReport();
}

export function showNextReport(): void {
  if (app.get().report) return;
  const next = reports.open();
  if (next) app.set({ report: next });
}

export function closeReport(): void {
  reports.close();
  app.set({ report: null });
  setTimeout(showNextReport, 300);
}

export async function newReport(): Promise<string | null> {
  const r = await attempt<ReportSummary | null>("suporte_novo");
  if (!r.ok) return r.refusal;
  if (r.value === null) return "Não consegui montar o relatório.";
  queueReport(r.value);
  return null;
}

// ---------------------------------------------------------------------------------------------
// Update

let lastCheck: number | null = null;

export async function checkUpdate(manual: boolean): Promise<void> {
  const u = app.get().update;
  if (u.phase === "checking" || u.phase === "downloading" || u.phase === "installing" || u.phase === "waiting") return;
  lastCheck = Date.now();
  // An automatic check leaves the answer of a manual one on screen.
  app.set((s) => ({ update: { ...s.update, phase: "checking", message: manual ? null : s.update.message, error: null } }));
  const r = await attempt<UpdateInfo | null>("update_check");
  const setU = (p: Partial<typeof u>) => app.set((s) => ({ update: { ...s.update, ...p } }));
  if (!r.ok) {
    if (manual) setU({ phase: "idle", message: r.refusal });
    else setU({ phase: "idle" });
    return;
  }
  if (r.value === null) {
    setU(manual ? { phase: "idle", info: null, message: UP_TO_DATE } : { phase: "idle", info: null });
    return;
  }
  const hidden = manual ? null : app.get().update.hidden;
  setU({ phase: "available", info: r.value, hidden });
}

export function hideUpdate(): void {
  app.set((s) => ({ update: { ...s.update, phase: "idle", hidden: s.update.info?.version ?? null } }));
}

let previewRunning = false;
let installWaiting = false;

export function firstPreviewStarted(): void {
  previewRunning = !app.get().firstPreviewDone;
}

export function firstPreviewFinished(): void {
  previewRunning = false;
  app.set({ firstPreviewDone: true });
  if (installWaiting) {
    installWaiting = false;
    void installUpdate();
  }
}

export async function installUpdate(): Promise<void> {
  const u = app.get().update;
  if (u.phase === "downloading" || u.phase === "installing" || u.phase === "checking") return;
  if (previewRunning) {
    installWaiting = true;
    app.set((s) => ({ update: { ...s.update, phase: "waiting", message: WAIT_PREVIEW } }));
    return;
  }
  app.set((s) => ({ update: { ...s.update, phase: "downloading", done: null, total: null, error: null, message: null } }));
  const r = await attempt<null>("update_install");
  if (!r.ok) app.set((s) => ({ update: { ...s.update, phase: "error", error: r.refusal } }));
}

// ---------------------------------------------------------------------------------------------
// Safe mode

export async function refreshSafe(): Promise<void> {
  const r = await attempt<{ level: number; reason: string; bad: string[] }>("seguro_status");
  if (r.ok) app.set({ safe: r.value });
}

export async function safeOff(): Promise<string | null> {
  const r = await attempt<{ level: number; reason: string; bad: string[] }>("seguro_desligar");
  if (!r.ok) return r.refusal;
  app.set({ safe: r.value });
  return null;
}

// ---------------------------------------------------------------------------------------------
// Preview progress goes to whoever waits for the request it names.

export type Calib = { req: number; pct: number | null; text: string };
export const calibListeners = new Set<(c: Calib) => void>();

// ---------------------------------------------------------------------------------------------
// Start-up

let pageErrors = 0;

function reportPageError(message: string, stack: string, source: string): void {
  if (pageErrors >= 3) return;
  pageErrors++;
  void attempt("suporte_erro_tela", { message: message || "erro sem mensagem", stack, source });
}

export function installErrorHandlers(): void {
  window.addEventListener("error", (e) => {
    const err = e.error as Error | undefined;
    reportPageError(e.message || refusalText(err), err?.stack ?? "", `${e.filename ?? ""}:${e.lineno ?? 0}:${e.colno ?? 0}`);
  });
  window.addEventListener("unhandledrejection", (e) => {
    const reason = e.reason as unknown;
    const err = reason instanceof Error ? reason : null;
    reportPageError(err ? err.message : refusalText(reason), err?.stack ?? "", "promessa");
  });
}

export function registerListeners(): void {
  listen<Progress>("progress", (p) => {
    if (!batchOpen || !p) return;
    app.set((s) => ({ progress: mergeProgress(s.progress, p) }));
  });
  listen<Done>("done", (d) => {
    batchEnded();
    app.set({ done: d, screen: "resultado" });
  });
  listen<string>("failed", (sentence) => {
    batchEnded();
    const where = afterFailure(sentence);
    app.set({ failed: sentence, exportRefusal: where === "importar" ? null : sentence, focusLight: where === "luz", screen: where === "importar" ? "importar" : "exportar" });
    if (where === "importar") app.set({ folderRefusal: sentence });
    void refreshFolder();
  });
  listen<{ kind: string; level?: number; msg: string }>("notice", (n) => {
    if (n && typeof n.msg === "string") announce(n.msg, n.kind);
    if (n?.kind === "safe") void refreshSafe();
  });
  listen<CorridaState>("corrida", (c) => c && onCorrida(c));
  listen<Calib>("calib", (c) => {
    for (const fn of Array.from(calibListeners)) fn(c);
  });
  listen<ReportSummary>("suporte", (r) => queueReport(r));
  listen<{ done: number; total: number | null }>("update_progress", (p) =>
    app.set((s) => ({ update: { ...s.update, phase: "downloading", done: p.done, total: p.total } })),
  );
  listen<null>("update_installing", () => app.set((s) => ({ update: { ...s.update, phase: "installing" } })));
  listen<null>("confirmar_fechar", () => app.set({ closeAsk: true }));
}

export async function startUp(): Promise<void> {
  registerListeners();
  const v = await attempt<string>("app_version");
  if (v.ok) app.set({ version: v.value });
  void attempt("preset_motor", { fiel: app.get().fiel });
  const pending = await attempt<ReportSummary[]>("suporte_pendentes");
  if (pending.ok && Array.isArray(pending.value)) for (const r of pending.value) reports.add(r);
  const crash = await attempt<string | null>("previous_crash");
  if (crash.ok && crash.value) app.set({ previousCrash: crash.value });
  await refreshSafe();
  showNextReport();
  void checkUpdate(false);
  setInterval(() => void checkUpdate(false), SIX_HOURS);
  window.addEventListener("focus", () => {
    if (focusCheckDue(lastCheck, Date.now())) void checkUpdate(false);
  });
}

export async function leaveNow(): Promise<void> {
  await attempt("sair_agora");
}

export { invoke };
