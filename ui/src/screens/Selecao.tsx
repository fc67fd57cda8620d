import { useEffect, useRef, useState } from "preact/hooks";
import { app, thumbs } from "../state";
import { useStore } from "../lib/store";
import { attempt, isSuperseded } from "../lib/bridge";
import { confirmSelection, onRefusal } from "../actions";
import { Bar, Choice, Dialog, Refusal, ThumbImg, VirtualGrid, thumbCaption, thumbName } from "../components/common";
import { countWord, fmtDecimal, fmtDuration, fmtInt, fmtPhotos } from "../lib/format";
import { FPS_CHOICES, approved, clampFps, manualList, reasonCounts, reasonLabel, reviewFor } from "../lib/logic";

type Mode = "fast" | "padrao";
interface Prepare {
  source: string; total: number; bursts: number; multi: number; peak_fps: number | null; with_subsec: number;
  calib: number[][]; hardware: { cores: number; ram_gb: number | null; accel: string; recommended: Mode; why: string };
  ready: boolean; mode: Mode | null; learned: number;
}
interface Status {
  phase: "prepared" | "loading" | "analyzing" | "ready" | "error"; mode: Mode | null; done: number; total: number;
  rate: number | null; eta_s: number | null; took_s: number | null; error: string | null;
  engines: { detector: string; faces: boolean; appearance: string } | null;
}
interface Layout { burst: number[]; bursts: number; default_fps: number; has_style: boolean; mode: Mode | null }
interface Review {
  state: number[]; score: number[]; critical: number[];
  counts: { total: number; approved: number; fps: number; blur: number; occluded: number; eyes: number; style: number; accident: number; critical: number; critical_bursts: number; manual: number };
}

// Why the selection's burst count can differ from the one of Importar and Escolher.
export const SELECTION_BURSTS =
  "A seleção agrupa as rajadas pela hora gravada em cada foto, antes de abri-las; Importar e Escolher agrupam depois de abrir as fotos, também pela semelhança entre elas e com até 12 fotos por rajada. Por isso as contagens podem ser diferentes.";

const modeName = (m: Mode) => (m === "fast" ? "Seleção Rápida" : "Seleção Padrão");

export function Selecao(props: { done: () => void; skip: () => void }) {
  const s = useStore(app);
  const [stage, setStage] = useState<"prep" | "run" | "review">("prep");
  const [prep, setPrep] = useState<Prepare | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [liked, setLiked] = useState<Set<number>>(new Set());
  const [mode, setMode] = useState<Mode | null>(null);
  const [status, setStatus] = useState<Status | null>(null);
  const gen = s.info?.gen ?? 0;
  const source = s.source ?? "";

  const prepare = async () => {
    setBusy(true);
    const r = await attempt<Prepare>("cull_prepare", { source, gen });
    setBusy(false);
    if (!r.ok) return setRefusal(onRefusal(r.refusal));
    setRefusal(null);
    setPrep(r.value);
    setMode(r.value.mode ?? r.value.hardware.recommended);
    if (r.value.ready) setStage("review");
  };
  useEffect(() => {
    if (s.source && s.info) void prepare();
  }, [s.source, gen]);

  useEffect(() => {
    if (prep && prep.calib.length > 0) thumbs.want(prep.calib.flat());
  }, [prep]);

  // Poll while the analysis runs.
  useEffect(() => {
    if (stage !== "run") return;
    let stop = false;
    const tick = async () => {
      const r = await attempt<Status | null>("cull_status", { source });
      if (stop) return;
      if (r.ok && r.value) {
        setStatus(r.value);
        if (r.value.phase === "ready") return setStage("review");
        if (r.value.phase === "prepared") return setStage("prep");
      }
      timer = setTimeout(tick, 300);
    };
    let timer = setTimeout(tick, 300);
    return () => {
      stop = true;
      clearTimeout(timer);
    };
  }, [stage]);

  const start = async () => {
    if (!prep || !mode) return;
    const args: Record<string, unknown> = { source, gen, mode };
    if (liked.size > 0) {
      args.liked = Array.from(liked);
      args.shown = prep.calib.flat();
    }
    setBusy(true);
    const r = await attempt<Status>("cull_start", args);
    setBusy(false);
    if (!r.ok) return setRefusal(onRefusal(r.refusal));
    setRefusal(null);
    setStatus(r.value);
    setStage(r.value.phase === "ready" ? "review" : "run");
  };

  const cancel = async () => {
    const r = await attempt<Status | null>("cull_cancel", { source });
    if (r.ok && r.value) setStatus(r.value);
    setStage("prep");
  };

  if (!s.source || !s.info) return <section class="screen"><h1>Seleção Inteligente</h1><p class="muted">Escolha a pasta de importação primeiro.</p></section>;

  return (
    <section class="screen selecao" aria-labelledby="t-selecao">
      <header class="screen-head">
        <div>
          <h1 id="t-selecao">Seleção Inteligente</h1>
          <p class="muted">Opcional: o Dravik separa as fotos desfocadas, obstruídas e repetidas, e aprende com as suas escolhas.</p>
        </div>
        <div class="actions"><button class="ghost" id="pular-selecao" onClick={props.skip}>Pular a seleção</button></div>
      </header>
      <Refusal text={refusal} id="selecao-recusa" />
      {busy && !prep && <p class="muted">Preparando…</p>}
      {stage === "prep" && prep && (
        <div class="prep">
          <div class="facts">
            <div class="fact"><strong>{fmtInt(prep.total)}</strong><span>{countWord(prep.total, "foto", "fotos")}</span></div>
            <div class="fact"><strong>{fmtInt(prep.bursts)}</strong><span>{countWord(prep.bursts, "rajada", "rajadas")}</span></div>
            <div class="fact"><strong>{fmtInt(prep.multi)}</strong><span>com várias fotos</span></div>
            {prep.peak_fps !== null && <div class="fact"><strong>{fmtDecimal(prep.peak_fps)}</strong><span>fotos por segundo no pico</span></div>}
            <div class="fact"><strong>{fmtInt(prep.learned)}</strong><span>{countWord(prep.learned, "foto no gosto aprendido", "fotos no gosto aprendido")}</span></div>
          </div>
          <p class="hint" id="rajadas-da-selecao">{SELECTION_BURSTS}</p>
          <Choice name="modo" label="Como analisar" value={mode ?? prep.hardware.recommended}
            options={(["fast", "padrao"] as Mode[]).map((m) => ({ value: m, label: modeName(m) + (m === prep.hardware.recommended ? " (recomendada)" : "") }))}
            onChange={(m) => setMode(m)} />
          <p class="why">{prep.hardware.why}</p>
          {prep.calib.length > 0 && (
            <div class="calib">
              <h2>Mostre o seu gosto</h2>
              <p class="muted">Toque nas fotos de que você gosta nestas rajadas. É opcional.</p>
              {prep.calib.map((b) => (
                <div class="calib-row">
                  {b.map((i) => (
                    <button class={`pick ${liked.has(i) ? "on" : ""}`} aria-pressed={liked.has(i)}
                      onClick={() => setLiked((l) => { const n = new Set(l); if (n.has(i)) n.delete(i); else n.add(i); return n; })}>
                      <ThumbImg idx={i} />
                    </button>
                  ))}
                </div>
              ))}
            </div>
          )}
          <footer class="screen-foot">
            <TasteReset learned={prep.learned} onReset={(n) => setPrep({ ...prep, learned: n })} />
            <button class="primary" id="iniciar-selecao" onClick={() => void start()} disabled={busy}>Iniciar a {modeName(mode ?? prep.hardware.recommended)}</button>
          </footer>
        </div>
      )}
      {stage === "run" && (
        <div class="run" id="selecao-andamento">
          <p>{status?.phase === "loading" ? "Abrindo as fotos…" : "Analisando as fotos…"} {status ? `${fmtInt(status.done)} de ${fmtPhotos(status.total)}` : ""}</p>
          <Bar value={status && status.total > 0 ? status.done / status.total : null} label="Seleção Inteligente" />
          <p class="muted">{status?.rate ? `${fmtDecimal(status.rate)} fotos/s · ` : ""}faltam {fmtDuration(status?.eta_s ?? null)}</p>
          {status?.phase === "error" && <Refusal text={status.error} />}
          <button onClick={() => void cancel()}>Cancelar</button>
        </div>
      )}
      {stage === "review" && <Revisao source={source} gen={gen} onDone={props.done} onBack={() => setStage("prep")} />}
    </section>
  );
}

function TasteReset(props: { learned: number; onReset: (n: number) => void }) {
  const [err, setErr] = useState<string | null>(null);
  if (props.learned <= 0) return <span />;
  return (
    <span class="row">
      <button class="ghost" onClick={async () => {
        const r = await attempt<number>("cull_taste_reset");
        if (r.ok) { setErr(null); props.onReset(r.value); } else setErr(r.refusal);
      }}>Esquecer o gosto aprendido</button>
      <Refusal text={err} />
    </span>
  );
}

function Revisao(props: { source: string; gen: number; onDone: () => void; onBack: () => void }) {
  // Marks and limit live with the folder reading, so leaving and opening the review again keeps them.
  const kept = reviewFor(app.get().review, props.source, props.gen);
  const [layout, setLayout] = useState<Layout | null>(null);
  const [fps, setFps] = useState(kept?.fps ?? 0);
  const [marks, setMarks] = useState<Map<number, boolean>>(new Map(kept?.marks ?? []));
  const [review, setReview] = useState<Review | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [loupe, setLoupe] = useState<number | null>(null);
  const [only, setOnly] = useState<"todas" | "aprovadas" | "recusadas">("todas");
  const seq = useRef(0);

  useEffect(() => {
    void (async () => {
      const r = await attempt<Layout>("cull_layout", { source: props.source, gen: props.gen });
      if (!r.ok) return setRefusal(onRefusal(r.refusal));
      setLayout(r.value);
      if (kept?.fps === null || kept?.fps === undefined) setFps(r.value.default_fps);
    })();
  }, []);

  useEffect(() => {
    if (!layout) return;
    app.set((st) => {
      const prev = reviewFor(st.review, props.source, props.gen);
      return { review: { source: props.source, gen: props.gen, fps, marks: manualList(marks), state: prev?.state ?? null, confirmed: prev?.confirmed ?? null } };
    });
    const n = ++seq.current;
    void (async () => {
      const r = await attempt<Review>("cull_review", { source: props.source, gen: props.gen, fps, manual: manualList(marks) });
      if (n !== seq.current) return;
      if (!r.ok) return setRefusal(onRefusal(r.refusal));
      setRefusal(null);
      setReview(r.value);
    })();
  }, [layout, fps, marks]);

  const mark = (i: number, v: boolean | null) =>
    setMarks((m) => { const n = new Map(m); if (v === null) n.delete(i); else n.set(i, v); return n; });

  const confirm = async () => {
    const err = await confirmSelection(props.source, props.gen, fps, manualList(marks));
    if (err) return setRefusal(err);
    props.onDone();
  };

  const idxs = review ? review.state.map((_, i) => i).filter((i) => only === "todas" || (only === "aprovadas") === approved(review.state[i])) : [];
  const c = review?.counts;
  const byCode = reasonCounts(review?.state ?? []);
  const custom = !FPS_CHOICES.includes(fps as (typeof FPS_CHOICES)[number]);
  return (
    <div class="revisao" id="revisao">
      <h2>Revisão</h2>
      <Refusal text={refusal} />
      <div class="toolbar">
        <label>Limite de fotos por segundo
          <select value={custom ? "outro" : String(fps)} onChange={(e) => { const v = (e.currentTarget as HTMLSelectElement).value; if (v !== "outro") setFps(Number(v)); }}>
            {FPS_CHOICES.map((f) => <option value={String(f)}>{f === 0 ? "Sem limite" : `${f} por segundo`}</option>)}
            <option value="outro">Outro…</option>
          </select>
        </label>
        {custom && <input type="number" min={1} max={60} value={fps} aria-label="Fotos por segundo" onChange={(e) => setFps(clampFps(Number((e.currentTarget as HTMLInputElement).value)))} />}
        <select value={only} aria-label="Mostrar" onChange={(e) => setOnly((e.currentTarget as HTMLSelectElement).value as typeof only)}>
          <option value="todas">Todas</option><option value="aprovadas">Aprovadas</option><option value="recusadas">Recusadas</option>
        </select>
        {layout?.has_style && <span class="tag">Com o seu gosto</span>}
      </div>
      {c && (
        <div class="facts small" id="revisao-contagem">
          <div class="fact"><strong>{fmtInt(c.approved)}</strong><span>{countWord(c.approved, "aprovada", "aprovadas")} de {fmtInt(c.total)}</span></div>
          <div class="fact"><strong>{fmtInt(c.fps)}</strong><span>Limite de FPS</span></div>
          <div class="fact"><strong>{fmtInt(c.blur)}</strong><span>Desfocada</span></div>
          <div class="fact"><strong>{fmtInt(c.occluded)}</strong><span>Obstruída</span></div>
          <div class="fact"><strong>{fmtInt(c.style)}</strong><span>Fora do seu estilo</span></div>
          <div class="fact"><strong>{fmtInt(byCode.get(15) ?? 0)}</strong><span>Disparo acidental</span></div>
          <div class="fact"><strong>{fmtInt(byCode.get(16) ?? 0)}</strong><span>Não abre</span></div>
          <div class="fact"><strong>{fmtInt(c.manual)}</strong><span>{countWord(c.manual, "marcada por você", "marcadas por você")}</span></div>
        </div>
      )}
      <div class="grid-wrap">
        {review && (
          <VirtualGrid count={idxs.length} cellW={170} cellH={150} onRange={(r) => thumbs.want(r.map((k) => idxs[k]))}
            render={(k) => {
              const i = idxs[k];
              const code = review.state[i];
              return (
                <div class={`tile review ${approved(code) ? "ok" : "no"}`}>
                  <button class="tile-img" onClick={() => setLoupe(i)} aria-label={`Abrir na lupa: ${thumbName(i)}`}><ThumbImg idx={i} /></button>
                  <div class="tile-foot">
                    <span class="reason">{reasonLabel(code)}</span>
                    <span class="marks">
                      <button class={marks.get(i) === true ? "on" : ""} title="Aprovar" aria-label="Aprovar" onClick={() => mark(i, marks.get(i) === true ? null : true)}>✓</button>
                      <button class={marks.get(i) === false ? "on" : ""} title="Recusar" aria-label="Recusar" onClick={() => mark(i, marks.get(i) === false ? null : false)}>✕</button>
                    </span>
                  </div>
                </div>
              );
            }} />
        )}
      </div>
      <footer class="screen-foot">
        <button class="ghost" onClick={props.onBack}>Voltar</button>
        <button class="primary" id="confirmar-selecao" onClick={() => void confirm()} disabled={!review}>Confirmar {c ? fmtPhotos(c.approved) : ""}</button>
      </footer>
      {loupe !== null && review && (
        <Lupa source={props.source} gen={props.gen} idx={loupe} code={review.state[loupe]} onClose={() => setLoupe(null)}
          onMove={(d) => { const k = idxs.indexOf(loupe) + d; if (k >= 0 && k < idxs.length) setLoupe(idxs[k]); }}
          onMark={(v) => mark(loupe, v)} />
      )}
    </div>
  );
}

const NOT_PREPARED = "A seleção desta pasta ainda não foi analisada.";

// The loupe: the photo whole or at 100 % around its subject. Opened outside the selection, it
// first prepares the folder's selection (headers only, no photo decoded) when that is missing.
export function Lupa(props: { source: string; gen: number; idx: number; code?: number; onClose: () => void; onMove: (d: number) => void; onMark?: (v: boolean) => void; where?: string }) {
  const [zoom, setZoom] = useState(false);
  const [img, setImg] = useState<string | null>(null);
  const [err, setErr] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setImg(null);  // the photo asked for, never the one before it
    const dpr = window.devicePixelRatio || 1;
    void (async () => {
      const ask = () => attempt<{ idx: number; image: string; w: number; h: number; zoom: boolean }>("cull_photo", {
        source: props.source, gen: props.gen, idx: props.idx, zoom,
        w: Math.round(Math.min(window.innerWidth * 0.9, 1600) * dpr), h: Math.round(Math.min(window.innerHeight * 0.8, 1100) * dpr),
      });
      let r = await ask();
      if (!r.ok && r.refusal.startsWith(NOT_PREPARED) && live) {
        const p = await attempt("cull_prepare", { source: props.source, gen: props.gen });
        if (p.ok && live) r = await ask();
      }
      if (!live) return;
      if (r.ok) { setImg(r.value.image); setErr(null); }
      else if (!isSuperseded(r.refusal)) setErr(onRefusal(r.refusal));
    })();
    const key = (e: KeyboardEvent) => {
      if (e.key === "ArrowRight") props.onMove(1);
      if (e.key === "ArrowLeft") props.onMove(-1);
      if (e.key === "z") setZoom((z) => !z);
    };
    window.addEventListener("keydown", key);
    return () => { live = false; window.removeEventListener("keydown", key); };
  }, [props.idx, zoom]);
  return (
    <Dialog title="Lupa" onClose={props.onClose} wide>
      <div class="lupa">
        {img ? <img src={img} alt={thumbName(props.idx)} /> : <div class="wait big" />}
        <p class="hint">Setas ← e →: outra foto · Z: 100% e inteira · Esc: fechar</p>
        <Refusal text={err} />
      </div>
      <div class="dialog-foot">
        <span class="reason">{thumbCaption(props.idx)}{props.code !== undefined ? ` · ${reasonLabel(props.code)}` : ""}{props.where ? ` · ${props.where}` : ""}</span>
        <button onClick={() => props.onMove(-1)}>Anterior</button>
        <button onClick={() => setZoom((z) => !z)}>{zoom ? "Ver inteira" : "Ver a 100%"}</button>
        {props.onMark && <button onClick={() => props.onMark!(true)}>Aprovar</button>}
        {props.onMark && <button onClick={() => props.onMark!(false)}>Recusar</button>}
        <button onClick={() => props.onMove(1)}>Próxima</button>
        <button class="primary" onClick={props.onClose}>Fechar</button>
      </div>
    </Dialog>
  );
}
