// Thumbnails of the import folder: a cache of at most 600 pictures, keyed by the folder
// reading's generation and the photo's position, least recently used evicted first and emptied
// when the generation changes; and a loader that asks for at most 24 positions a request with
// at most two requests in flight, the positions in view first.

export interface Thumb {
  idx: number;
  name: string;
  image: string | null;
  w: number;
  h: number;
  raw: boolean;
  iso: number | null;
  mp: number | null;
  time: string | null;
  // Capture day "YYYY-MM-DD" (absent from older answers).
  date?: string | null;
}

export const CACHE_LIMIT = 600;
export const BATCH_LIMIT = 24;
export const IN_FLIGHT_LIMIT = 2;
// An unreadable photo (image null) is asked for again after this long.
export const RETRY_MS = 15000;

export class ThumbCache {
  private gen = 0;
  // A Map keeps insertion order: re-inserting on use makes its first key the least recent.
  private map = new Map<number, Thumb>();
  constructor(readonly limit = CACHE_LIMIT) {}

  get generation(): number {
    return this.gen;
  }
  get size(): number {
    return this.map.size;
  }

  // A new reading of the folder makes every cached picture stale.
  useGeneration(gen: number): void {
    if (gen !== this.gen) {
      this.gen = gen;
      this.map.clear();
    }
  }

  get(gen: number, idx: number): Thumb | undefined {
    if (gen !== this.gen) return undefined;
    const t = this.map.get(idx);
    if (t) {
      this.map.delete(idx);
      this.map.set(idx, t);
    }
    return t;
  }

  has(gen: number, idx: number): boolean {
    return gen === this.gen && this.map.has(idx);
  }

  put(gen: number, thumb: Thumb): void {
    if (gen !== this.gen) return;
    this.map.delete(thumb.idx);
    this.map.set(thumb.idx, thumb);
    while (this.map.size > this.limit) {
      const oldest = this.map.keys().next().value as number;
      this.map.delete(oldest);
    }
  }
}

export type FetchThumbs = (gen: number, idxs: number[]) => Promise<Thumb[]>;

export class ThumbLoader {
  readonly cache: ThumbCache;
  private wanted: number[] = [];
  private inFlight = 0;
  private pending = new Set<number>();
  private failedAt = new Map<number, number>();
  private listeners = new Set<() => void>();
  private stopped = false;
  // The days the folder's photos were taken on, as far as thumbnails and bursts have told.
  private seenDays = new Set<string>();
  lastRefusal: string | null = null;
  // Told about every refusal, so the page can react to a folder that changed.
  onRefusal: ((sentence: string) => void) | null = null;

  constructor(
    private fetch: FetchThumbs,
    cache = new ThumbCache(),
    private now: () => number = () => Date.now(),
  ) {
    this.cache = cache;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private notify(): void {
    for (const fn of Array.from(this.listeners)) fn();
  }

  // A new folder reading: everything cached or asked for belongs to the old one.
  reset(gen: number): void {
    this.cache.useGeneration(gen);
    this.wanted = [];
    this.pending.clear();
    this.failedAt.clear();
    this.seenDays.clear();
    this.notify();
  }

  // Capture days learnt elsewhere for this reading (the burst layout).
  noteDays(days: Iterable<string | null | undefined>): void {
    const before = this.seenDays.size;
    for (const d of days) if (d) this.seenDays.add(d);
    if (this.seenDays.size !== before) this.notify();
  }

  get days(): ReadonlySet<string> {
    return this.seenDays;
  }

  // While a batch exports the thumbnail command refuses: nothing is asked for then.
  pause(paused: boolean): void {
    this.stopped = paused;
    if (!paused) this.pump();
  }

  get(idx: number): Thumb | undefined {
    return this.cache.get(this.cache.generation, idx);
  }

  // The positions in view, most important first; replaces the previous wish.
  want(idxs: number[]): void {
    this.wanted = idxs.slice();
    this.pump();
  }

  private needs(idx: number): boolean {
    if (this.pending.has(idx)) return false;
    const gen = this.cache.generation;
    if (this.cache.has(gen, idx)) {
      const t = this.cache.get(gen, idx)!;
      if (t.image !== null) return false;
      const failed = this.failedAt.get(idx) ?? 0;
      return this.now() - failed >= RETRY_MS;
    }
    return true;
  }

  // The next request: up to 24 wanted positions not cached and not asked for.
  nextBatch(): number[] {
    const batch: number[] = [];
    for (const idx of this.wanted) {
      if (batch.length >= BATCH_LIMIT) break;
      if (!batch.includes(idx) && this.needs(idx)) batch.push(idx);
    }
    return batch;
  }

  get busy(): number {
    return this.inFlight;
  }

  pump(): void {
    while (!this.stopped && this.inFlight < IN_FLIGHT_LIMIT) {
      const batch = this.nextBatch();
      if (batch.length === 0) return;
      const gen = this.cache.generation;
      for (const i of batch) this.pending.add(i);
      this.inFlight++;
      this.fetch(gen, batch).then(
        (thumbs) => {
          this.lastRefusal = null;
          if (gen === this.cache.generation) {
            for (const t of thumbs) {
              this.cache.put(gen, t);
              if (t.date) this.seenDays.add(t.date);
              if (t.image === null) this.failedAt.set(t.idx, this.now());
              else this.failedAt.delete(t.idx);
            }
          }
          this.finish(gen, batch);
        },
        (refusal: unknown) => {
          this.lastRefusal = String(refusal);
          this.onRefusal?.(this.lastRefusal);
          if (gen === this.cache.generation) {
            // Asked again only after a while: a refusal repeats if asked at once.
            for (const i of batch) {
              if (!this.cache.has(gen, i)) {
                this.cache.put(gen, { idx: i, name: "", image: null, w: 0, h: 0, raw: false, iso: null, mp: null, time: null });
              }
              this.failedAt.set(i, this.now());
            }
          }
          this.finish(gen, batch);
        },
      );
    }
  }

  private finish(gen: number, batch: number[]): void {
    this.inFlight--;
    if (gen === this.cache.generation) for (const i of batch) this.pending.delete(i);
    this.notify();
    this.pump();
  }
}
