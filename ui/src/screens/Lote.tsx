import { app } from "../state";
import { useStore } from "../lib/store";
import { attempt } from "../lib/bridge";
import { cancelBatch } from "../actions";
import { useState } from "preact/hooks";
import { Bar, Refusal } from "../components/common";
import { failedWithReasons, offersFolder } from "../lib/logic";
import { countWord, fmtBytes, fmtDuration, fmtInt, fmtPhotos, fmtSpeed } from "../lib/format";

export function Lote() {
  const s = useStore(app);
  const p = s.progress;
  const measuring = !!p && p.measure_total > 0;
  const fly = (p?.fly ?? []).filter((f): f is string => typeof f === "string");
  return (
    <section class="screen lote" aria-labelledby="t-lote" aria-live="polite">
      <h1 id="t-lote">Exportando</h1>
      {!p && <p class="muted">Começando…</p>}
      {p && measuring && (
        <div id="medindo">
          <h2>Medindo a luz</h2>
          <p>{fmtInt(p.measured)} de {fmtPhotos(p.measure_total)}</p>
          <Bar value={p.measure_total > 0 ? p.measured / p.measure_total : null} label="Medindo a luz" />
        </div>
      )}
      {p && !measuring && (
        <div id="andamento">
          <p class="big-count"><strong>{fmtInt(p.exported)}</strong> de {fmtPhotos(p.total)} {countWord(p.total, "pronta", "prontas")}</p>
          <Bar value={p.total > 0 ? p.exported / p.total : null} label="Exportação" />
          <div class="facts small">
            <div class="fact"><strong>{fmtInt(p.imported)}</strong><span>{countWord(p.imported, "lida", "lidas")}</span></div>
            <div class="fact"><strong>{fmtInt(p.treated)}</strong><span>{countWord(p.treated, "tratada", "tratadas")}</span></div>
            <div class="fact"><strong>{fmtInt(p.exported)}</strong><span>{countWord(p.exported, "exportada", "exportadas")}</span></div>
            {p.failed > 0 && <div class="fact bad"><strong>{fmtInt(p.failed)}</strong><span>com falha</span></div>}
            <div class="fact"><strong>{fmtSpeed(p.speed)}</strong><span>velocidade</span></div>
            <div class="fact"><strong>{fmtDuration(p.eta_s)}</strong><span>faltam</span></div>
          </div>
          {fly.length > 0 && <p class="muted fly">Agora: {fly.slice(0, 6).join(", ")}</p>}
          {p.power_tip && <p class="note">{p.power_tip}</p>}
        </div>
      )}
      <footer class="screen-foot">
        <span />
        <button id="cancelar-lote" onClick={() => void cancelBatch()}>Cancelar a exportação</button>
      </footer>
    </section>
  );
}

export function Resultado(props: { again: () => void }) {
  const s = useStore(app);
  const d = s.done;
  const [openRefusal, setOpenRefusal] = useState<string | null>(null);
  if (!d) return null;
  const openFolder = async () => {
    const r = await attempt<null>("reveal_folder", { path: d.out_dir });
    setOpenRefusal(r.ok ? null : r.refusal);
  };
  return (
    <section class="screen resultado" aria-labelledby="t-resultado">
      <h1 id="t-resultado">{d.stopped ? "Exportação interrompida" : d.cancelled ? "Exportação cancelada" : "Exportação concluída"}</h1>
      <p class="big-count" id="resultado-contagem"><strong>{fmtInt(d.exported)}</strong> de {fmtPhotos(d.total)} {countWord(d.total, "exportada", "exportadas")}</p>
      <div class="facts small">
        <div class="fact"><strong>{fmtDuration(d.elapsed_s)}</strong><span>tempo total</span></div>
        <div class="fact"><strong>{fmtSpeed(d.avg_speed)}</strong><span>média</span></div>
        {d.largest !== null && <div class="fact"><strong>{fmtBytes(d.largest)}</strong><span>maior arquivo</span></div>}
      </div>
      {d.stopped && <p class="note bad" id="resultado-parou">{d.stopped}</p>}
      {d.safe_level > 0 && <p class="note">A exportação terminou no modo seguro: o Dravik usou menos recursos do computador para não travar. Você pode desligar o modo seguro em Sua conta.</p>}
      {d.failed.length > 0 && (
        <div class="failed" id="falhas">
          <h2>{d.failed.length === 1 ? "1 foto não foi exportada" : `${fmtInt(d.failed.length)} fotos não foram exportadas`}</h2>
          <ul>{failedWithReasons(d).map(([f, why]) => <li><strong>{f}</strong>{why ? ` — ${why}` : ""}</li>)}</ul>
        </div>
      )}
      <Refusal text={openRefusal} id="abrir-pasta-recusa" />
      <footer class="screen-foot">
        <button onClick={props.again}>Exportar de novo</button>
        {offersFolder(d) && <button class="primary" id="abrir-pasta" onClick={() => void openFolder()}>Abrir a pasta</button>}
      </footer>
    </section>
  );
}
