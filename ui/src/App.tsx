import { app, type Screen } from "./state";
import { useStore } from "./lib/store";
import { STEPS, type StepId } from "./lib/logic";
import { Logo } from "./components/common";
import { Account, CloseConfirm, Notices, ReportWindow, UpdateBar } from "./components/Overlays";
import { Importar } from "./screens/Importar";
import { Selecao } from "./screens/Selecao";
import { Escolher } from "./screens/Escolher";
import { Tratar } from "./screens/Tratar";
import { Exportar } from "./screens/Exportar";
import { Lote, Resultado } from "./screens/Lote";
import { skipSelection } from "./actions";

export const go = (screen: Screen) => app.set({ screen });

export function App() {
  const s = useStore(app);
  const ready = !!s.info && s.info.total > 0;
  const batch = s.screen === "lote";
  const reachable = (id: StepId) => !batch && !s.exporting && (id === "importar" || ready);
  return (
    <div class="shell">
      <header class="top">
        <div class="brand"><Logo /><span>Dravik</span></div>
        <nav aria-label="Passos">
          <ol class="steps">
            {STEPS.map((st, k) => (
              <li>
                <button class={`step ${s.screen === st.id ? "on" : ""}`} aria-current={s.screen === st.id ? "step" : undefined}
                  disabled={!reachable(st.id)} onClick={() => go(st.id)} data-step={st.id}>
                  <span class="num">{k + 1}</span>{st.label}
                </button>
              </li>
            ))}
          </ol>
        </nav>
        <button class="ghost account-btn" onClick={() => app.set({ account: true })} id="abrir-conta">Sua conta</button>
      </header>
      <UpdateBar />
      <Notices />
      <main>
        {s.screen === "importar" && <Importar go={go} />}
        {s.screen === "selecao" && <Selecao done={() => go("escolher")} skip={() => { skipSelection(); go("escolher"); }} />}
        {s.screen === "escolher" && <Escolher next={() => go("tratar")} />}
        {s.screen === "tratar" && <Tratar next={() => go("exportar")} />}
        {s.screen === "exportar" && <Exportar />}
        {s.screen === "lote" && <Lote />}
        {s.screen === "resultado" && <Resultado again={() => go("exportar")} />}
      </main>
      <Account />
      <ReportWindow />
      <CloseConfirm />
    </div>
  );
}
