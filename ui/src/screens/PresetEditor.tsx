import { useEffect, useRef, useState } from "preact/hooks";
import { attempt } from "../lib/bridge";
import { onRefusal } from "../actions";
import { Dialog, Refusal } from "../components/common";
import { EDITOR_GROUPS, adjustOf, groupControls, movePoint, reportFieldText, type Control, type Curve } from "../lib/logic";
import type { PresetEntry } from "./Tratar";

export interface EditorRecord {
  id: string;
  name: string;
  hdr: boolean;
  controls: Control[];
  curves: Curve[];
  preset_vireo: boolean;
}
interface ReportItem { campo: string; valor: string; grupo: string; nota: string }
interface Report { aplicados: ReportItem[]; neutros: ReportItem[]; ignorados: ReportItem[]; avisos: string[]; texto: string; preset_vireo: boolean }

export function PresetEditor(props: {
  rec: EditorRecord;
  source: string;
  index: number | null;
  onSaved: (list: PresetEntry[]) => void;
  onLeave: () => void;
}) {
  const rec = props.rec;
  const [values, setValues] = useState<Record<string, number>>(() => Object.fromEntries(rec.controls.map((c) => [c.key, c.value])));
  const [curves, setCurves] = useState<Record<string, [number, number][]>>(() => Object.fromEntries(rec.curves.map((c) => [c.channel, c.points])));
  const [name, setName] = useState(rec.name.slice(0, 40));
  const [sample, setSample] = useState<{ source: string; index: number | null }>({ source: props.source, index: props.index });
  const [img, setImg] = useState<{ original: string; image: string; file: string; preset_vireo: boolean } | null>(null);
  const [previewErr, setPreviewErr] = useState<string | null>(null);
  const [report, setReport] = useState<Report | null>(null);
  const [reportErr, setReportErr] = useState<string | null>(null);
  const [saveErr, setSaveErr] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const inFlight = useRef(false);
  const dirty = useRef(false);
  const adjust = adjustOf(rec.controls, values, rec.curves, curves);
  const labels = Object.fromEntries(rec.controls.map((c) => [c.key, c.label]));
  const idArg = rec.id ? { id: rec.id } : {};

  // One sample render at a time; an edit made meanwhile sends again when the answer arrives,
  // and the older answer is not shown.
  const render = async () => {
    if (inFlight.current) {
      dirty.current = true;
      return;
    }
    inFlight.current = true;
    dirty.current = false;
    const r = await attempt<{ file: string; original: string; image: string; w: number; h: number; preset_vireo: boolean }>("preset_preview", {
      ...idArg, adjust: adjustRef.current, source: sample.source, ...(sample.index !== null ? { index: sample.index } : {}),
    });
    inFlight.current = false;
    if (dirty.current) return void render();
    if (r.ok) { setImg(r.value); setPreviewErr(null); } else setPreviewErr(onRefusal(r.refusal));
  };
  const adjustRef = useRef(adjust);
  adjustRef.current = adjust;
  const key = JSON.stringify(adjust);
  useEffect(() => {
    const t = setTimeout(() => void render(), 150);
    return () => clearTimeout(t);
  }, [key, sample.source, sample.index]);
  useEffect(() => {
    const t = setTimeout(async () => {
      const r = await attempt<Report>("preset_report", { ...idArg, adjust });
      if (r.ok) { setReport(r.value); setReportErr(null); } else { setReport(null); setReportErr(r.refusal); }
    }, 300);
    return () => clearTimeout(t);
  }, [key]);

  const otherSample = async () => {
    const r = await attempt<string | null>("pick_folder", { title: "Escolha uma pasta com fotos de exemplo", start: sample.source });
    if (r.ok && r.value) setSample({ source: r.value, index: null });
  };
  const save = async () => {
    setSaving(true);
    const r = await attempt<PresetEntry[]>("preset_save", { ...idArg, name: name.trim().slice(0, 40), adjust });
    setSaving(false);
    if (r.ok) props.onSaved(r.value);
    else setSaveErr(r.refusal);
  };

  return (
    <Dialog title="Ajuste seu preset" onClose={props.onLeave} wide id="editor">
      <div class="editor">
        <div class="editor-controls">
          <label class="field">Nome<input type="text" maxLength={40} value={name} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} /></label>
          {rec.hdr && <span class="tag">HDR</span>}
          {groupControls(rec.controls).map((g) => (
            <details open={g.group === "luz"}>
              <summary>{EDITOR_GROUPS[g.group] ?? g.group}</summary>
              {g.controls.map((c) => (
                <div class={`slider ${c.active ? "active" : ""}`}>
                  <label for={`c-${c.key}`}>{c.label}</label>
                  <input id={`c-${c.key}`} type="range" min={c.min} max={c.max} step={c.step} value={values[c.key]}
                    onInput={(e) => { const v = Number((e.currentTarget as HTMLInputElement).value); setValues((o) => ({ ...o, [c.key]: v })); }}
                    onDblClick={() => setValues((o) => ({ ...o, [c.key]: c.default }))} />
                  <output>{formatValue(values[c.key], c.step)}</output>
                  {c.fiel_only && <p class="hint">Só o modo Fiel aplica este controle.</p>}
                </div>
              ))}
            </details>
          ))}
          {rec.curves.length > 0 && (
            <details>
              <summary>Curvas</summary>
              {rec.curves.map((c) => (
                <CurveEdit label={c.label} points={curves[c.channel]} onChange={(p) => setCurves((o) => ({ ...o, [c.channel]: p }))} />
              ))}
            </details>
          )}
        </div>
        <div class="editor-preview">
          <Refusal text={previewErr} />
          {img ? (
            <div class="compare lado">
              <figure><img src={img.original} alt="Antes" /><figcaption>Antes</figcaption></figure>
              <figure><img src={img.image} alt="Depois" /><figcaption>Depois · {img.file}</figcaption></figure>
            </div>
          ) : !previewErr && <div class="wait big" />}
          <button class="ghost small" onClick={() => void otherSample()}>Usar fotos de outra pasta…</button>
          <h3>O que o seu preset faz</h3>
          {reportErr ? <Refusal text={reportErr} /> : report && (
            <div class="report">
              {report.avisos.map((a) => <p class="hint">{a}</p>)}
              <ReportList title="Aplicados" items={report.aplicados} labels={labels} />
              <ReportList title="Lidos como neutros" items={report.neutros} labels={labels} />
              <ReportList title="Ignorados" items={report.ignorados} labels={labels} />
            </div>
          )}
        </div>
      </div>
      <Refusal text={saveErr} />
      <div class="dialog-foot">
        <button onClick={props.onLeave}>Cancelar</button>
        <button class="primary" disabled={saving || name.trim() === ""} onClick={() => void save()}>Salvar preset</button>
      </div>
    </Dialog>
  );
}

function formatValue(v: number, step: number): string {
  const decimals = step >= 1 ? 0 : Math.min(3, Math.ceil(-Math.log10(step)));
  return v.toLocaleString("pt-BR", { minimumFractionDigits: decimals, maximumFractionDigits: decimals });
}

function ReportList(props: { title: string; items: ReportItem[]; labels: Record<string, string> }) {
  if (props.items.length === 0) return null;
  return (
    <details>
      <summary>{props.title} ({props.items.length})</summary>
      <ul>{props.items.map((i) => {
        const f = reportFieldText(i, props.labels);
        return <li title={i.campo}><strong>{f.label}</strong> {f.value} <span class="muted">{i.grupo}{i.nota ? ` · ${i.nota}` : ""}</span></li>;
      })}</ul>
    </details>
  );
}

// A point curve on 0..255: drag a point; x stays between its neighbours.
function CurveEdit(props: { label: string; points: [number, number][]; onChange: (p: [number, number][]) => void }) {
  const svg = useRef<SVGSVGElement>(null);
  const drag = useRef<number | null>(null);
  const S = 160;
  const toPoint = (e: PointerEvent): [number, number] => {
    const r = svg.current!.getBoundingClientRect();
    return [((e.clientX - r.left) / r.width) * 255, (1 - (e.clientY - r.top) / r.height) * 255];
  };
  const path = props.points.map((p, i) => `${i ? "L" : "M"}${(p[0] / 255) * S},${S - (p[1] / 255) * S}`).join(" ");
  return (
    <div class="curve">
      <span>{props.label}</span>
      <svg ref={svg} viewBox={`0 0 ${S} ${S}`} width={S} height={S}
        onPointerMove={(e) => { if (drag.current !== null) { const [x, y] = toPoint(e); props.onChange(movePoint(props.points, drag.current, x, y)); } }}
        onPointerUp={() => (drag.current = null)} onPointerLeave={() => (drag.current = null)}>
        <rect width={S} height={S} class="curve-bg" />
        <path d={`M0,${S} L${S},0`} class="curve-diag" />
        <path d={path} class="curve-line" />
        {props.points.map((p, i) => (
          <circle cx={(p[0] / 255) * S} cy={S - (p[1] / 255) * S} r={5} class="curve-pt" onPointerDown={(e) => { drag.current = i; (e.currentTarget as Element).setPointerCapture?.(e.pointerId); }} />
        ))}
      </svg>
    </div>
  );
}
