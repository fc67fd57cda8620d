// Numbers, sizes, speeds and durations as a Brazilian reader expects them ("1.500", "3,2").

const intFmt = new Intl.NumberFormat("pt-BR", { maximumFractionDigits: 0 });
const oneDecimal = new Intl.NumberFormat("pt-BR", { minimumFractionDigits: 1, maximumFractionDigits: 1 });

const finite = (n: unknown): n is number => typeof n === "number" && Number.isFinite(n);

export function fmtInt(n: number | null | undefined): string {
  return finite(n) ? intFmt.format(Math.round(n)) : "–";
}

export function fmtDecimal(n: number | null | undefined): string {
  return finite(n) ? oneDecimal.format(n) : "–";
}

// A fraction 0..1 as a whole percentage, never above 100.
export function fmtPct(fraction: number | null | undefined): string {
  if (!finite(fraction)) return "–";
  return `${Math.max(0, Math.min(100, Math.floor(fraction * 100)))}%`;
}

export function fmtPx(n: number): string {
  return n === 0 ? "Original" : `${fmtInt(n)} px`;
}

export function fmtMB(mb: number): string {
  return `${fmtInt(mb)} MB`;
}

export function fmtBytes(bytes: number | null | undefined): string {
  if (!finite(bytes) || bytes < 0) return "–";
  if (bytes < 1024 * 1024) return `${fmtInt(Math.max(1, Math.round(bytes / 1024)))} KB`;
  return `${fmtDecimal(bytes / (1024 * 1024))} MB`;
}

// Photos per second; unknown (null, zero or not finite) shows a dash.
export function fmtSpeed(perSecond: number | null | undefined): string {
  if (!finite(perSecond) || perSecond <= 0) return "–";
  return `${fmtDecimal(perSecond)} fotos/s`;
}

// Seconds as "45 s", "3 min 05 s", "1 h 02 min"; null means not known yet.
export function fmtDuration(seconds: number | null | undefined): string {
  if (!finite(seconds) || seconds < 0) return "calculando…";
  const s = Math.round(seconds);
  if (s < 60) return `${s} s`;
  const two = (n: number) => String(n).padStart(2, "0");
  if (s < 3600) return `${Math.floor(s / 60)} min ${two(s % 60)} s`;
  return `${Math.floor(s / 3600)} h ${two(Math.floor((s % 3600) / 60))} min`;
}

// A capture day "2007-03-14" as "14/03/2007"; anything else shows nothing.
export function fmtDay(day: string | null | undefined): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day ?? "");
  return m ? `${m[3]}/${m[2]}/${m[1]}` : "";
}

// The words beside a count, in the singular for exactly one: "1 foto", "0 fotos", "12 fotos";
// the same for a verb whose subject is the count: "1 foto segue", "sai 1 foto", "saem 2 fotos".
export function countWord(n: number, one: string, many: string): string {
  return n === 1 ? one : many;
}

// "1 foto" / "12 fotos".
export function fmtPhotos(n: number): string {
  return plural(n, "foto", "fotos");
}

export function plural(n: number, one: string, many: string): string {
  return `${fmtInt(n)} ${countWord(n, one, many)}`;
}
