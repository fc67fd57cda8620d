// Everything that sits above the steps: notices, the account panel, the report window, the
// update bar and the close confirmation.

import { useEffect, useState } from "preact/hooks";
import { app, dismiss } from "../state";
import { useStore } from "../lib/store";
import { attempt } from "../lib/bridge";
import { checkUpdate, closeReport, hideUpdate, installUpdate, leaveNow, newReport, safeOff } from "../actions";
import { downloadingText, firstNotesLine, installingText, sentText, updateBarText, updateFailedText } from "../lib/logic";
import { Bar, Dialog, Refusal } from "./common";

// The maker's download page, set when the program is built (empty: the button is not offered); its
// address must start with one of the program's allowed site prefixes.
export const DOWNLOAD_PAGE: string = __DRAVIK_DOWNLOAD_PAGE__;

export function Notices() {
  const s = useStore(app);
  return (
    <div class="notices" aria-live="polite" id="avisos">
      {s.previousCrash && (
        <div class="notice warn" id="aviso-queda">
          <span>Da última vez o Dravik fechou sem querer durante esta etapa: {s.previousCrash}. Um relatório foi preparado para a equipe.</span>
          <button class="ghost small" onClick={() => app.set({ previousCrash: null })}>Entendi</button>
        </div>
      )}
      {s.safe && s.safe.level > 0 && (
        <div class="notice warn" id="aviso-seguro">
          <span>Modo seguro ligado (nível {s.safe.level}){s.safe.reason ? `: ${s.safe.reason}` : "."}</span>
          <button class="ghost small" onClick={() => app.set({ account: true })}>Sua conta</button>
        </div>
      )}
      {s.notices.map((n) => (
        <div class={`notice ${n.kind}`} key={n.id}>
          <span>{n.text}</span>
          <button class="ghost small" aria-label="Fechar aviso" onClick={() => dismiss(n.id)}>✕</button>
        </div>
      ))}
    </div>
  );
}

export function UpdateBar() {
  const s = useStore(app);
  const u = s.update;
  if (s.screen === "lote") return null;
  const v = u.info?.version ?? "";
  if (u.phase === "available" && u.info && u.hidden !== v) {
    const notes = firstNotesLine(u.info.notes);
    return (
      <div class="updatebar" id="barra-atualizacao" role="status">
        <span>{updateBarText(u.info)}{notes ? ` ${notes}` : ""}</span>
        <button class="primary small" onClick={() => void installUpdate()}>Atualizar agora</button>
        <button class="ghost small" onClick={hideUpdate}>Depois</button>
      </div>
    );
  }
  if (u.phase === "waiting") return <div class="updatebar" role="status"><span>{u.message}</span></div>;
  if (u.phase === "downloading") {
    return (
      <div class="updatebar" role="status" id="barra-atualizacao">
        <span>{downloadingText(v, u.done, u.total)}</span>
        <Bar value={u.total ? Math.min(1, (u.done ?? 0) / u.total) : null} />
      </div>
    );
  }
  if (u.phase === "installing") {
    return <div class="updatebar" role="status" id="barra-atualizacao"><span>{installingText(v)}</span><Bar value={1} /></div>;
  }
  if (u.phase === "error") {
    return (
      <div class="updatebar error" role="alert" id="barra-atualizacao">
        <span>{updateFailedText(u.error ?? "")}</span>
        <button class="small" onClick={() => void installUpdate()}>Tentar de novo</button>
        {DOWNLOAD_PAGE && (
          <button class="ghost small" onClick={() => void attempt("open_site", { url: DOWNLOAD_PAGE })}>Baixar do site</button>
        )}
        <button class="ghost small" aria-label="Fechar" onClick={() => app.set((x) => ({ update: { ...x.update, phase: "idle" } }))}>✕</button>
      </div>
    );
  }
  if (u.message && s.account === false) {
    return (
      <div class="updatebar" role="status" id="barra-atualizacao">
        <span>{u.message}</span>
        <button class="ghost small" onClick={() => app.set((x) => ({ update: { ...x.update, message: null } }))}>✕</button>
      </div>
    );
  }
  return null;
}

// What "Sua conta" holds: there is no sign-in, only this computer's settings and support.
export const ACCOUNT_TEXT =
  "Aqui ficam o modo seguro, o registro e os relatórios para o suporte da Orvane e a versão do Dravik. Não é preciso entrar com usuário e senha: nada sai deste computador sem você pedir.";

export function Account() {
  const s = useStore(app);
  const [err, setErr] = useState<string | null>(null);
  if (!s.account) return null;
  return (
    <Dialog title="Sua conta" onClose={() => app.set({ account: false })} id="conta">
      <p class="muted" id="conta-o-que">{ACCOUNT_TEXT}</p>
      <section>
        <h3>Modo seguro</h3>
        {s.safe && s.safe.level > 0 ? (
          <>
            <p>O modo seguro está ligado (nível {s.safe.level}). O Dravik usa menos recursos para não travar.</p>
            {s.safe.reason && <p class="muted">{s.safe.reason}</p>}
            {s.safe.bad.length > 0 && <p class="muted">Modos de placa de vídeo desligados: {s.safe.bad.join(", ")}</p>}
            <button id="desligar-seguro" disabled={s.exporting} onClick={async () => setErr(await safeOff())}>Desligar o modo seguro</button>
          </>
        ) : <p class="muted">O modo seguro está desligado.</p>}
      </section>
      <section>
        <h3>Suporte</h3>
        <div class="row">
          <button onClick={async () => { const r = await attempt<null>("reveal_log"); setErr(r.ok ? null : r.refusal); }}>Registro para o suporte</button>
          <button id="novo-relatorio" onClick={async () => { const e = await newReport(); setErr(e); if (!e) app.set({ account: false }); }}>Criar um relatório para a equipe</button>
        </div>
      </section>
      <section>
        <h3>Versão</h3>
        <p>Dravik {s.version}</p>
        <button disabled={s.update.phase !== "idle" && s.update.phase !== "available" && s.update.phase !== "error"}
          onClick={() => void checkUpdate(true)}>Procurar atualização</button>
        {s.update.phase === "checking" && <p class="muted">Procurando…</p>}
        {s.update.message && <p id="conta-atualizacao">{s.update.message}</p>}
      </section>
      <Refusal text={err} />
      <div class="dialog-foot"><button class="primary" onClick={() => app.set({ account: false })}>Fechar</button></div>
    </Dialog>
  );
}

export function ReportWindow() {
  const s = useStore(app);
  const r = s.report;
  const [email, setEmail] = useState(false);
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState<string | null>(null);
  const [text, setText] = useState<string | null>(null);
  const [result, setResult] = useState<{ text: string; updateNow: boolean } | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  useEffect(() => {
    setEmail(false); setBusy(false); setErr(null); setText(null); setResult(null); setSaved(null);
  }, [r?.id]);
  if (!r) return null;
  const run = async <T,>(cmd: string, then: (v: T) => void) => {
    setBusy(true);
    setErr(null);
    const a = await attempt<T>(cmd, { id: r.id, includeEmail: email });
    setBusy(false);
    if (a.ok) then(a.value);
    else setErr(a.refusal);
  };
  return (
    <Dialog title="Relatório para a equipe da Orvane" onClose={busy ? undefined : closeReport} id="relatorio">
      <p id="relatorio-resumo">{r.summary}</p>
      {result ? (
        <>
          <p class="ok" id="relatorio-enviado">{result.text}</p>
          <div class="dialog-foot">
            {result.updateNow && <button class="primary" onClick={() => { closeReport(); void checkUpdate(true); }}>Atualizar agora</button>}
            <button onClick={closeReport}>Fechar</button>
          </div>
        </>
      ) : (
        <>
          <label class="inline"><input type="checkbox" checked={email} disabled={busy} id="incluir-email"
            onChange={(e) => setEmail((e.currentTarget as HTMLInputElement).checked)} /> Incluir o e-mail da minha conta para a equipe responder</label>
          {text !== null && <pre class="report-text" id="relatorio-texto">{text}</pre>}
          {saved && <p class="muted">Salvo em {saved}</p>}
          <Refusal text={err} id="relatorio-recusa" />
          <div class="dialog-foot">
            <button disabled={busy} onClick={() => void run<string>("suporte_previa", setText)}>Ver o texto</button>
            <button disabled={busy} onClick={() => void run<string>("suporte_salvar", setSaved)}>Salvar em arquivo</button>
            <button disabled={busy} onClick={() => void run<null>("suporte_descartar", closeReport)}>Descartar</button>
            <button disabled={busy} onClick={closeReport}>Agora não</button>
            <button class="primary" disabled={busy} id="enviar-relatorio"
              onClick={() => void run<{ status: string; fixed_in: string | null; duplicate: boolean; has_email: boolean }>("suporte_enviar", (v) => setResult(sentText(v)))}>
              {busy ? "Enviando…" : "Enviar relatório"}
            </button>
          </div>
        </>
      )}
    </Dialog>
  );
}

export function CloseConfirm() {
  const s = useStore(app);
  if (!s.closeAsk) return null;
  return (
    <Dialog title="A exportação ainda não terminou" onClose={() => app.set({ closeAsk: false })} id="fechar">
      <p>Se sair agora, as fotos que faltam não serão exportadas. As que já estão prontas ficam na pasta de destino.</p>
      <div class="dialog-foot">
        <button class="primary" onClick={() => app.set({ closeAsk: false })} id="continuar-exportando">Continuar exportando</button>
        <button class="danger" onClick={() => void leaveNow()} id="sair-mesmo">Sair mesmo assim</button>
      </div>
    </Dialog>
  );
}
