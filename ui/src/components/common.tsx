// Pieces every screen uses: virtualised grid and list, thumbnails, dialogs, bars.

import type { ComponentChildren, JSX } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { thumbs } from "../state";
import { useSubscription } from "../lib/store";
import { shotAt, spansDays } from "../lib/logic";

function useBox(ref: { current: HTMLElement | null }) {
  const [box, setBox] = useState({ w: 800, h: 600 });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setBox({ w: el.clientWidth, h: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  return box;
}

// Only the rows in view (and a few around them) exist in the document, so folders of
// thousands of photos scroll smoothly. `onRange` gets the positions in view first, then the
// ones just around them.
export function VirtualGrid(props: {
  count: number;
  cellW: number;
  cellH: number;
  gap?: number;
  render: (i: number) => ComponentChildren;
  onRange?: (idxs: number[]) => void;
  class?: string;
  label?: string;
  scrollTo?: number | null;
}) {
  const gap = props.gap ?? 8;
  const ref = useRef<HTMLDivElement>(null);
  const box = useBox(ref);
  const [top, setTop] = useState(0);
  const cols = Math.max(1, Math.floor((box.w - gap + gap) / (props.cellW + gap)));
  const rowH = props.cellH + gap;
  const rows = Math.ceil(props.count / cols);
  const firstView = Math.floor(top / rowH);
  const lastView = Math.min(rows, Math.ceil((top + box.h) / rowH));
  const first = Math.max(0, firstView - 2);
  const last = Math.min(rows, lastView + 3);
  useEffect(() => {
    if (!props.onRange) return;
    const inView: number[] = [];
    const around: number[] = [];
    for (let r = first; r < last; r++) {
      for (let c = 0; c < cols; c++) {
        const i = r * cols + c;
        if (i >= props.count) break;
        (r >= firstView && r < lastView ? inView : around).push(i);
      }
    }
    props.onRange(inView.concat(around));
  }, [first, last, cols, props.count, firstView, lastView]);
  useEffect(() => {
    if (props.scrollTo === null || props.scrollTo === undefined || !ref.current) return;
    const row = Math.floor(props.scrollTo / cols);
    const y = row * rowH;
    if (y < ref.current.scrollTop || y + rowH > ref.current.scrollTop + box.h) ref.current.scrollTop = Math.max(0, y - rowH);
  }, [props.scrollTo, cols]);
  const items: JSX.Element[] = [];
  for (let r = first; r < last; r++) {
    for (let c = 0; c < cols; c++) {
      const i = r * cols + c;
      if (i >= props.count) break;
      items.push(
        <div key={i} class="vcell" style={{ top: r * rowH, left: c * (props.cellW + gap), width: props.cellW, height: props.cellH }}>
          {props.render(i)}
        </div>,
      );
    }
  }
  return (
    <div ref={ref} class={`vgrid ${props.class ?? ""}`} aria-label={props.label} role="list" onScroll={(e) => setTop((e.currentTarget as HTMLDivElement).scrollTop)}>
      <div class="vinner" style={{ height: rows * rowH }}>{items}</div>
    </div>
  );
}

// A fixed-height list of rows drawn in the same way.
export function VirtualList(props: {
  count: number;
  rowH: number;
  render: (i: number) => ComponentChildren;
  onRange?: (first: number, last: number) => void;
  class?: string;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const box = useBox(ref);
  const [top, setTop] = useState(0);
  const first = Math.max(0, Math.floor(top / props.rowH) - 1);
  const last = Math.min(props.count, Math.ceil((top + box.h) / props.rowH) + 1);
  useEffect(() => props.onRange?.(first, last), [first, last, props.count]);
  const items: JSX.Element[] = [];
  for (let i = first; i < last; i++) {
    items.push(
      <div key={i} class="vrow" style={{ top: i * props.rowH, height: props.rowH }}>
        {props.render(i)}
      </div>,
    );
  }
  return (
    <div ref={ref} class={`vgrid ${props.class ?? ""}`} onScroll={(e) => setTop((e.currentTarget as HTMLDivElement).scrollTop)}>
      <div class="vinner" style={{ height: props.count * props.rowH }}>{items}</div>
    </div>
  );
}

const subscribeThumbs = (fn: () => void) => thumbs.subscribe(fn);

// One photo's thumbnail from the cache; the grid that shows it asks the loader for it.
export function ThumbImg(props: { idx: number; alt?: string }) {
  useSubscription(subscribeThumbs);
  const t = thumbs.get(props.idx);
  if (!t) return <div class="thumb wait" aria-busy="true" />;
  if (!t.image) return <div class="thumb broken" title={t.name}>{t.name ? "Não abre" : ""}</div>;
  return <img class="thumb" src={t.image} alt={props.alt ?? t.name} title={thumbCaption(props.idx)} draggable={false} />;
}

// A photo's name with its capture time, dated when the folder spans several days.
export function thumbCaption(idx: number): string {
  const t = thumbs.get(idx);
  if (!t) return "";
  const at = shotAt(t.time, t.date, spansDays(thumbs.days));
  return at ? `${t.name} · ${at}` : t.name;
}

export function thumbName(idx: number): string {
  return thumbs.get(idx)?.name ?? "";
}

export function Bar(props: { value: number | null; label?: string }) {
  const pct = props.value === null ? null : Math.max(0, Math.min(1, props.value)) * 100;
  return (
    <div class={`bar ${pct === null ? "indeterminate" : ""}`} role="progressbar" aria-label={props.label}
      aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct ?? undefined}>
      <div class="fill" style={{ width: pct === null ? "30%" : `${pct}%` }} />
    </div>
  );
}

// A page-built dialog: focus moves into it and Escape closes it when it allows.
export function Dialog(props: { title: string; onClose?: () => void; children: ComponentChildren; wide?: boolean; id?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  // The current close action: a busy dialog (a report being sent) has none for a while.
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;
  useEffect(() => {
    const el = ref.current;
    const first = el?.querySelector<HTMLElement>("button:not([disabled]), input, select, textarea");
    first?.focus();
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape" && onClose.current) onClose.current();
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, []);
  return (
    <div class="backdrop">
      <div ref={ref} id={props.id} class={`dialog ${props.wide ? "wide" : ""}`} role="dialog" aria-modal="true" aria-label={props.title}>
        <h2>{props.title}</h2>
        {props.children}
      </div>
    </div>
  );
}

// A refusal or other native sentence, always as text.
export function Refusal(props: { text: string | null | undefined; id?: string }) {
  if (!props.text) return null;
  return <p class="refusal" role="alert" id={props.id}>{props.text}</p>;
}

export function Choice<T extends string | number>(props: {
  label: string;
  value: T;
  options: readonly { value: T; label: string; disabled?: boolean }[];
  onChange: (v: T) => void;
  name: string;
}) {
  return (
    <fieldset class="choice">
      <legend>{props.label}</legend>
      <div class="seg" role="radiogroup" aria-label={props.label}>
        {props.options.map((o) => (
          <button type="button" role="radio" aria-checked={o.value === props.value} data-name={props.name} data-value={String(o.value)}
            class={o.value === props.value ? "on" : ""} disabled={o.disabled} onClick={() => props.onChange(o.value)}>
            {o.label}
          </button>
        ))}
      </div>
    </fieldset>
  );
}

export function Switch(props: { label: string; checked: boolean; onChange: (v: boolean) => void; id?: string; disabled?: boolean }) {
  return (
    <label class="switch">
      <input type="checkbox" id={props.id} checked={props.checked} disabled={props.disabled}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)} />
      <span class="track" aria-hidden="true" />
      <span>{props.label}</span>
    </label>
  );
}

export function Logo() {
  return (
    <svg class="logo" viewBox="0 0 32 32" width="26" height="26" aria-hidden="true">
      <circle cx="16" cy="16" r="14" fill="none" stroke="#e0a84b" stroke-width="2.5" />
      <path d="M11 9h6.5a7 7 0 0 1 0 14H11z" fill="none" stroke="#f2f2f2" stroke-width="2.5" stroke-linejoin="round" />
    </svg>
  );
}

// One row of equal cells that scrolls sideways, drawn like the grid: only what is in view.
export function VirtualStrip(props: {
  count: number;
  cellW: number;
  gap?: number;
  render: (i: number) => ComponentChildren;
  onRange?: (idxs: number[]) => void;
  scrollTo?: number | null;
}) {
  const gap = props.gap ?? 6;
  const ref = useRef<HTMLDivElement>(null);
  const box = useBox(ref);
  const [left, setLeft] = useState(0);
  const step = props.cellW + gap;
  const firstView = Math.floor(left / step);
  const lastView = Math.min(props.count, Math.ceil((left + box.w) / step));
  const first = Math.max(0, firstView - 6);
  const last = Math.min(props.count, lastView + 6);
  useEffect(() => {
    if (!props.onRange) return;
    const idxs: number[] = [];
    for (let i = firstView; i < lastView; i++) idxs.push(i);
    for (let i = first; i < last; i++) if (i < firstView || i >= lastView) idxs.push(i);
    props.onRange(idxs);
  }, [first, last, props.count]);
  useEffect(() => {
    const el = ref.current;
    if (props.scrollTo === null || props.scrollTo === undefined || !el) return;
    const x = props.scrollTo * step;
    if (x < el.scrollLeft || x + step > el.scrollLeft + box.w) el.scrollLeft = Math.max(0, x - box.w / 2);
  }, [props.scrollTo]);
  const items: JSX.Element[] = [];
  for (let i = first; i < last; i++) {
    items.push(<div key={i} class="vcell" style={{ left: i * step, top: 0, width: props.cellW, bottom: 0 }}>{props.render(i)}</div>);
  }
  return (
    <div ref={ref} class="vstrip" role="list" onScroll={(e) => setLeft((e.currentTarget as HTMLDivElement).scrollLeft)}
      onWheel={(e) => { if (ref.current && Math.abs(e.deltaY) > Math.abs(e.deltaX)) ref.current.scrollLeft += e.deltaY; }}>
      <div class="vinner" style={{ width: props.count * step, height: box.h }}>{items}</div>
    </div>
  );
}
