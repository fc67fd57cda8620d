import { useState } from "preact/hooks";
import { app, thumbs } from "../state";
import { Lupa } from "./Selecao";
import { useStore } from "../lib/store";
import { chooseImportFolder, analyze } from "../actions";
import { Bar, Refusal, ThumbImg, VirtualGrid } from "../components/common";
import { countWord, fmtInt, fmtPhotos, plural } from "../lib/format";
import { emptyFolderText } from "../lib/logic";

export function Importar(props: { go: (s: "selecao" | "escolher") => void }) {
  const s = useStore(app);
  const info = s.info;
  const c = s.corrida;
  const [loupe, setLoupe] = useState<number | null>(null);
  return (
    <section class="screen importar" aria-labelledby="t-importar">
      <header class="screen-head">
        <div>
          <h1 id="t-importar">Importar</h1>
          <p class="muted">Escolha a pasta do cartão ou do trabalho. As fotos não são alteradas.</p>
        </div>
        <div class="actions">
          <button class="primary" id="escolher-pasta" onClick={() => void chooseImportFolder()} disabled={s.exporting}>
            {s.source ? "Escolher outra pasta…" : "Escolher pasta…"}
          </button>
        </div>
      </header>
      {s.source && <p class="path" title={s.source}>{s.source}</p>}
      <Refusal text={s.folderRefusal} id="import-recusa" />
      {info && info.total === 0 && <p class="empty" id="pasta-vazia">{emptyFolderText(info)}</p>}
      {info && info.total > 0 && (
        <div class="facts" id="contagem">
          <div class="fact big"><strong>{fmtInt(info.total)}</strong><span>{countWord(info.total, "foto", "fotos")}</span></div>
          <div class="fact"><strong>{fmtInt(info.jpeg)}</strong><span>JPEG</span></div>
          <div class="fact"><strong>{fmtInt(info.raw)}</strong><span>raw</span></div>
          {info.pares > 0 && <div class="fact" title="Arquivos raw com um JPEG de mesmo nome ao lado: fica só o JPEG."><strong>{fmtInt(info.pares)}</strong><span>raw com JPEG ao lado (ignorados)</span></div>}
          {(info.raw_fora ?? 0) > 0 && <div class="fact"><strong>{fmtInt(info.raw_fora ?? 0)}</strong><span>raw fora (leitura de raw desligada)</span></div>}
        </div>
      )}
      {info && info.total > 0 && (
        <div class="corrida-status" id="corrida-status">
          {c && !c.ready && !c.error && (
            <>
              <span>Analisando as rajadas: {fmtInt(c.done)} de {fmtPhotos(c.total)}</span>
              <Bar value={c.total > 0 ? c.done / c.total : null} label="Análise das rajadas" />
            </>
          )}
          {c && c.ready && !c.error && (
            <span>{plural(c.bursts, "rajada", "rajadas")} ({plural(c.multi, "com várias fotos", "com várias fotos")}){c.no_time > 0 ? ` · ${fmtPhotos(c.no_time)} sem horário` : ""}</span>
          )}
          {c?.error && <Refusal text={c.error} />}
          {s.corridaRefusal && (
            <div class="row"><Refusal text={s.corridaRefusal} />
              <button class="ghost" onClick={() => void analyze()}>Tentar de novo</button></div>
          )}
        </div>
      )}
      {info && info.total > 0 && (
        <>
          <div class="grid-wrap">
            <VirtualGrid count={info.total} cellW={150} cellH={120} label="Fotos da pasta"
              onRange={(idxs) => !s.exporting && thumbs.want(idxs)}
              render={(i) => (
                <button class="tile tile-btn" onClick={() => setLoupe(i)} aria-label="Abrir na Lupa" title="Abrir na Lupa"><ThumbImg idx={i} /></button>
              )} />
          </div>
          {loupe !== null && s.source && (
            <Lupa source={s.source} gen={info.gen} idx={loupe} onClose={() => setLoupe(null)}
              where={`${fmtInt(loupe + 1)} de ${fmtInt(info.total)}`}
              onMove={(d) => { const k = loupe + d; if (k >= 0 && k < info.total) setLoupe(k); }} />
          )}
          <footer class="screen-foot">
            <button onClick={() => props.go("selecao")} id="ir-selecao">Seleção Inteligente</button>
            <button class="primary" onClick={() => props.go("escolher")} id="ir-escolher">Continuar sem seleção</button>
          </footer>
        </>
      )}
      {!s.source && (
        <div class="hero">
          <p>Comece escolhendo a pasta com as fotos do evento.</p>
        </div>
      )}
    </section>
  );
}
