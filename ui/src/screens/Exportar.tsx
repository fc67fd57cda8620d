import { useEffect, useRef, useState } from "preact/hooks";
import { app } from "../state";
import { useStore } from "../lib/store";
import { attempt } from "../lib/bridge";
import { startBatch } from "../actions";
import { Choice, Refusal, Switch } from "../components/common";
import { fmtMB, fmtPhotos, fmtPx } from "../lib/format";
import { LONG_EDGES, QUALITIES, SIZE_CAPS, saveLongEdge, saveQuality } from "../lib/prefs";
import { burstModeShown, photosLeaving, startImportArgs, type ExportOptions } from "../lib/logic";

export type BurstMode = ExportOptions["mode"];
export type Light = ExportOptions["light"];

// The export screen's own choices, kept while the page lives so a failed batch returns to them.
// `mode` null: as "Escolher" showed it (see `burstModeShown`); photos per burst are the page's `keep`.
export const exportChoices = {
  mode: null as BurstMode | null,
  light: "off" as Light,
  reference: null as string | null,
  maxMb: 0,
  nome: "",
  horizonte: false,
};

export function Exportar() {
  const s = useStore(app);
  const [, redraw] = useState(0);
  const set = (p: Partial<typeof exportChoices>) => { Object.assign(exportChoices, p); redraw((n) => n + 1); };
  const [starting, setStarting] = useState(false);
  const [refErr, setRefErr] = useState<string | null>(null);
  const lightRef = useRef<HTMLFieldSetElement>(null);
  const o = exportChoices;
  const analysisReady = !!s.corrida?.ready && !s.corrida.error;
  const mode = burstModeShown(o.mode, analysisReady, !!s.selecao);
  const leaving = photosLeaving({ total: s.info?.total ?? 0, selecao: s.selecao, mode, keep: s.keep, keepCounts: analysisReady ? s.corrida?.keep ?? null : null });

  useEffect(() => {
    if (s.focusLight) {
      lightRef.current?.scrollIntoView({ block: "center" });
      lightRef.current?.querySelector("button")?.focus();
      app.set({ focusLight: false });
    }
  }, [s.focusLight]);

  const pickDest = async () => {
    const r = await attempt<string | null>("pick_folder", { title: "Escolha a pasta para as fotos prontas", ...(s.dest ? { start: s.dest } : {}) });
    if (!r.ok) return app.set({ exportRefusal: r.refusal });
    if (r.value !== null) app.set({ dest: r.value, exportRefusal: null });
  };
  const pickReference = async () => {
    const r = await attempt<string | null>("light_pick_reference");
    if (!r.ok) return setRefErr(r.refusal);
    setRefErr(null);
    if (r.value !== null) set({ reference: r.value, light: "referencia" });
  };
  const start = async () => {
    if (!s.source || !s.dest) return;
    setStarting(true);
    await startBatch(startImportArgs({
      source: s.source, dest: s.dest, look: s.look, quality: s.quality, night: s.night, longEdge: s.longEdge,
      mode, keep: s.keep, light: o.light, reference: o.reference, maxMb: o.maxMb, nome: o.nome,
      horizonte: o.horizonte, fiel: s.fiel, selecao: s.selecao,
    }));
    setStarting(false);
  };

  if (!s.source || !s.info) return <section class="screen"><h1>Exportar</h1><p class="muted">Escolha a pasta de importação primeiro.</p></section>;
  return (
    <section class="screen exportar" aria-labelledby="t-exportar">
      <header class="screen-head">
        <div>
          <h1 id="t-exportar">Exportar</h1>
          <p class="muted" id="exportar-contagem">{fmtPhotos(leaving)}{s.selecao ? " da Seleção Inteligente" : ""} em JPEG, com o acabamento escolhido.</p>
        </div>
      </header>
      <div class="export-form">
        <fieldset class="choice wide">
          <legend>Pasta de destino</legend>
          <div class="row">
            <span class="path" id="destino">{s.dest ?? "Nenhuma pasta escolhida"}</span>
            <button onClick={() => void pickDest()} id="escolher-destino">Escolher…</button>
          </div>
          <p class="hint">Não pode ser a pasta das fotos nem uma pasta dentro dela.</p>
        </fieldset>
        <Choice name="longEdge" label="Lado maior" value={s.longEdge} onChange={(v) => { saveLongEdge(v); app.set({ longEdge: v }); }}
          options={LONG_EDGES.map((v) => ({ value: v as number, label: fmtPx(v) }))} />
        <Choice name="quality" label="Qualidade" value={s.quality} onChange={(v) => { saveQuality(v); app.set({ quality: v }); }}
          options={QUALITIES.map((v) => ({ value: v as number, label: `${v}%` }))} />
        <Choice name="maxMb" label="Tamanho máximo por arquivo" value={o.maxMb} onChange={(v) => set({ maxMb: v })}
          options={SIZE_CAPS.map((v) => ({ value: v as number, label: v === 0 ? "Sem limite" : fmtMB(v) }))} />
        <Choice name="rajadas" label="Rajadas" value={mode} onChange={(v) => set({ mode: v })}
          options={[
            { value: "todas", label: "Todas as fotos" },
            { value: "melhores", label: "Só as melhores", disabled: !analysisReady || !!s.selecao },
            { value: "separar", label: "Separar em Melhores e Outras", disabled: !analysisReady || !!s.selecao },
          ] as const} />
        {mode !== "todas" && (
          <Choice name="keep" label="Até quantas por rajada" value={s.keep} onChange={(v) => app.set({ keep: v })}
            options={[1, 2, 3].map((k) => ({ value: k, label: String(k) }))} />
        )}
        {s.selecao && <p class="hint">Com a Seleção Inteligente confirmada, saem as fotos aprovadas.</p>}
        {!analysisReady && !s.selecao && <p class="hint">As opções de rajadas ficam disponíveis quando a análise das rajadas terminar.</p>}
        <fieldset class="choice" ref={lightRef} id="luz">
          <legend>Luz das fotos</legend>
          <div class="seg" role="radiogroup" aria-label="Luz das fotos">
            {([["off", "Como estão"], ["cena", "Igualar por cena"], ["referencia", "Igualar a uma foto"]] as const).map(([v, label]) => (
              <button role="radio" aria-checked={o.light === v} class={o.light === v ? "on" : ""} data-name="luz" data-value={v}
                onClick={() => (v === "referencia" && !o.reference ? void pickReference() : set({ light: v }))}>{label}</button>
            ))}
          </div>
          {o.light === "referencia" && (
            <div class="row"><span class="path">{o.reference ?? "Nenhuma foto de referência"}</span>
              <button class="ghost small" onClick={() => void pickReference()}>Escolher a foto…</button></div>
          )}
          <Refusal text={refErr} />
        </fieldset>
        <label class="field">Nome dos arquivos
          <input type="text" id="nome" value={o.nome} placeholder="Como na câmera" maxLength={80}
            onInput={(e) => set({ nome: (e.currentTarget as HTMLInputElement).value })} />
        </label>
        <Switch label="Endireitar o horizonte" checked={o.horizonte} onChange={(v) => set({ horizonte: v })} id="horizonte" />
      </div>
      <Refusal text={s.exportRefusal} id="exportar-recusa" />
      <footer class="screen-foot">
        <span />
        <button class="primary" id="exportar" disabled={!s.dest || starting || s.exporting} onClick={() => void start()}>
          {starting ? "Começando…" : "Exportar as fotos"}
        </button>
      </footer>
    </section>
  );
}
