import { useEffect, useRef, useState } from "preact/hooks";
import { app, thumbs } from "../state";
import { useStore } from "../lib/store";
import { attempt, isSuperseded } from "../lib/bridge";
import { calibListeners, firstPreviewFinished, firstPreviewStarted, onRefusal, setFiel, type Calib } from "../actions";
import { Bar, Choice, Dialog, Refusal, Switch, ThumbImg, VirtualStrip, thumbName } from "../components/common";
import { fmtDecimal, fmtInt, fmtPct } from "../lib/format";
import { BUILTIN_LOOKS, builtinCardsKey, lookToFill, mergeLookCards, previewRefusal } from "../lib/logic";
import { RequestLine } from "../lib/line";
import { saveCompare, saveLook, type Compare } from "../lib/prefs";
import { PresetEditor, type EditorRecord } from "./PresetEditor";

interface Img { image: string; w: number; h: number }
export interface Preview {
  req: number; gen: number; file: string; index: number; total: number; focus: [number, number];
  src_long: number; raw: boolean; iso: number | null; mp: number;
  original: Img; shown: Img & { id: string; name: string; desc: string };
  looks: { id: string; name: string; desc: string; thumb: string | null }[];
}
export interface PresetEntry { id: string; name: string; hdr: boolean; mascara: boolean; preset_vireo: boolean; fiel_ok: boolean }

export function Tratar(props: { next: () => void }) {
  const s = useStore(app);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [calib, setCalib] = useState<Calib | null>(null);
  const [busy, setBusy] = useState(false);
  const [index, setIndex] = useState<number | null>(null);
  const shownIndex = useRef<number | null>(null);
  const shownFolder = useRef("");
  const [detail, setDetail] = useState(false);
  const [cards, setCards] = useState<Preview["looks"]>([]);
  const [presets, setPresets] = useState<PresetEntry[] | null>(null);
  const [presetRefusal, setPresetRefusal] = useState<string | null>(null);
  const [editor, setEditor] = useState<EditorRecord | null>(null);
  const [belvane, setBelvane] = useState<PresetEntry | null>(null);
  const line = useRef(new RequestLine());
  const gen = s.info?.gen ?? 0;
  const tried = useRef(new Set<string>());
  // The photo and night setting the built-in cards show, and the last ones a fill asked them for.
  const builtinsShow = useRef<string | null>(null);
  const builtinsAsked = useRef<string | null>(null);
  // Counts the card fills answered, refused ones too, so the next card is asked for after each.
  const [fills, setFills] = useState(0);

  // One preview request at a time; the newest wish waits and goes when the answer arrives.
  const request = (look: string, idx: number | null, fill = false) => {
    line.current.ask(async (req) => {
      if (!s.source) return;
      if (!fill) {
        setBusy(true);
        setCalib(null);
        // A banner belongs to the photo it was for; another photo's preview never stays under it.
        setRefusal(null);
        if (idx !== null && idx !== shownIndex.current) setPreview(null);
      }
      const first = idx === null;
      if (first) firstPreviewStarted();
      const night = app.get().night;
      const r = await attempt<Preview>("preview_photo", { source: s.source, gen, req, index: idx, look, night });
      if (first) firstPreviewFinished();
      if (fill) setFills((n) => n + 1);
      if (req !== line.current.current) return;
      if (!fill) setBusy(false);
      // An answer for another photo than the one asked (or shown, for a card) is a late one.
      const forPhoto = r.ok && (idx === null || r.value.index === idx) && (!fill || r.value.index === shownIndex.current);
      if (r.ok && r.value.req === req && forPhoto) {
        if (r.value.looks.some((c) => c.id === BUILTIN_LOOKS[0].id)) builtinsShow.current = builtinCardsKey(r.value.index, night);
        if (fill) {
          setCards((old) => mergeLookCards(old, r.value.index, r.value.looks, r.value.index));
        } else {
          const before = shownIndex.current;
          setPreview(r.value);
          shownIndex.current = r.value.index;
          setCards((old) => mergeLookCards(old, before, r.value.looks, r.value.index));
          if (before !== r.value.index) tried.current = new Set();
          setRefusal(null);
        }
      } else if (!r.ok && !isSuperseded(r.refusal) && !fill) {
        const said = onRefusal(r.refusal);
        if (idx !== null && idx !== shownIndex.current) {
          // Nothing of the photo before stays: its look pictures go with its preview.
          shownIndex.current = null;
          builtinsShow.current = null;
          setCards((old) => old.map((c) => ({ ...c, thumb: null })));
        }
        setRefusal(said === null ? null : previewRefusal(idx === null ? "" : thumbName(idx), said));
      }
    });
  };

  useEffect(() => {
    const fn = (c: Calib) => c.req === line.current.current && setCalib(c);
    calibListeners.add(fn);
    return () => void calibListeners.delete(fn);
  }, []);

  useEffect(() => {
    const folder = `${s.source}\n${gen}`;
    if (folder !== shownFolder.current) {
      // A new folder or reading: its first preview lets the native side pick a typical photo.
      shownFolder.current = folder;
      shownIndex.current = null;
      if (index !== null) return setIndex(null);
    }
    if (s.source && s.info && s.info.total > 0 && !s.exporting) request(s.look, index ?? shownIndex.current);
  }, [s.source, gen, s.look, s.night, s.fiel, index]);

  // Every look on this photo: the cards of the group not in use fill one request at a time.
  useEffect(() => {
    if (!preview || !presets || busy || line.current.inFlight || s.exporting) return;
    const builtins = { show: builtinsShow.current, asked: builtinsAsked.current, want: builtinCardsKey(preview.index, s.night) };
    const look = lookToFill(builtins, presets.map((p) => p.id), cards, preview.shown.id, tried.current);
    if (!look) return;
    if (look.startsWith("meu:")) tried.current.add(look);
    else builtinsAsked.current = builtins.want;
    request(look, preview.index, true);
  }, [cards, busy, preview, presets, fills, s.night, s.exporting]);

  const loadPresets = async () => {
    const r = await attempt<PresetEntry[]>("presets_list");
    if (r.ok) { setPresets(r.value); setPresetRefusal(null); } else setPresetRefusal(onRefusal(r.refusal));
  };
  useEffect(() => void loadPresets(), []);

  const chooseLook = (id: string) => {
    saveLook(id);
    app.set({ look: id });
  };
  const setCompare = (c: Compare) => { saveCompare(c); app.set({ compare: c }); };

  const openPreset = async () => {
    const r = await attempt<EditorRecord | null>("preset_open");
    if (!r.ok) return setPresetRefusal(onRefusal(r.refusal));
    if (r.value) setEditor(r.value);
  };
  const editPreset = async (id: string) => {
    const r = await attempt<EditorRecord>("preset_edit", { id });
    if (!r.ok) return setPresetRefusal(onRefusal(r.refusal));
    setEditor(r.value);
  };
  const removePreset = async (id: string) => {
    const r = await attempt<PresetEntry[]>("preset_remove", { id });
    if (r.ok) { setPresets(r.value); if (s.look === `meu:${id}`) chooseLook("padrao"); } else setPresetRefusal(r.refusal);
  };

  const userLook = s.look.startsWith("meu:") ? presets?.find((p) => `meu:${p.id}` === s.look) : undefined;
  const engineChoice = !userLook || (!userLook.preset_vireo && userLook.fiel_ok);

  if (!s.source || !s.info) return <section class="screen"><h1>Tratar</h1><p class="muted">Escolha a pasta de importação primeiro.</p></section>;

  const builtinCards = BUILTIN_LOOKS.map((b) => cards.find((c) => c.id === b.id) ?? { id: b.id, name: b.name, desc: "", thumb: null });
  const userCards = (presets ?? []).map((p) => cards.find((c) => c.id === `meu:${p.id}`) ?? { id: `meu:${p.id}`, name: p.name, desc: "", thumb: null });
  return (
    <section class="screen tratar" aria-labelledby="t-tratar">
      <header class="screen-head">
        <div>
          <h1 id="t-tratar">Tratar</h1>
          <p class="muted">Escolha o acabamento. A prévia mostra a foto antes e depois.</p>
        </div>
        <div class="actions">
          <Switch label="Fotos de noite" checked={s.night} onChange={(v) => app.set({ night: v })} id="noite" />
          <Choice name="comparar" label="Comparar" value={s.compare} onChange={setCompare}
            options={[{ value: "lado", label: "Lado a lado" }, { value: "cortina", label: "Cortina" }, { value: "depois", label: "Só depois" }] as const} />
        </div>
      </header>
      <div class="tratar-body">
        <div class="preview-area">
          <Refusal text={refusal} id="previa-recusa" />
          {busy && (
            <div class="calib" id="calib">
              <span>{calib?.text ?? "Preparando a prévia…"}</span>
              <Bar value={calib?.pct ?? null} label="Preparando a prévia" />
              {calib?.pct !== null && calib?.pct !== undefined && <span class="muted">{fmtPct(calib.pct)}</span>}
            </div>
          )}
          {preview && <Compare key={preview.req} p={preview} mode={s.compare} onDetail={() => setDetail(true)} />}
          {preview && (
            <p class="photo-facts" id="foto-dados">
              {preview.file} · {fmtInt(preview.index + 1)} de {fmtInt(preview.total)} · {fmtDecimal(preview.mp)} MP{preview.iso !== null ? ` · ISO ${fmtInt(preview.iso)}` : ""}{preview.raw ? " · raw" : ""}
            </p>
          )}
        </div>
        <aside class="looks" aria-label="Acabamentos">
          <h2>Acabamentos</h2>
          <div class="cards" role="radiogroup" aria-label="Acabamentos">
            {builtinCards.map((c) => <LookCard c={c} on={s.look === c.id} onPick={() => chooseLook(c.id)} />)}
          </div>
          <h2>Meus presets</h2>
          <Refusal text={presetRefusal} id="presets-recusa" />
          {presets && presets.length === 0 && <p class="muted">Nenhum preset ainda. Traga um preset do Lightroom (.xmp).</p>}
          <div class="cards">
            {userCards.map((c, k) => {
              const p = presets![k];
              return (
                <div class="preset">
                  <LookCard c={c} on={s.look === c.id} onPick={() => chooseLook(c.id)} hdr={p.hdr} />
                  {p.mascara && !p.preset_vireo && p.fiel_ok && <p class="hint">Este preset usa máscaras: o modo Fiel mostra melhor.</p>}
                  <div class="row small">
                    <button class="ghost small" onClick={() => void editPreset(p.id)}>Ajustar</button>
                    <button class="ghost small" title={BELVANE_TEXT} onClick={() => setBelvane(p)}>Enviar para a Belvane</button>
                    <button class="ghost small" onClick={() => void removePreset(p.id)}>Remover</button>
                  </div>
                </div>
              );
            })}
          </div>
          <button onClick={() => void openPreset()} disabled={(presets?.length ?? 0) >= 20} id="trazer-preset">Trazer preset…</button>
          {engineChoice && (
            <Choice name="motor" label="Motor dos presets" value={s.fiel ? "fiel" : "rapido"}
              options={[{ value: "rapido", label: "Rápido" }, { value: "fiel", label: "Fiel" }] as const}
              onChange={(v) => void setFiel(v === "fiel")} />
          )}
        </aside>
      </div>
      <div class="strip">
        <VirtualStrip count={s.info.total} cellW={96} scrollTo={preview?.index ?? null}
          onRange={(idxs) => !s.exporting && thumbs.want(idxs)}
          render={(i) => (
            <button class={`strip-cell ${i === (preview?.index ?? index) ? "on" : ""}`} onClick={() => setIndex(i)} aria-label={`Foto ${i + 1}`}>
              <ThumbImg idx={i} />
            </button>
          )} />
      </div>
      <footer class="screen-foot">
        <span class="muted">{preview ? `Acabamento: ${preview.shown.name}` : ""}</span>
        <button class="primary" id="ir-exportar" onClick={props.next}>Exportar</button>
      </footer>
      {detail && preview && <Detalhe p={preview} onClose={() => setDetail(false)} />}
      {editor && (
        <PresetEditor rec={editor} source={s.source} index={preview?.index ?? null}
          onSaved={(list) => { setEditor(null); setPresets(list); }}
          onLeave={async () => { setEditor(null); await attempt("preset_cancel"); await loadPresets(); }} />
      )}
      {belvane && <Belvane preset={belvane} onClose={() => setBelvane(null)} />}
    </section>
  );
}

function LookCard(props: { c: Preview["looks"][number]; on: boolean; onPick: () => void; hdr?: boolean }) {
  return (
    <button class={`card ${props.on ? "on" : ""}`} role="radio" aria-checked={props.on} onClick={props.onPick} data-look={props.c.id}>
      {props.c.thumb ? <img src={props.c.thumb} alt="" /> : <div class="thumb wait" />}
      <span class="card-name">{props.c.name}{props.hdr && <span class="tag small">HDR</span>}</span>
      {props.c.desc && <span class="card-desc">{props.c.desc}</span>}
    </button>
  );
}

function Compare(props: { p: Preview; mode: Compare; onDetail: () => void }) {
  const [split, setSplit] = useState(0.5);
  const [hold, setHold] = useState(false);
  const { original, shown } = props.p;
  if (props.mode === "lado") {
    return (
      <div class="compare lado" id="comparar">
        <figure><img src={original.image} alt="Antes" /><figcaption>Antes</figcaption></figure>
        <figure><button class="img-btn" onClick={props.onDetail} title="Detalhe"><img src={shown.image} alt={`Depois: ${shown.name}`} /></button><figcaption>Depois · {shown.name}</figcaption></figure>
      </div>
    );
  }
  if (props.mode === "cortina") {
    return (
      <div class="compare cortina" id="comparar">
        <div class="stack">
          <img src={shown.image} alt={`Depois: ${shown.name}`} />
          <img class="before" src={original.image} alt="Antes" style={{ clipPath: `inset(0 ${100 - split * 100}% 0 0)` }} />
          <div class="divider" style={{ left: `${split * 100}%` }} />
        </div>
        <input type="range" min={0} max={1} step={0.001} value={split} aria-label="Antes e depois"
          onInput={(e) => setSplit(Number((e.currentTarget as HTMLInputElement).value))} />
        <button class="ghost small" onClick={props.onDetail}>Detalhe</button>
      </div>
    );
  }
  return (
    <div class="compare depois" id="comparar">
      <img src={hold ? original.image : shown.image} alt={hold ? "Antes" : `Depois: ${shown.name}`} />
      <div class="row">
        <button class="ghost small" onPointerDown={() => setHold(true)} onPointerUp={() => setHold(false)} onPointerLeave={() => setHold(false)}>Segure para ver o antes</button>
        <button class="ghost small" onClick={props.onDetail}>Detalhe</button>
      </div>
    </div>
  );
}

function Detalhe(props: { p: Preview; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [before, setBefore] = useState(false);
  const img = before ? props.p.original : props.p.shown;
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.scrollLeft = Math.max(0, props.p.focus[0] * img.w - el.clientWidth / 2);
    el.scrollTop = Math.max(0, props.p.focus[1] * img.h - el.clientHeight / 2);
  }, []);
  return (
    <Dialog title="Detalhe" onClose={props.onClose} wide>
      <div class="detalhe" ref={ref}>
        <img src={img.image} width={img.w} height={img.h} alt={before ? "Antes" : "Depois"} />
      </div>
      <div class="dialog-foot">
        <Switch label="Mostrar o antes" checked={before} onChange={setBefore} />
        <button class="primary" onClick={props.onClose}>Fechar</button>
      </div>
    </Dialog>
  );
}

// What the send does, said before the person presses "Enviar".
export const BELVANE_TEXT =
  "A Belvane é o serviço de presets da Orvane: o preset enviado fica guardado lá e o aplicativo Belvane do celular pode buscá-lo.";

function Belvane(props: { preset: PresetEntry; onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState<string | null>(null);
  const [done, setDone] = useState<boolean | null>(null);
  const send = async () => {
    setBusy(true);
    setErr(null);
    const r = await attempt<boolean>("preset_send_belvane", { id: props.preset.id });
    setBusy(false);
    if (r.ok) setDone(r.value);
    else setErr(r.refusal);
  };
  return (
    <Dialog title="Enviar para a Belvane" onClose={busy ? undefined : props.onClose}>
      <p>Enviar o preset <strong>{props.preset.name}</strong> para a Belvane?</p>
      <p class="muted" id="belvane-o-que">{BELVANE_TEXT}</p>
      <Refusal text={err} />
      {done !== null && <p class="ok">{done ? "O preset foi atualizado na Belvane." : "O preset foi guardado na Belvane."}</p>}
      <div class="dialog-foot">
        {done === null && <button class="primary" disabled={busy} onClick={() => void send()}>{busy ? "Enviando…" : err ? "Tentar de novo" : "Enviar"}</button>}
        <button disabled={busy} onClick={props.onClose}>{done === null ? "Cancelar" : "Fechar"}</button>
      </div>
    </Dialog>
  );
}
