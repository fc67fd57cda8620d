import { useEffect, useState } from "preact/hooks";
import { app, thumbs, type BurstLayout } from "../state";
import { useStore } from "../lib/store";
import { burstLayout, flipSelected, override, pollCorrida } from "../actions";
import { Bar, Choice, Refusal, ThumbImg, VirtualList, thumbName } from "../components/common";
import { fmtDecimal, fmtInt, fmtPhotos } from "../lib/format";
import { Lupa } from "./Selecao";
import { approved, burstRows, burstSummary, burstsInView, reasonLabel, reviewFor, selectionGoesOn, shotAt, spansDays } from "../lib/logic";

const FRAME_W = 132;

export function Escolher(props: { next: () => void }) {
  const s = useStore(app);
  const keep = s.keep;
  const setKeep = (k: number) => app.set({ keep: k });
  const [bursts, setBursts] = useState<BurstLayout[] | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [onlyMulti, setOnlyMulti] = useState(true);
  const [loupe, setLoupe] = useState<{ frames: number[]; idx: number } | null>(null);
  const c = s.corrida;
  const ready = !!c?.ready && !c.error;

  const load = async () => {
    const r = await burstLayout(keep);
    if ("refusal" in r) return setRefusal(r.refusal || null);
    setRefusal(null);
    setBursts(r.bursts);
  };
  useEffect(() => {
    if (ready) void load();
    else void pollCorrida();
  }, [ready, keep, s.info?.gen]);

  // With the selection confirmed, it decides which photos leave: taps change its marks.
  const sel = s.selecao && s.source && s.info ? reviewFor(s.review, s.source, s.info.gen) : null;
  const chosen = sel?.state ? { state: sel.state, marked: new Set(sel.marks.map(([i]) => i)) } : null;
  const flip = async (idx: number) => setRefusal(await flipSelected(idx));

  const act = async (cmd: "corrida_override" | "corrida_override_remove" | "corrida_override_clear", args: Record<string, unknown>) => {
    const r = await override(cmd, args);
    if (r) setRefusal(r);
    else void load();
  };

  if (!s.source || !s.info) return <section class="screen"><h1>Escolher</h1><p class="muted">Escolha a pasta de importação primeiro.</p></section>;
  const view = burstsInView(bursts ?? [], onlyMulti);
  // Times carry their dates when the folder's photos span several days.
  const manyDays = spansDays([...(bursts ?? []).map((b) => b.d0), ...thumbs.days]);
  const shown = view.shown;
  const rows = burstRows(shown, Math.floor((window.innerWidth - 90) / (FRAME_W + 8)));
  return (
    <section class="screen escolher" aria-labelledby="t-escolher">
      <header class="screen-head">
        <div>
          <h1 id="t-escolher">Escolher</h1>
          <p class="muted" id="escolher-ajuda">{chosen ? SELECTION_DECIDES : PICKS_HELP}</p>
        </div>
        <div class="actions">
          {!chosen && <Choice name="keep" label="Até quantas por rajada" value={keep} options={[1, 2, 3].map((k) => ({ value: k, label: String(k) }))} onChange={setKeep} />}
        </div>
      </header>
      {s.selecao && <p class="note">{selectionGoesOn(s.selecao.length)}</p>}
      {c && !c.ready && !c.error && (
        <div class="corrida-status"><span>Analisando as rajadas: {fmtInt(c.done)} de {fmtPhotos(c.total)}</span>
          <Bar value={c.total > 0 ? c.done / c.total : null} /></div>
      )}
      {c?.error && <Refusal text={c.error} />}
      <Refusal text={refusal ?? s.corridaRefusal} id="escolher-recusa" />
      {ready && c && (
        <div class="toolbar">
          <span id="rajadas-resumo">{burstSummary(c, keep, s.selecao)}</span>
          <label class="inline"><input type="checkbox" checked={onlyMulti} onChange={(e) => setOnlyMulti((e.currentTarget as HTMLInputElement).checked)} /> Só rajadas com várias fotos</label>
          {c.overrides > 0 && !chosen && <button class="ghost" onClick={() => void act("corrida_override_clear", {})}>Desfazer todas as escolhas</button>}
        </div>
      )}
      {bursts && view.allHidden && <NoMultiBursts showAll={() => setOnlyMulti(false)} />}
      {bursts && !view.allHidden && (
        <div class="grid-wrap">
          <VirtualList count={rows.length} rowH={176}
            onRange={(a, b) => thumbs.want(rows.slice(a, b).flatMap((r) => (r.kind === "burst" ? [r.burst] : r.bursts).flatMap((x) => x.frames)))}
            render={(k) => {
              const r = rows[k];
              return r.kind === "burst"
                ? <BurstRow b={r.burst} act={act} chosen={chosen} manyDays={manyDays} flip={(i) => void flip(i)} loupe={(frames, i) => setLoupe({ frames, idx: i })} />
                : <SinglesRow bursts={r.bursts} chosen={chosen} manyDays={manyDays} flip={(i) => void flip(i)} />;
            }} />
        </div>
      )}
      {loupe && s.source && (
        <Lupa source={s.source} gen={s.info.gen} idx={loupe.idx} onClose={() => setLoupe(null)}
          where={`${fmtInt(loupe.frames.indexOf(loupe.idx) + 1)} de ${fmtInt(loupe.frames.length)} da rajada`}
          onMove={(d) => { const k = loupe.frames.indexOf(loupe.idx) + d; if (k >= 0 && k < loupe.frames.length) setLoupe({ ...loupe, idx: loupe.frames[k] }); }} />
      )}
      <footer class="screen-foot">
        <span class="muted">{!ready && !c?.error ? "As rajadas aparecem quando a análise terminar. Você pode seguir assim mesmo." : ""}</span>
        <button class="primary" id="ir-tratar" onClick={props.next}>Tratar</button>
      </footer>
    </section>
  );
}

// Said where the bursts would be when the filter leaves none, with the way back to all of them.
export function NoMultiBursts(props: { showAll: () => void }) {
  return (
    <div class="empty" id="rajadas-vazias">
      <p>Nenhuma rajada com várias fotos nesta pasta.</p>
      <button class="ghost" onClick={props.showAll}>Mostrar todas as rajadas</button>
    </div>
  );
}

export const PICKS_HELP =
  "Cada rajada com as suas fotos: a estrela marca as que saem. Toque numa foto para torná-la a principal. As escolhas valem enquanto o Dravik estiver aberto e as fotos da pasta não mudarem.";
export const SELECTION_DECIDES =
  "A Seleção Inteligente confirmada decide quais fotos saem: a estrela marca as aprovadas. Toque numa foto para aprová-la ou recusá-la.";

type Chosen = { state: number[]; marked: Set<number> } | null;

// Photos alone, side by side: each leaves unless the selection decides otherwise.
export function SinglesRow(props: { bursts: BurstLayout[]; chosen: Chosen; manyDays: boolean; flip: (idx: number) => void }) {
  const chosen = props.chosen;
  return (
    <div class="burst singles">
      <div class="burst-head"><strong>Fotos sozinhas</strong><span class="muted">{fmtPhotos(props.bursts.length)}</span></div>
      <div class="frames">
        {props.bursts.map((b) => {
          const f = b.frames[0];
          const pick = chosen ? approved(chosen.state[f] ?? 0) : true;
          return (
            <button class={`frame ${pick ? "pick" : ""}`} style={{ width: FRAME_W }} aria-disabled={!chosen}
              title={`${thumbName(f)}${b.t0 ? ` · ${shotAt(b.t0, b.d0, props.manyDays)}` : ""}${chosen ? ` · ${reasonLabel(chosen.state[f] ?? 0)}` : ""}`}
              aria-label={`${thumbName(f) || `Foto ${f + 1}`}${pick ? ", sai" : ""}${chosen ? `. ${pick ? "Recusar" : "Aprovar"}` : ""}`}
              onClick={() => chosen && props.flip(f)}>
              <ThumbImg idx={f} />
              {pick && <span class="star" aria-hidden="true">★</span>}
              {chosen?.marked.has(f) && <span class="tag small">marcada por você</span>}
            </button>
          );
        })}
      </div>
    </div>
  );
}

export function BurstRow(props: {
  b: BurstLayout;
  act: (cmd: "corrida_override" | "corrida_override_remove", args: Record<string, unknown>) => void;
  chosen: Chosen;
  manyDays: boolean;
  flip: (idx: number) => void;
  loupe: (frames: number[], idx: number) => void;
}) {
  const b = props.b;
  const chosen = props.chosen;
  return (
    <div class="burst">
      <div class="burst-head">
        <strong>Rajada {fmtInt(b.n + 1)}</strong>
        <span class="muted">{fmtPhotos(b.frames.length)}{b.t0 ? ` · ${shotAt(b.t0, b.d0, props.manyDays)}` : ""}{b.span_s !== null && b.frames.length > 1 ? ` · ${fmtDecimal(b.span_s)} s` : ""}</span>
        {b.forced !== null && !chosen && <button class="ghost small" onClick={() => props.act("corrida_override_remove", { burst: b.n })}>Voltar à escolha do Dravik</button>}
      </div>
      <div class="frames">
        {b.frames.map((f, j) => {
          const pick = chosen ? approved(chosen.state[f] ?? 0) : b.picks.includes(f);
          const forced = !chosen && b.forced === f;
          const sharp = b.sharp[j];
          const look = (e: Event) => { e.stopPropagation(); props.loupe(b.frames, f); };
          const tap = () => {
            if (chosen) props.flip(f);
            else if (b.forced !== f) props.act("corrida_override", { burst: b.n, frame: f });
          };
          return (
            <button class={`frame ${pick ? "pick" : ""} ${forced ? "forced" : ""}`} style={{ width: FRAME_W }}
              title={`${thumbName(f)}${f === b.best ? " · a mais nítida" : ""}${chosen ? ` · ${reasonLabel(chosen.state[f] ?? 0)}` : ""}`}
              aria-label={`${thumbName(f) || `Foto ${f + 1}`}${pick ? ", sai" : ""}. ${chosen ? (pick ? "Recusar" : "Aprovar") : "Tornar a principal"}`}
              onClick={tap}>
              <ThumbImg idx={f} />
              {pick && <span class="star" aria-hidden="true">★</span>}
              {forced && <span class="tag small">a principal</span>}
              <span class="loupe-btn" role="button" tabIndex={0} title="Abrir na Lupa" aria-label="Abrir na Lupa" onClick={look}
                onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && look(e)}><LensIcon /></span>
              {chosen?.marked.has(f) && <span class="tag small">marcada por você</span>}
              <span class="sharp" aria-hidden="true"><span style={{ width: `${Math.round((sharp ?? 0) * 100)}%` }} /></span>
            </button>
          );
        })}
      </div>
    </div>
  );
}

// A magnifier drawn here: the page carries no emoji font, and the system may have none.
function LensIcon() {
  return (
    <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round">
      <circle cx="6.5" cy="6.5" r="4.5" />
      <line x1="10" y1="10" x2="14.5" y2="14.5" />
    </svg>
  );
}
