// The page's end-to-end self tests. The native driver calls one of them with the import and
// export folders (already handed to the page), the version text for the update tests and an
// empty fourth text; each drives the screens as a person would, checks what the screen shows
// and what the native side reports about the files, and ends with `selftest_report`.

import { app } from "./state";
import { attempt, commandsInFlight, invoke } from "./lib/bridge";
import { openFolder, refreshSafe, reports } from "./actions";
import { thumbs } from "./state";
import { countWord, fmtInt, fmtPhotos } from "./lib/format";
import { exportChoices } from "./screens/Exportar";

type Details = Record<string, unknown>;
interface Ctx {
  name: string;
  shots: number;
  src: string;
  dest: string;
  version: string;
  errors: string[];
  details: Details;
}
type Test = (c: Ctx) => Promise<void>;

const BUDGET_MS = 120_000;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function waitFor<T>(what: string, probe: () => T | null | undefined | false, ms = 30_000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const v = probe();
    if (v) return v;
    if (Date.now() > end) throw `a tela não mostrou ${what} em ${Math.round(ms / 1000)} s`;
    await sleep(100);
  }
}

const $ = (sel: string) => document.querySelector<HTMLElement>(sel);
const text = (sel: string) => $(sel)?.textContent ?? "";
function click(sel: string): void {
  const el = $(sel);
  if (!el) throw `não achei ${sel} na tela`;
  if ((el as HTMLButtonElement).disabled) throw `${sel} está desativado`;
  el.click();
}
const clickByText = (sel: string, label: string) => {
  const el = Array.from(document.querySelectorAll<HTMLElement>(sel)).find((e) => e.textContent?.trim() === label);
  if (!el) throw `não achei o botão "${label}"`;
  if ((el as HTMLButtonElement).disabled) throw `o botão "${label}" está desativado`;
  el.click();
};
const check = (c: Ctx, ok: boolean, error: string) => {
  if (!ok) c.errors.push(error);
};

// Waits until no command has been waiting for its answer for a moment (at most `ms`), so the
// report, which ends the program, does not cut an answer and the request it would start.
async function settle(ms = 15_000): Promise<void> {
  const end = Date.now() + ms;
  let quietSince = Date.now();
  while (Date.now() < end) {
    if (commandsInFlight() > 0) quietSince = Date.now();
    else if (Date.now() - quietSince >= 400) return;
    await sleep(50);
  }
}

// A moment worth a look: a phase note names it, and the screen stays still for a moment so the
// screenshot script can take its picture.
async function shot(c: Ctx, what: string): Promise<void> {
  // The pictures on screen decoded first (for a few seconds at most), so the picture shows them.
  const pictures = Array.from(document.images).map((i) => i.decode().catch(() => undefined));
  await Promise.race([Promise.all(pictures), sleep(5000)]);
  // The harness takes the picture as soon as it reads the note: the screen is drawn before.
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  await sleep(250);
  c.shots += 1;
  await attempt("selftest_note", { json: JSON.stringify({ fase: 0, teste: c.name, passo: what, n: c.shots }) });
  await sleep(400);
}

async function step(id: string): Promise<void> {
  await waitFor(`o passo ${id}`, () => $(`[data-step=${id}]:not([disabled])`));
  click(`[data-step=${id}]`);
  await sleep(50);
}

// Opens the import folder through the same path as a folder chosen in the dialog.
async function importFolder(c: Ctx): Promise<number> {
  const n = await invoke<number>("count_photos", { source: c.src });
  c.details.count_photos = n;
  if (!(await openFolder(c.src))) throw app.get().folderRefusal ?? "a pasta não abriu";
  const info = app.get().info!;
  c.details.folder = info;
  if (n === 0) throw "a pasta de teste não tem fotos";
  await waitFor("a contagem de fotos", () => text("#contagem").includes(fmtInt(info.total)));
  check(c, info.total === n, `folder_info deu ${info.total} fotos e count_photos ${n}`);
  return n;
}

async function burstsReady(c: Ctx): Promise<void> {
  await waitFor("o fim da análise das rajadas", () => {
    const s = app.get();
    return s.corrida?.ready || s.corrida?.error || s.corridaRefusal;
  }, 90_000);
  const s = app.get();
  if (s.corridaRefusal) throw s.corridaRefusal;
  if (s.corrida?.error) throw s.corrida.error;
  c.details.corrida = s.corrida;
}

// `failing`: the photos that cannot leave, each listed on the result screen with its reason.
async function exportWith(c: Ctx, set: () => Promise<void> | void, expectDone = true, failing: string[] = []): Promise<void> {
  await step("exportar");
  app.set({ dest: c.dest });
  await set();
  await sleep(100);
  await shot(c, "exportar");
  const before = await invoke<number>("count_photos", { source: c.dest });
  click("#exportar");
  await waitFor("o começo da exportação ou uma recusa", () => app.get().screen === "lote" || app.get().exportRefusal, 30_000);
  if (app.get().exportRefusal) throw app.get().exportRefusal!;
  if (!expectDone) return;
  await waitFor("o andamento", () => app.get().progress || app.get().screen !== "lote", 60_000);
  if (app.get().screen === "lote") await shot(c, "lote");
  await waitFor("o resultado da exportação", () => app.get().screen === "resultado" || app.get().failed, 100_000);
  const s = app.get();
  if (s.failed) throw s.failed;
  const d = s.done!;
  c.details.done = d;
  await shot(c, "resultado");
  check(c, text("#resultado-contagem").includes(fmtInt(d.exported)), "a tela não mostra quantas fotos saíram");
  check(c, JSON.stringify(d.failed) === JSON.stringify(failing), `fotos com falha: ${d.failed.join(", ")}`);
  for (const name of failing) {
    const item = Array.from(document.querySelectorAll("#falhas li")).find((li) => li.textContent?.startsWith(`${name} — `));
    check(c, !!item && (item.textContent ?? "").length > name.length + 3, `o resultado não diz por que ${name} não saiu`);
  }
  const after = await invoke<number>("count_photos", { source: c.dest });
  c.details.dest_photos = { before, after };
  check(c, after >= d.exported || d.out_dir !== c.dest, `a pasta de destino tem ${after} fotos, esperava ao menos ${d.exported}`);
}

// ---------------------------------------------------------------------------------------------

const tests: Record<string, Test> = {
  // Import: the counts of the folder and the grid of photos.
  __selftest: async (c) => {
    await importFolder(c);
    await waitFor("a grade de fotos", () => document.querySelectorAll(".importar .vcell").length > 0);
    c.details.cells = document.querySelectorAll(".importar .vcell").length;
    await shot(c, "importar");
    check(c, !$("#import-recusa"), `recusa na importação: ${text("#import-recusa")}`);
  },
  // Thumbnails: the ones in view arrive, two requests at a time, the cache stays within 600.
  __selftest2: async (c) => {
    const n = await importFolder(c);
    let maxBusy = 0;
    const stop = thumbs.subscribe(() => (maxBusy = Math.max(maxBusy, thumbs.busy)));
    const probe = setInterval(() => (maxBusy = Math.max(maxBusy, thumbs.busy)), 20);
    try {
      await waitFor("as miniaturas", () => document.querySelector(".importar img.thumb[src^='data:image/jpeg']") || thumbs.lastRefusal, 60_000);
      if (thumbs.lastRefusal) throw thumbs.lastRefusal;
      const grid = $(".importar .vgrid")!;
      grid.scrollTop = grid.scrollHeight;
      grid.dispatchEvent(new Event("scroll"));
      await waitFor("as miniaturas do fim da pasta", () => thumbs.get(n - 1)?.image, 60_000);
      await shot(c, "miniaturas");
    } finally {
      clearInterval(probe);
      stop();
    }
    c.details.max_in_flight = maxBusy;
    c.details.cached = thumbs.cache.size;
    check(c, maxBusy <= 2, `${maxBusy} pedidos de miniaturas ao mesmo tempo`);
    check(c, thumbs.cache.size <= 600, `${thumbs.cache.size} miniaturas guardadas`);
  },
  // Bursts in Escolher: marks, stars, choosing a burst's main photo and undoing it.
  __selftest3: async (c) => {
    await importFolder(c);
    await burstsReady(c);
    await step("escolher");
    await waitFor("as rajadas", () => document.querySelector(".burst") || $("#escolher-recusa"), 30_000);
    if ($("#escolher-recusa")) throw text("#escolher-recusa");
    await shot(c, "escolher");
    check(c, document.querySelectorAll(".frame .star").length > 0, "nenhuma foto com estrela");
    // The test folder's photos were taken on two days: every time shown carries its date.
    const head = text(".burst:not(.singles) .burst-head");
    check(c, head.includes("14/06/2025 15:"), `a rajada não mostra a data do primeiro disparo: "${head}"`);
    check(c, text("#escolher-ajuda").includes("enquanto o Dravik estiver aberto"), "Escolher não diz até quando as escolhas valem");
    // The Lupa opens from a burst, with the burst's frames to move through.
    const lens = document.querySelector<HTMLElement>(".burst .loupe-btn");
    check(c, !!lens, "as fotos das rajadas não abrem a Lupa");
    if (lens) {
      lens.click();
      await waitFor("a Lupa", () => document.querySelector(".lupa img") || document.querySelector(".lupa .refusal"), 60_000);
      if (document.querySelector(".lupa .refusal")) throw text(".lupa .refusal");
      await shot(c, "escolher-lupa");
      check(c, text(".dialog-foot .reason").includes("da rajada"), "a Lupa não diz onde a foto está na rajada");
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
      await sleep(200);
    }
    const multi = Array.from(document.querySelectorAll<HTMLElement>(".burst:not(.singles)")).find((b) => b.querySelectorAll(".frame").length > 1);
    if (multi) {
      const other = Array.from(multi.querySelectorAll<HTMLButtonElement>(".frame")).find((f) => !f.classList.contains("forced") && !f.classList.contains("pick"));
      (other ?? multi.querySelectorAll<HTMLButtonElement>(".frame")[1]).click();
      await waitFor("a foto principal escolhida", () => document.querySelector(".frame.forced"), 15_000);
      check(c, (app.get().corrida?.overrides ?? 0) > 0, "a escolha da principal não contou");
      clickByText(".burst button", "Voltar à escolha do Dravik");
      await waitFor("a volta à escolha do Dravik", () => (app.get().corrida?.overrides ?? 1) === 0, 15_000);
    } else c.details.note = "nenhuma rajada com várias fotos na pasta de teste";
    // Every burst, the photos alone sharing rows, each with its day.
    const filter = Array.from(document.querySelectorAll<HTMLInputElement>(".toolbar input[type=checkbox]"))[0];
    if (filter?.checked) filter.click();
    await waitFor("as fotos sozinhas", () => document.querySelector(".burst.singles"), 10_000);
    await sleep(300);
    await shot(c, "escolher-todas");
    const singles = Array.from(document.querySelectorAll<HTMLElement>(".burst.singles .frame")).map((f) => f.title);
    check(c, singles.length > 0 && singles.every((t) => / · \d\d\/06\/2025 \d\d:\d\d:\d\d/.test(t)), `as fotos sozinhas não mostram a data: ${singles.slice(0, 3).join(" | ")}`);
  },
  // Smart selection: preparation, the run, the review and the confirmed selection.
  __selftest4: async (c) => {
    await importFolder(c);
    await step("selecao");
    await waitFor("a preparação da seleção", () => $("#iniciar-selecao") || $("#revisao") || $("#selecao-recusa"), 60_000);
    if ($("#selecao-recusa")) throw text("#selecao-recusa");
    if ($("#iniciar-selecao")) {
      await shot(c, "selecao-preparo");
      check(c, text("#rajadas-da-selecao").includes("Por isso as contagens podem ser diferentes"), "a preparação não diz por que as rajadas diferem das de Importar");
      // "Seleção Rápida", whichever of the two the hardware recommends.
      click("[data-name=modo][data-value=fast]");
      click("#iniciar-selecao");
    }
    await waitFor("a revisão", () => $("#revisao-contagem") || $("#selecao-recusa") || document.querySelector(".revisao .refusal"), 100_000);
    const refusal = text("#selecao-recusa") || text(".revisao .refusal");
    if (refusal) throw refusal;
    await shot(c, "revisao");
    const first = document.querySelector<HTMLButtonElement>(".tile.review .marks button");
    first?.click();
    await sleep(800);
    click("#confirmar-selecao");
    await waitFor("a seleção confirmada", () => app.get().selecao, 30_000);
    const chosen = app.get().selecao!.length;
    c.details.selecao = chosen;
    check(c, chosen > 0, "a seleção confirmada está vazia");
    // Escolher and Exportar count what the selection sends, and the review keeps its marks.
    await waitFor("Escolher com a seleção", () => app.get().screen === "escolher");
    await waitFor("o resumo das rajadas", () => $("#rajadas-resumo") || $("#escolher-recusa"), 30_000);
    await waitFor("as rajadas com a seleção", () => document.querySelector(".escolher .burst") || $("#rajadas-vazias") || $("#escolher-recusa"), 30_000);
    await shot(c, "escolher-selecao");
    check(c, text("#rajadas-resumo").includes(`${countWord(chosen, "sai", "saem")} ${fmtPhotos(chosen)} da Seleção Inteligente`), `Escolher diz "${text("#rajadas-resumo")}" para ${chosen} fotos aprovadas`);
    await step("exportar");
    check(c, text("#exportar-contagem").startsWith(fmtPhotos(chosen)), `Exportar diz "${text("#exportar-contagem")}" para ${chosen} fotos aprovadas`);
    await step("selecao");
    await waitFor("a revisão de novo", () => $("#revisao-contagem"), 30_000);
    const marked = Array.from(document.querySelectorAll("#revisao-contagem .fact")).find((f) => f.textContent?.includes(" por você"));
    check(c, !!first && marked?.querySelector("strong")?.textContent === "1", `a marca da revisão se perdeu: "${marked?.textContent ?? ""}"`);
  },
  // Previews: the before and after, the four built-in looks in order, another look, night.
  __selftest5: async (c) => {
    await importFolder(c);
    await step("tratar");
    await waitFor("a prévia", () => document.querySelector("#comparar img[src^='data:image/jpeg']") || $("#previa-recusa"), 110_000);
    if ($("#previa-recusa")) throw text("#previa-recusa");
    await shot(c, "tratar");
    const ids = Array.from(document.querySelectorAll<HTMLElement>(".looks .card")).slice(0, 4).map((e) => e.dataset.look);
    check(c, JSON.stringify(ids) === JSON.stringify(["padrao", "claro", "vivo", "dramatico"]), `acabamentos fora de ordem: ${ids.join(", ")}`);
    check(c, text(".card[data-look=padrao] .card-name") === "Preset Vireo", "o primeiro acabamento não é o Preset Vireo");
    click(".card[data-look=vivo]");
    await waitFor("a prévia com Mais Vívida", () => text("#comparar").includes("Mais Vívida") || $("#previa-recusa"), 60_000);
    if ($("#previa-recusa")) throw text("#previa-recusa");
    click("#noite");
    await sleep(300);
    await waitFor("a prévia de noite", () => (!$("#calib") && app.get().night) || $("#previa-recusa"), 60_000);
    if ($("#previa-recusa")) throw text("#previa-recusa");
    await shot(c, "tratar-noite");
    click(".card[data-look=padrao]");
    await waitFor("a prévia com o Preset Vireo", () => (!$("#calib") && text("#comparar").includes("Preset Vireo")) || $("#previa-recusa"), 60_000);
    if ($("#previa-recusa")) throw text("#previa-recusa");
    check(c, text("#foto-dados").length > 0, "a prévia não mostra os dados da foto");
    // An empty file first in the folder: its refusal names it and leaves no other photo's
    // preview under it; the next photo clears the banner.
    const strip = $(".strip .vstrip");
    if (strip) {
      strip.scrollLeft = 0;
      strip.dispatchEvent(new Event("scroll"));
    }
    await waitFor("a primeira foto da faixa", () => $(".strip-cell[aria-label='Foto 1']"), 5000);
    click(".strip-cell[aria-label='Foto 1']");
    await waitFor("a recusa da prévia da foto vazia", () => $("#previa-recusa"), 60_000);
    await sleep(300);
    await shot(c, "tratar-recusa");
    check(c, text("#previa-recusa").startsWith("a_vazia.jpg: "), `a recusa não nomeia a foto: "${text("#previa-recusa")}"`);
    check(c, !document.querySelector("#comparar img"), "a prévia da foto anterior ficou sob a recusa");
    check(c, !document.querySelector(".looks .card img"), "os acabamentos mostram a foto anterior sob a recusa");
    click(".strip-cell[aria-label='Foto 2']");
    await waitFor("a prévia da foto seguinte", () => !$("#previa-recusa") && !$("#calib") && document.querySelector("#comparar img[src^='data:image/jpeg']"), 60_000);
  },
  // Presets: the list, the engine choice kept in local storage and sent to the native side, and
  // the look cards, which show the photo in view whichever look is in use.
  __selftest6: async (c) => {
    await importFolder(c);
    await step("tratar");
    await waitFor("a lista de presets", () => document.querySelectorAll(".looks .cards").length > 1, 20_000);
    await waitFor("Meus presets", () => $("#presets-recusa") || document.querySelector(".looks .preset") || text(".looks").includes("Nenhum preset"), 20_000);
    if ($("#presets-recusa")) throw text("#presets-recusa");
    await shot(c, "meus-presets");
    const motor = document.querySelector<HTMLButtonElement>("[data-name=motor][data-value=fiel]");
    if (!motor) throw "a escolha do motor não aparece";
    motor.click();
    await sleep(300);
    check(c, localStorage.getItem("dravik.motor") === "fiel", "a escolha Fiel não ficou guardada");
    const back = await attempt("preset_motor", { fiel: false });
    if (!back.ok) c.errors.push(back.refusal);
    click("[data-name=motor][data-value=rapido]");
    await sleep(200);
    check(c, localStorage.getItem("dravik.motor") !== "fiel", "a escolha Rápido não ficou guardada");
    const report = await attempt("preset_report", { adjust: {} });
    c.details.preset_report = report.ok ? "respondido" : report.refusal;
    // The look cards keep their thumbnails whichever group the look in use belongs to; the
    // harness stored two presets, "Teste dos cartões" and "Warm".
    const thumbed = (id: string) => !!document.querySelector(`.looks .card[data-look='${id}'] img`);
    const builtins = ["padrao", "claro", "vivo", "dramatico"];
    const shown = (name: string) => (!$("#calib") && text("#comparar").includes(`Depois · ${name}`)) || $("#previa-recusa");
    await waitFor("a prévia do Preset Vireo", () => shown("Preset Vireo"), 110_000);
    if ($("#previa-recusa")) throw text("#previa-recusa");
    const preset = document.querySelector<HTMLElement>(".looks .preset .card")?.dataset.look;
    if (!preset) throw "o preset guardado pelo teste não aparece";
    const filled = await waitFor("a miniatura do preset", () => thumbed(preset), 60_000).then(() => true, () => false);
    check(c, filled, "a miniatura do preset não apareceu na prévia do Preset Vireo");
    click(`.looks .card[data-look='${preset}']`);
    await waitFor("a prévia com o preset", () => shown("Teste dos cartões"), 60_000);
    if ($("#previa-recusa")) throw text("#previa-recusa");
    check(c, builtins.every(thumbed), "escolher o preset apagou as miniaturas dos acabamentos");
    click(".looks .card[data-look=vivo]");
    await waitFor("a prévia com Mais Vívida", () => shown("Mais Vívida"), 60_000);
    if ($("#previa-recusa")) throw text("#previa-recusa");
    check(c, thumbed(preset), "escolher um acabamento apagou a miniatura do preset");
    await shot(c, "cartoes");
    // With the harness's second preset, "Warm", in use, another photo: every card comes to show
    // that photo, the built-in looks' too; and so again after a visit to Exportar.
    const warm = document.querySelectorAll<HTMLElement>(".looks .preset .card")[1]?.dataset.look;
    if (!warm) throw "o segundo preset guardado pelo teste não aparece";
    const looks = [...builtins, preset, warm];
    const thumbOf = (id: string) => document.querySelector<HTMLImageElement>(`.looks .card[data-look='${id}'] img`)?.src ?? null;
    click(`.looks .card[data-look='${warm}']`);
    await waitFor("a prévia com o Warm", () => shown("Warm"), 60_000);
    if ($("#previa-recusa")) throw text("#previa-recusa");
    const before = new Map(looks.map((id) => [id, thumbOf(id)]));
    const photo = text("#foto-dados");
    const other = document.querySelector<HTMLElement>(".strip-cell:not(.on)");
    if (!other) throw "a faixa não mostra outra foto";
    const clicked = Date.now();
    other.click();
    await waitFor("a prévia da outra foto com o Warm", () => (text("#foto-dados") !== photo && shown("Warm")) || $("#previa-recusa"), 60_000);
    if ($("#previa-recusa")) throw text("#previa-recusa");
    const previewed = Date.now();
    const fresh = (id: string) => thumbOf(id) !== null && thumbOf(id) !== before.get(id);
    const moved = await waitFor("todos os cartões com a outra foto", () => looks.every(fresh), 60_000).then(() => true, () => false);
    c.details.ms_outra_foto = { previa: previewed - clicked, cartoes: Date.now() - clicked };
    await shot(c, "cartoes-outra-foto");
    c.details.cartoes_outra_foto = looks.filter(fresh);
    check(c, moved, `com o Warm, outra foto deixou sem ela os cartões ${looks.filter((id) => !fresh(id)).join(", ")}`);
    await step("exportar");
    await step("tratar");
    await waitFor("a prévia com o Warm ao voltar", () => shown("Warm"), 60_000);
    if ($("#previa-recusa")) throw text("#previa-recusa");
    const returned = await waitFor("todos os cartões ao voltar de Exportar", () => looks.every(thumbed), 60_000).then(() => true, () => false);
    check(c, returned, `ao voltar de Exportar, o Warm deixou vazios os cartões ${looks.filter((id) => !thumbed(id)).join(", ")}`);
  },
  // Update check with the version the harness published.
  __selftest7: async (c) => {
    c.details.version = app.get().version;
    if (!c.version) throw "o teste de atualização precisa de QUELDAR_NOVA_VERSAO";
    click("#abrir-conta");
    await waitFor("Sua conta", () => $("#conta"));
    await waitFor("o fim da procura automática", () => app.get().update.phase !== "checking", 60_000);
    clickByText("#conta button", "Procurar atualização");
    await waitFor("o resultado da procura", () => app.get().update.phase === "available" || app.get().update.message, 60_000);
    const u = app.get().update;
    if (u.phase !== "available") throw u.message ?? "sem resposta da procura";
    click("#conta .dialog-foot button");
    await waitFor("a barra de atualização", () => text("#barra-atualizacao").includes(`Nova versão ${c.version} disponível.`), 5000);
  },
  // Update installation: the bar's progress, then the program restarts into the new version.
  __selftest8: async (c) => {
    c.details.version = app.get().version;
    if (c.version && app.get().version === c.version) return; // the second phase: already updated
    if (!c.version) throw "o teste de atualização precisa de QUELDAR_NOVA_VERSAO";
    const r = await attempt<{ version: string } | null>("update_check");
    if (!r.ok) throw r.refusal;
    if (!r.value) throw "nenhuma atualização encontrada";
    await invoke("selftest_note", { json: JSON.stringify({ fase: 1, de: app.get().version, para: c.version }) });
    app.set((s) => ({ update: { ...s.update, phase: "available", info: r.value as never } }));
    // The bar is drawn on the next render, not at once.
    await waitFor("o botão Atualizar agora", () => Array.from(document.querySelectorAll("#barra-atualizacao button")).some((b) => b.textContent?.trim() === "Atualizar agora"), 10_000);
    clickByText("#barra-atualizacao button", "Atualizar agora");
    await waitFor("a instalação", () => app.get().update.phase === "installing" || app.get().update.phase === "error", 100_000);
    if (app.get().update.phase === "error") throw app.get().update.error!;
    await sleep(30_000); // the program restarts now; this report is only written when it did not
    throw "o Dravik não reiniciou depois de instalar";
  },
  // Export with the default options: every photo leaves, the files are in the folder. Once the
  // harness has removed the folder, "Abrir a pasta" says that it is gone and where it was, and
  // Importar says that it does not exist.
  __selftest9: async (c) => {
    await importFolder(c);
    await exportWith(c, () => {
      Object.assign(exportChoices, { mode: "todas", light: "off", maxMb: 0, nome: "", horizonte: false });
    });
    await attempt("selftest_note", { json: JSON.stringify({ fase: 0, teste: c.name, remover: "destino" }) });
    const end = Date.now() + 20_000;
    while ((await invoke<number>("count_photos", { source: c.dest })) > 0) {
      if (Date.now() > end) throw "o teste não conseguiu remover a pasta de destino";
      await sleep(100);
    }
    click("#abrir-pasta");
    await waitFor("o aviso da pasta removida", () => $("#abrir-pasta-recusa"), 10_000);
    await shot(c, "resultado-pasta-removida");
    const said = text("#abrir-pasta-recusa");
    check(c, said.includes("não existe mais") && said.includes(c.dest), `"Abrir a pasta" com a pasta removida diz: "${said}"`);
    // Chosen for import now, the folder is said not to exist, not to be without photos.
    await openFolder(c.dest);
    await waitFor("a pasta que não existe em Importar", () => $("#pasta-vazia") || $("#import-recusa"), 10_000);
    await shot(c, "importar-pasta-removida");
    check(c, text("#pasta-vazia").startsWith("Esta pasta não existe."), `Importar diz da pasta removida: "${text("#pasta-vazia") || text("#import-recusa")}"`);
  },
  // Export options: long edge, quality, size cap, output name and straightening.
  __selftest10: async (c) => {
    await importFolder(c);
    await exportWith(c, () => {
      click("[data-name=longEdge][data-value='1500']");
      click("[data-name=quality][data-value='50']");
      click("[data-name=maxMb][data-value='2']");
      Object.assign(exportChoices, { nome: "Teste", horizonte: true });
    }, true, ["a_vazia.jpg"]);
    const d = app.get().done;
    check(c, !!d && d.largest !== null && d.largest <= 2 * 1024 * 1024, `o maior arquivo tem ${d?.largest} bytes, acima de 2 MB`);
  },
  // Export of the best photo of each burst, split into "Melhores" and "Outras".
  __selftest11: async (c) => {
    await importFolder(c);
    await burstsReady(c);
    await exportWith(c, () => {
      click("[data-name=rajadas][data-value=separar]");
      app.set({ keep: 1 });
    });
  },
  // Cancel: the batch stops and the result says so.
  __selftest12: async (c) => {
    await importFolder(c);
    await exportWith(c, () => undefined, false);
    await waitFor("o andamento", () => app.get().progress, 60_000);
    click("#cancelar-lote");
    await waitFor("o fim da exportação cancelada", () => app.get().screen === "resultado" || app.get().failed, 60_000);
    if (app.get().failed) throw app.get().failed!;
    c.details.done = app.get().done;
    check(c, text("#t-resultado") === "Exportação cancelada" || app.get().done?.exported === app.get().done?.total, "o resultado não diz que a exportação foi cancelada");
  },
  // The close confirmation during a batch: its buttons, the other one only hides it.
  __selftest13: async (c) => {
    await importFolder(c);
    await exportWith(c, () => undefined, false);
    app.set({ closeAsk: true }); // what the `confirmar_fechar` event does
    await waitFor("a confirmação de saída", () => $("#fechar"));
    check(c, text("#sair-mesmo") === "Sair mesmo assim", "o botão Sair mesmo assim não aparece");
    await shot(c, "fechar");
    click("#continuar-exportando");
    await waitFor("a confirmação fechada", () => !$("#fechar"), 2000);
    await attempt("cancel_import");
    await waitFor("o fim da exportação", () => app.get().screen === "resultado" || app.get().failed, 60_000);
  },
  // Reports: a report made by the person, its exact text, saving, discarding.
  __selftest14: async (c) => {
    click("#abrir-conta");
    await waitFor("Sua conta", () => $("#conta"));
    click("#novo-relatorio");
    await waitFor("a janela do relatório", () => $("#relatorio") || text("#conta .refusal"), 10_000);
    if (!$("#relatorio")) throw text("#conta .refusal");
    const id = app.get().report!.id;
    clickByText("#relatorio button", "Ver o texto");
    await waitFor("o texto do relatório", () => $("#relatorio-texto") || $("#relatorio-recusa"), 10_000);
    if ($("#relatorio-recusa")) throw text("#relatorio-recusa");
    check(c, text("#relatorio-texto").length > 20, "o texto do relatório está vazio");
    await shot(c, "relatorio");
    clickByText("#relatorio button", "Salvar em arquivo");
    await waitFor("o arquivo salvo", () => text("#relatorio").includes("Salvo em") || $("#relatorio-recusa"), 10_000);
    if ($("#relatorio-recusa")) throw text("#relatorio-recusa");
    clickByText("#relatorio button", "Descartar");
    await waitFor("a janela fechada", () => !$("#relatorio"), 10_000);
    const pending = await invoke<{ id: string }[]>("suporte_pendentes");
    check(c, !pending.some((p) => p.id === id), "o relatório descartado continua guardado");
    c.details.report_id = id;
  },
  // Safe mode: the notice follows the native state; switching it off clears it.
  __selftest15: async (c) => {
    await refreshSafe();
    const before = app.get().safe;
    c.details.before = before;
    check(c, !!before && (before.level > 0) === !!$("#aviso-seguro"), "o aviso do modo seguro não segue o estado");
    click("#abrir-conta");
    await waitFor("Sua conta", () => $("#conta"));
    await shot(c, "sua-conta");
    if (before && before.level > 0) {
      click("#desligar-seguro");
      await waitFor("o modo seguro desligado", () => app.get().safe?.level === 0, 5000);
    } else {
      const r = await attempt<{ level: number }>("seguro_desligar");
      if (!r.ok) throw r.refusal;
      check(c, r.value.level === 0, "seguro_desligar não voltou ao nível 0");
    }
    await sleep(100);
    check(c, !$("#aviso-seguro"), "o aviso do modo seguro continua na tela");
  },
  // Page errors become a report the person is shown.
  __selftest16: async (c) => {
    const seen = new Set((await invoke<{ id: string }[]>("suporte_pendentes")).map((p) => p.id));
    setTimeout(() => {
      throw new Error("erro de teste da tela");
    }, 0);
    await waitFor("o relatório do erro da tela", () => {
      const r = app.get().report;
      return r && !seen.has(r.id) && r.kind === "ui_error";
    }, 15_000);
    check(c, text("#relatorio-resumo") === app.get().report!.summary, "o resumo do relatório não aparece");
    await shot(c, "erro-da-tela");
    clickByText("#relatorio button", "Descartar");
    c.details.queued = reports.waiting;
  },
  // Refusals are shown as the native side's sentence, as text.
  __selftest17: async (c) => {
    const other = `${c.src}/nao-escolhida-${Date.now()}`;
    await openFolder(other);
    await waitFor("a recusa da pasta", () => $("#import-recusa"), 10_000);
    const expected = "Essa pasta não foi escolhida no Dravik. Escolha a pasta de importação de novo.";
    check(c, text("#import-recusa") === expected, `recusa mostrada: ${text("#import-recusa")}`);
    check(c, $("#import-recusa")!.children.length === 0, "a recusa virou HTML");
    await shot(c, "recusa-da-pasta");
    await importFolder(c);
  },
  // The export screen shows the native refusal, word for word, when the destination is the
  // import folder, and no batch starts.
  __selftest18: async (c) => {
    await importFolder(c);
    await step("exportar");
    app.set({ dest: c.src });
    await sleep(100);
    click("#exportar");
    await waitFor("a recusa da exportação", () => $("#exportar-recusa"), 30_000);
    c.details.refusal = text("#exportar-recusa");
    await shot(c, "exportar-recusa");
    const same = "A pasta de exportação não pode ser a mesma da pasta de importação. Escolha outra pasta, ou crie uma pasta nova para as fotos prontas.";
    check(c, text("#exportar-recusa") === same, `recusa mostrada: ${text("#exportar-recusa")}`);
    check(c, app.get().screen === "exportar", "a recusa não ficou na tela de exportar");
    check(c, !app.get().exporting, "a exportação começou mesmo assim");
  },
};

async function runTest(name: string, fn: Test, src: string, dest: string, version: string): Promise<void> {
  const c: Ctx = { name, shots: 0, src, dest, version, errors: [], details: {} };
  const started = Date.now();
  // The first phase note tells the harness that the test has begun.
  await attempt("selftest_note", { json: JSON.stringify({ fase: 0, teste: name }) });
  try {
    await Promise.race([
      fn(c),
      sleep(BUDGET_MS).then(() => {
        throw `o teste passou de ${BUDGET_MS / 1000} s`;
      }),
    ]);
  } catch (e) {
    c.errors.push(typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
  }
  await settle();
  const report = { ok: c.errors.length === 0, errors: c.errors, teste: name, segundos: Math.round((Date.now() - started) / 100) / 10, ...c.details };
  await attempt("selftest_report", { json: JSON.stringify(report) });
}

export function installSelfTests(): void {
  const w = window as unknown as Record<string, unknown>;
  for (const [name, fn] of Object.entries(tests)) {
    w[name] = (src: string, dest: string, version: string) => void runTest(name, fn, String(src), String(dest), String(version ?? ""));
  }
}

export const selfTestNames = Object.keys(tests);
