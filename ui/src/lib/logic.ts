// The page's rules that do not touch the screen: reason labels, the batch arguments, where a
// failed batch leads, progress that never goes back, the report queue, the update texts.

import { countWord, fmtDay, fmtPct, fmtPhotos, plural } from "./format";

export const STEPS = [
  { id: "importar", label: "Importar" },
  { id: "selecao", label: "Seleção Inteligente" },
  { id: "escolher", label: "Escolher" },
  { id: "tratar", label: "Tratar" },
  { id: "exportar", label: "Exportar" },
] as const;
export type StepId = (typeof STEPS)[number]["id"];

export const REASONS: Record<number, string> = {
  1: "Melhor da rajada",
  2: "Aprovada por você",
  10: "Limite de FPS",
  11: "Desfocada",
  12: "Obstruída",
  13: "Olhos fechados",
  14: "Fora do seu estilo",
  15: "Disparo acidental",
  16: "Não abre",
  17: "Rejeitada por você",
};
export const reasonLabel = (code: number): string => REASONS[code] ?? "";
export const approved = (code: number): boolean => code < 10;

export const BUILTIN_LOOKS = [
  { id: "padrao", name: "Preset Vireo" },
  { id: "claro", name: "Sombras -50%" },
  { id: "vivo", name: "Mais Vívida" },
  { id: "dramatico", name: "Tons Escuros" },
] as const;

export const FPS_CHOICES = [0, 5, 8, 10, 12, 15, 20, 30] as const;

// The user's marks as the review commands take them: every mark, in a stable order.
export function manualList(marks: Map<number, boolean>): [number, boolean][] {
  return Array.from(marks.entries()).sort((a, b) => a[0] - b[0]);
}

// The limit typed by the person: whole numbers 1..60, or 0 for none.
export function clampFps(v: number): number {
  if (!Number.isFinite(v)) return 0;
  return Math.max(0, Math.min(60, Math.round(v)));
}

export interface ExportOptions {
  source: string;
  dest: string;
  look: string;
  quality: number;
  night: boolean;
  longEdge: number;
  mode: "todas" | "melhores" | "separar";
  keep: number;
  light: "off" | "cena" | "referencia";
  reference: string | null;
  maxMb: number;
  nome: string;
  horizonte: boolean;
  fiel: boolean;
  selecao: string[] | null;
}

// The `start_import` arguments: whole numbers as JSON integers, a confirmed selection sent with
// its paths (bursts then count as every photo).
export function startImportArgs(o: ExportOptions): Record<string, unknown> {
  const int = (n: number) => Math.trunc(Number(n));
  const selected = o.selecao !== null;
  const keep = Math.max(1, Math.min(3, int(o.keep)));
  const args: Record<string, unknown> = {
    source: o.source,
    dest: o.dest,
    look: o.look,
    quality: int(o.quality),
    night: o.night,
    longEdge: int(o.longEdge),
    corrida: {
      mode: selected ? "todas" : o.mode,
      keep,
      light: o.light,
      reference: o.light === "referencia" ? o.reference : null,
      max_mb: int(o.maxMb),
    },
    nome: o.nome.trim() === "" ? null : o.nome.trim(),
    horizonte: o.horizonte,
    fiel: o.fiel,
  };
  if (selected) args.selecao = o.selecao;
  return args;
}

export type AfterFailure = "importar" | "luz" | "exportar";

export function afterFailure(sentence: string): AfterFailure {
  if (sentence.includes("mesmo no modo mais seguro") || sentence.includes("Erro interno")) return "importar";
  if (sentence.includes("referência")) return "luz";
  return "exportar";
}

export interface Progress {
  total: number;
  imported: number;
  treated: number;
  exported: number;
  failed: number;
  elapsed_s: number | null;
  speed: number | null;
  eta_s: number | null;
  finished: boolean;
  cancelled: boolean;
  measure_total: number;
  measured: number;
  power_tip: string | null;
  fly: string[];
  // The page's own: when (in `elapsed_s`) the run last gave `eta_s`.
  eta_at?: number | null;
}

// Counters of one batch never go back, whatever order the events come in; the time left keeps
// its last figure once the run stops estimating.
export function mergeProgress(prev: Progress | null, next: Progress): Progress {
  if (!prev || prev.total !== next.total) return { ...next, ...timeLeft(null, next) };
  const up = (a: number, b: number) => Math.max(a ?? 0, b ?? 0);
  return {
    ...next,
    ...timeLeft({ eta_s: prev.eta_s, eta_at: prev.eta_at ?? null }, next),
    imported: up(prev.imported, next.imported),
    treated: up(prev.treated, next.treated),
    exported: up(prev.exported, next.exported),
    failed: up(prev.failed, next.failed),
    measured: up(prev.measured, next.measured),
  };
}

export interface ReportSummary {
  id: string;
  kind: string;
  stage?: string;
  summary: string;
  created_ms?: number;
}

// Reports wait in line by id; one is on screen at a time and none is shown twice.
export class ReportQueue {
  private queue: ReportSummary[] = [];
  private seen = new Set<string>();
  current: ReportSummary | null = null;

  add(r: ReportSummary | null | undefined): boolean {
    if (!r || typeof r.id !== "string" || this.seen.has(r.id)) return false;
    this.seen.add(r.id);
    this.queue.push(r);
    return true;
  }

  // The next report to open when nothing is on screen.
  open(): ReportSummary | null {
    if (this.current) return null;
    this.current = this.queue.shift() ?? null;
    return this.current;
  }

  close(): void {
    this.current = null;
  }

  get waiting(): number {
    return this.queue.length;
  }
}

export interface SendResult {
  status?: string;
  fixed_in?: string | null;
  duplicate?: boolean;
  has_email?: boolean;
}

export function sentText(r: SendResult): { text: string; updateNow: boolean } {
  if (r.fixed_in) {
    return {
      text: `Esse problema já foi corrigido na versão ${r.fixed_in}. Atualize o Dravik para receber a correção.`,
      updateNow: true,
    };
  }
  let text = "A equipe da Orvane vai analisar o problema e liberar uma atualização com a correção.";
  if (r.has_email) text += " Se a equipe precisar de mais informações, ela pode escrever para o e-mail da sua conta.";
  return { text, updateNow: false };
}

export interface UpdateInfo {
  version: string;
  current: string;
  notes: string | null;
  date?: string | null;
}

export function firstNotesLine(notes: string | null | undefined): string {
  const line = (notes ?? "").split(/\r?\n/).find((l) => l.trim() !== "")?.trim() ?? "";
  return Array.from(line).slice(0, 160).join("");
}

export function updateBarText(u: UpdateInfo): string {
  return `Nova versão ${u.version} disponível. Você está na ${u.current}. Deseja atualizar agora?`;
}

export function downloadingText(version: string, done: number | null, total: number | null): string {
  if (!total || total <= 0 || done === null || !Number.isFinite(done)) return `Baixando a versão ${version} · …`;
  return `Baixando a versão ${version} · ${fmtPct(Math.min(1, done / total))}`;
}

export const installingText = (version: string) =>
  `Instalando a versão ${version}. O Dravik vai fechar e abrir sozinho em instantes.`;
export const updateFailedText = (sentence: string) => `Atualização interrompida. ${sentence}`;
export const UP_TO_DATE = "O Dravik já está na versão mais recente.";
export const WAIT_PREVIEW = "A atualização começa assim que a prévia das fotos ficar pronta.";

export const SIX_HOURS = 6 * 3600 * 1000;
export const ONE_HOUR = 3600 * 1000;

// When the window gains focus: check again only when the last check is more than an hour old.
export function focusCheckDue(lastCheck: number | null, now: number): boolean {
  return lastCheck === null || now - lastCheck > ONE_HOUR;
}

// One field of the preset report as the page shows it: the editor's own label for a setting it
// knows (else the field's name) and numbers with decimal commas, as the sliders write them.
export interface ReportField { campo: string; valor: string }
export function reportFieldText(item: ReportField, labels: Record<string, string>): { label: string; value: string } {
  const label = Object.prototype.hasOwnProperty.call(labels, item.campo) ? labels[item.campo] : item.campo;
  const value = item.valor.replace(/(?<![\w.])([+-]?\d+)\.(\d+)(?![\w.])/g, "$1,$2");
  return { label, value };
}

// The editor's `adjust`: only what differs from the preset as it was opened.
export interface Control {
  key: string;
  label: string;
  group: string;
  color: number;
  min: number;
  max: number;
  step: number;
  value: number;
  default: number;
  active: boolean;
  fiel_only: boolean;
}
export interface Curve {
  channel: string;
  label: string;
  points: [number, number][];
}

export function adjustOf(
  controls: Control[],
  values: Record<string, number>,
  curves: Curve[],
  edited: Record<string, [number, number][]>,
): Record<string, number> {
  const out: Record<string, number> = {};
  for (const c of controls) {
    const v = values[c.key];
    if (v !== undefined && Math.abs(v - c.value) > 1e-6) out[c.key] = v;
  }
  for (const c of curves) {
    const pts = edited[c.channel];
    if (!pts) continue;
    const same = pts.length === c.points.length && pts.every((p, i) => p[0] === c.points[i][0] && p[1] === c.points[i][1]);
    if (same) continue;
    out[`Curva.${c.channel}.n`] = pts.length;
    pts.forEach((p, i) => {
      out[`Curva.${c.channel}.${i}.x`] = Math.round(p[0]);
      out[`Curva.${c.channel}.${i}.y`] = Math.round(p[1]);
    });
  }
  return out;
}

// A curve point moved by the person: x stays strictly between its neighbours, both in 0..255.
export function movePoint(points: [number, number][], i: number, x: number, y: number): [number, number][] {
  const out = points.map((p) => [p[0], p[1]] as [number, number]);
  const lo = i === 0 ? 0 : out[i - 1][0] + 1;
  const hi = i === out.length - 1 ? 255 : out[i + 1][0] - 1;
  out[i] = [Math.max(lo, Math.min(hi, Math.round(x))), Math.max(0, Math.min(255, Math.round(y)))];
  return out;
}

export const EDITOR_GROUPS: Record<string, string> = {
  luz: "Luz",
  curva: "Curva",
  cor: "Cor",
  hsl: "Misturador de cores",
  gradacao: "Gradação de cores",
  efeitos: "Efeitos",
  detalhe: "Detalhe",
  lente: "Lente",
  calibracao: "Calibração",
};

// Groups in the order the controls first name them.
export function groupControls(controls: Control[]): { group: string; controls: Control[] }[] {
  const out: { group: string; controls: Control[] }[] = [];
  for (const c of controls) {
    let g = out.find((x) => x.group === c.group);
    if (!g) {
      g = { group: c.group, controls: [] };
      out.push(g);
    }
    g.controls.push(c);
  }
  return out;
}

// The bursts the "Escolher" step lists, and whether "Só rajadas com várias fotos" hides every
// one of them: the step then says so, rather than showing an empty area.
export function burstsInView<T extends { frames: readonly number[] }>(bursts: readonly T[], onlyMulti: boolean): { shown: T[]; allHidden: boolean } {
  const shown = bursts.filter((b) => !onlyMulti || b.frames.length > 1);
  return { shown, allHidden: onlyMulti && bursts.length > 0 && shown.length === 0 };
}

// How many photos a batch sends, as the steps say it before it starts: a confirmed selection
// sends its approved photos; "Só as melhores" the picks of every burst with up to `keep` each;
// every photo otherwise ("Separar" sends them all, in two folders).
export function photosLeaving(o: {
  total: number;
  selecao: readonly string[] | null;
  mode: ExportOptions["mode"];
  keep: number;
  keepCounts: readonly number[] | null;
}): number {
  if (o.selecao) return o.selecao.length;
  if (o.mode !== "melhores" || !o.keepCounts) return o.total;
  const k = Math.max(1, Math.min(3, Math.trunc(o.keep)));
  return o.keepCounts[k - 1] ?? o.total;
}

// The bursts choice the export screen shows: the person's own once made there, else what
// "Escolher" showed (the best of each burst, with its count per burst) when the burst analysis
// has finished; a confirmed selection leaves every burst to it.
export function burstModeShown(chosen: ExportOptions["mode"] | null, analysisReady: boolean, selected: boolean): ExportOptions["mode"] {
  if (selected) return "todas";
  if (!analysisReady) return "todas";
  return chosen ?? "melhores";
}

// The review counters, one per reason code: the native record sums "Disparo acidental" and
// "Não abre" together, the page shows each code apart.
export function reasonCounts(state: readonly number[]): Map<number, number> {
  const out = new Map<number, number>();
  for (const code of state) out.set(code, (out.get(code) ?? 0) + 1);
  return out;
}

// The review's marks and limit for one folder reading, kept while the page lives so the review
// opens again as the person left it.
export interface ReviewMemory {
  source: string;
  gen: number;
  fps: number | null;
  marks: [number, boolean][];
  // The decisions and approved paths of the last confirmation, null before one.
  state: number[] | null;
  confirmed: string[] | null;
}

export function reviewFor(m: ReviewMemory | null, source: string, gen: number): ReviewMemory | null {
  return m && m.source === source && m.gen === gen ? m : null;
}

// A photo's mark after a tap in "Escolher" while the selection decides: an approved photo is
// marked rejected, any other approved, the other marks unchanged.
export function toggleMark(marks: readonly [number, boolean][], idx: number, approvedNow: boolean): [number, boolean][] {
  const rest = marks.filter(([i]) => i !== idx);
  return [...rest, [idx, !approvedNow] as [number, boolean]].sort((a, b) => a[0] - b[0]);
}

// The line above the bursts in "Escolher": how many bursts, and how many photos leave with what
// decides (the confirmed selection, or the picks with up to `keep` a burst).
export function burstSummary(c: { bursts: number; keep: readonly number[]; overrides: number }, keep: number, selecao: readonly string[] | null): string {
  const n = (v: number, one: string, many: string) => plural(v, one, many);
  const head = n(c.bursts, "rajada", "rajadas");
  const leave = (v: number) => `${countWord(v, "sai", "saem")} ${fmtPhotos(v)}`;
  if (selecao) return `${head} · ${leave(selecao.length)} da Seleção Inteligente`;
  const leaving = photosLeaving({ total: 0, selecao: null, mode: "melhores", keep, keepCounts: c.keep });
  const own = c.overrides > 0 ? ` · ${n(c.overrides, "escolhida por você", "escolhidas por você")}` : "";
  return `${head} · ${leave(leaving)}${own}`;
}

// What Importar says of a folder without photos: that it does not exist, when it does not.
export function emptyFolderText(info: { existe?: boolean }): string {
  return info.existe === false
    ? "Esta pasta não existe. Confira o caminho e escolha a pasta de novo."
    : "Esta pasta não tem fotos que o Dravik consiga abrir.";
}

// "Abrir a pasta" after a batch, unless its export folder is known to be gone.
export function offersFolder(d: { out_dir_exists?: boolean }): boolean {
  return d.out_dir_exists !== false;
}

// The note in "Escolher" once the smart selection is confirmed, with the photos it sends on.
export function selectionGoesOn(photos: number): string {
  return `A Seleção Inteligente está confirmada: ${fmtPhotos(photos)} ${countWord(photos, "segue", "seguem")} para o tratamento.`;
}

// The look cards after a preview answer. An answer carries the cards of its own group only (the
// four built-in looks, or the user's presets), so on the same photo the other group's cards stay
// as they were, and a thumbnail the answer leaves out keeps the one already rendered; another
// photo starts afresh.
export function mergeLookCards<T extends { id: string; thumb: string | null }>(old: readonly T[], oldPhoto: number | null, next: readonly T[], nextPhoto: number): T[] {
  if (oldPhoto !== nextPhoto) return next.slice();
  const merged = next.map((c) => (c.thumb !== null ? c : { ...c, thumb: old.find((o) => o.id === c.id)?.thumb ?? null }));
  for (const o of old) if (!next.some((c) => c.id === o.id)) merged.push(o);
  return merged;
}

// The user preset whose card the shown photo fills next, as its look id: the first preset of the
// list whose card has no thumbnail, is not the look shown and was not tried on this photo yet. A
// preset saved a moment ago has no card at all, and is found all the same.
export function presetToFill(presetIds: readonly string[], cards: readonly { id: string; thumb: string | null }[], shownId: string, tried: ReadonlySet<string>): string | null {
  for (const id of presetIds) {
    const look = `meu:${id}`;
    if (look === shownId || tried.has(look)) continue;
    if (!cards.find((c) => c.id === look)?.thumb) return look;
  }
  return null;
}

// What the built-in cards show: a photo with or without the night setting.
export function builtinCardsKey(photo: number, night: boolean): string {
  return `${photo}${night ? " noite" : ""}`;
}

// The look whose cards the shown photo fills next. An answer carries its own group's cards only,
// so with a preset in use the built-in cards are asked for first (one request brings all four),
// unless they show this photo and night setting already or were asked for them; then the user's
// presets, one at a time.
export function lookToFill(builtins: { show: string | null; asked: string | null; want: string }, presetIds: readonly string[],
  cards: readonly { id: string; thumb: string | null }[], shownId: string, tried: ReadonlySet<string>): string | null {
  if (builtins.show !== builtins.want && builtins.asked !== builtins.want) return BUILTIN_LOOKS[0].id;
  return presetToFill(presetIds, cards, shownId, tried);
}

// A preview that failed, said with the photo it was for.
export function previewRefusal(name: string, refusal: string): string {
  return name ? `${name}: ${refusal}` : refusal;
}

// The time left a batch shows: the run's own estimate while it gives one; once it stops giving
// one (the last photos), the last figure, counted down, never below a second.
export function timeLeft(prev: { eta_s: number | null; eta_at: number | null } | null, next: { eta_s: number | null; elapsed_s: number | null; finished: boolean }): { eta_s: number | null; eta_at: number | null } {
  const at = next.elapsed_s ?? null;
  if (next.eta_s !== null && Number.isFinite(next.eta_s)) return { eta_s: next.eta_s, eta_at: at };
  if (next.finished || !prev || prev.eta_s === null || prev.eta_at === null || at === null) return { eta_s: null, eta_at: null };
  return { eta_s: Math.max(1, prev.eta_s - Math.max(0, at - prev.eta_at)), eta_at: prev.eta_at };
}

// The photos of a batch that did not leave, each with its reason when the batch gave one.
export function failedWithReasons(d: { failed: readonly string[]; reasons?: readonly (string | null)[] }): [string, string][] {
  return d.failed.map((name, i) => [name, typeof d.reasons?.[i] === "string" ? (d.reasons[i] as string) : ""]);
}

// The rows of "Escolher": a burst of several photos a row of its own; photos alone share rows of
// up to `perRow`, in the order they were shot.
export type BurstRowOf<T> = { kind: "burst"; burst: T } | { kind: "singles"; bursts: T[] };
export function burstRows<T extends { frames: readonly number[] }>(bursts: readonly T[], perRow: number): BurstRowOf<T>[] {
  const rows: BurstRowOf<T>[] = [];
  const cap = Math.max(1, Math.floor(perRow));
  for (const b of bursts) {
    const last = rows[rows.length - 1];
    if (b.frames.length > 1) rows.push({ kind: "burst", burst: b });
    else if (last && last.kind === "singles" && last.bursts.length < cap) last.bursts.push(b);
    else rows.push({ kind: "singles", bursts: [b] });
  }
  return rows;
}

// A folder whose photos were taken on more than one day: its times of day alone would put a
// photo of one day beside another's, so every time it shows carries its date.
export function spansDays(days: Iterable<string | null | undefined>): boolean {
  let first: string | null = null;
  for (const d of days) {
    if (!d) continue;
    if (first === null) first = d;
    else if (d !== first) return true;
  }
  return false;
}

// A capture time as the page shows it: "15:10:00", or "14/06/2025 15:10:00" in a folder of
// several days; "" without a time.
export function shotAt(time: string | null | undefined, day: string | null | undefined, manyDays: boolean): string {
  if (!time) return "";
  const date = manyDays ? fmtDay(day) : "";
  return date ? `${date} ${time}` : time;
}
