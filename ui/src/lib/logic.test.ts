import { describe, expect, test } from "vitest";
import {
  adjustOf, afterFailure, approved, builtinCardsKey, emptyFolderText, burstModeShown, burstRows, failedWithReasons, lookToFill, mergeLookCards, presetToFill, previewRefusal, burstSummary, clampFps, photosLeaving, reasonCounts, reviewFor, toggleMark, downloadingText, firstNotesLine, manualList,
  mergeProgress, movePoint, offersFolder, selectionGoesOn, shotAt, spansDays, reasonLabel, reportFieldText, ReportQueue, sentText, startImportArgs, updateBarText,
  type Control, type ExportOptions, type Progress,
} from "./logic";

const options: ExportOptions = {
  source: "/fotos/cartão", dest: "/saida", look: "padrao", quality: 80, night: false, longEdge: 3500,
  mode: "melhores", keep: 2, light: "off", reference: null, maxMb: 0, nome: "", horizonte: false,
  fiel: false, selecao: null,
};

describe("start_import arguments", () => {
  test("exact keys, integers as numbers", () => {
    const a = startImportArgs({ ...options, quality: "60" as unknown as number, longEdge: 4500, maxMb: 5 });
    expect(Object.keys(a)).toEqual(["source", "dest", "look", "quality", "night", "longEdge", "corrida", "nome", "horizonte", "fiel"]);
    expect(a.quality).toBe(60);
    expect(Number.isInteger(a.quality)).toBe(true);
    expect(a.longEdge).toBe(4500);
    expect(a.corrida).toEqual({ mode: "melhores", keep: 2, light: "off", reference: null, max_mb: 5 });
    expect(a.nome).toBeNull();
    expect(JSON.stringify(a)).not.toContain('"60"');
  });

  test("a confirmed selection goes with its paths and every photo of the bursts", () => {
    const a = startImportArgs({ ...options, selecao: ["/fotos/a.jpg"], mode: "separar" });
    expect(a.selecao).toEqual(["/fotos/a.jpg"]);
    expect((a.corrida as { mode: string }).mode).toBe("todas");
  });

  test("the reference photo only travels with light matching to it", () => {
    expect((startImportArgs({ ...options, light: "cena", reference: "/x.jpg" }).corrida as { reference: unknown }).reference).toBeNull();
    expect((startImportArgs({ ...options, light: "referencia", reference: "/x.jpg" }).corrida as { reference: unknown }).reference).toBe("/x.jpg");
    expect(startImportArgs({ ...options, nome: "  Jogo final " }).nome).toBe("Jogo final");
  });
});

describe("where a failed batch leads", () => {
  test.each([
    ["A exportação falhou mesmo no modo mais seguro.", "importar"],
    ["Erro interno ao preparar a exportação.", "importar"],
    ["Não consegui abrir a foto de referência.", "luz"],
    ["A pasta de destino está cheia.", "exportar"],
  ])("%s", (s, want) => expect(afterFailure(s)).toBe(want));
});

describe("review", () => {
  test("reason labels and approval", () => {
    expect(reasonLabel(1)).toBe("Melhor da rajada");
    expect(reasonLabel(17)).toBe("Rejeitada por você");
    expect(reasonLabel(0)).toBe("");
    expect(approved(2)).toBe(true);
    expect(approved(10)).toBe(false);
  });
  test("marks are sent whole and in order; the limit stays within 0..60", () => {
    expect(manualList(new Map([[9, false], [2, true]]))).toEqual([[2, true], [9, false]]);
    expect(clampFps(75)).toBe(60);
    expect(clampFps(7.6)).toBe(8);
    expect(clampFps(NaN)).toBe(0);
  });
});

const progress = (p: Partial<Progress>): Progress => ({
  total: 10, imported: 0, treated: 0, exported: 0, failed: 0, elapsed_s: 0, speed: null, eta_s: null,
  finished: false, cancelled: false, measure_total: 0, measured: 0, power_tip: null, fly: [], ...p,
});

test("batch counters never go back", () => {
  const a = mergeProgress(null, progress({ imported: 5, exported: 3 }));
  const b = mergeProgress(a, progress({ imported: 4, exported: 4, treated: 4 }));
  expect([b.imported, b.treated, b.exported]).toEqual([5, 4, 4]);
  const other = mergeProgress(b, progress({ total: 20, imported: 1 }));
  expect(other.imported).toBe(1);
});

describe("report window queue", () => {
  test("one at a time, never the same id twice", () => {
    const q = new ReportQueue();
    expect(q.add({ id: "a", kind: "panic", summary: "x" })).toBe(true);
    expect(q.add({ id: "a", kind: "panic", summary: "x" })).toBe(false);
    q.add({ id: "b", kind: "gpu", summary: "y" });
    expect(q.open()?.id).toBe("a");
    expect(q.open()).toBeNull();
    q.close();
    expect(q.add({ id: "a", kind: "panic", summary: "x" })).toBe(false);
    expect(q.open()?.id).toBe("b");
    expect(q.add(null)).toBe(false);
  });
  test("texts after sending", () => {
    expect(sentText({ fixed_in: "6.1.0" })).toEqual({
      text: "Esse problema já foi corrigido na versão 6.1.0. Atualize o Dravik para receber a correção.",
      updateNow: true,
    });
    expect(sentText({ fixed_in: "", has_email: true }).text).toBe(
      "A equipe da Orvane vai analisar o problema e liberar uma atualização com a correção. Se a equipe precisar de mais informações, ela pode escrever para o e-mail da sua conta.",
    );
    expect(sentText({ fixed_in: null, has_email: false }).text).toBe(
      "A equipe da Orvane vai analisar o problema e liberar uma atualização com a correção.",
    );
  });
});

describe("update texts", () => {
  test("bar, notes and download", () => {
    expect(updateBarText({ version: "6.1.0", current: "6.0.0", notes: null })).toBe(
      "Nova versão 6.1.0 disponível. Você está na 6.0.0. Deseja atualizar agora?",
    );
    expect(firstNotesLine("\n  Rajadas mais rápidas\nOutra")).toBe("Rajadas mais rápidas");
    expect(Array.from(firstNotesLine("é".repeat(300))).length).toBe(160);
    expect(downloadingText("6.1.0", 50, 200)).toBe("Baixando a versão 6.1.0 · 25%");
    expect(downloadingText("6.1.0", 500, 200)).toBe("Baixando a versão 6.1.0 · 100%");
    expect(downloadingText("6.1.0", 5, null)).toBe("Baixando a versão 6.1.0 · …");
    expect(downloadingText("6.1.0", 5, 0)).toBe("Baixando a versão 6.1.0 · …");
  });
});

describe("preset editor", () => {
  const c = (key: string, value: number): Control => ({
    key, label: key, group: "luz", color: -1, min: -5, max: 5, step: 0.1, value, default: 0, active: value !== 0, fiel_only: false,
  });
  test("adjust holds only what changed, curves as numbered points", () => {
    const curves = [{ channel: "rgb", label: "RGB", points: [[0, 0], [255, 255]] as [number, number][] }];
    const adjust = adjustOf([c("Exposure2012", 0.5), c("Contrast2012", 10)], { Exposure2012: 0.5, Contrast2012: 20 }, curves, {
      rgb: [[0, 10], [128, 140], [255, 255]],
    });
    expect(adjust).toEqual({
      Contrast2012: 20,
      "Curva.rgb.n": 3,
      "Curva.rgb.0.x": 0, "Curva.rgb.0.y": 10,
      "Curva.rgb.1.x": 128, "Curva.rgb.1.y": 140,
      "Curva.rgb.2.x": 255, "Curva.rgb.2.y": 255,
    });
    expect(adjustOf([c("Exposure2012", 0.5)], {}, curves, { rgb: [[0, 0], [255, 255]] })).toEqual({});
  });
  test("a moved point keeps x increasing and within 0..255", () => {
    const pts: [number, number][] = [[0, 0], [100, 100], [200, 200], [255, 255]];
    expect(movePoint(pts, 1, 250, 300)[1]).toEqual([199, 255]);
    expect(movePoint(pts, 0, -10, -4)[0]).toEqual([0, 0]);
  });
});

describe("what leaves is what the steps said", () => {
  const corrida = { bursts: 21, keep: [21, 22, 24], overrides: 0 };
  test("Escolher and Exportar count the same photos for every way the batch can go", () => {
    const cases: [string[] | null, "todas" | "melhores" | "separar", number, string, number][] = [
      [null, "melhores", 2, "21 rajadas · saem 22 fotos", 22],
      [null, "melhores", 1, "21 rajadas · saem 21 fotos", 21],
      [Array(21).fill("/f.jpg"), "todas", 2, "21 rajadas · saem 21 fotos da Seleção Inteligente", 21],
      // The verb agrees with one photo as the noun does.
      [["/f.jpg"], "todas", 2, "21 rajadas · sai 1 foto da Seleção Inteligente", 1],
      [[], "todas", 2, "21 rajadas · saem 0 fotos da Seleção Inteligente", 0],
    ];
    for (const [selecao, mode, keep, said, sent] of cases) {
      expect(burstSummary(corrida, keep, selecao)).toBe(said);
      expect(photosLeaving({ total: 24, selecao, mode, keep, keepCounts: corrida.keep })).toBe(sent);
    }
    expect(photosLeaving({ total: 24, selecao: null, mode: "todas", keep: 2, keepCounts: corrida.keep })).toBe(24);
    expect(photosLeaving({ total: 24, selecao: null, mode: "separar", keep: 2, keepCounts: corrida.keep })).toBe(24);
    expect(photosLeaving({ total: 24, selecao: null, mode: "melhores", keep: 2, keepCounts: null })).toBe(24);
    expect(burstSummary({ ...corrida, overrides: 1 }, 2, null)).toBe("21 rajadas · saem 22 fotos · 1 escolhida por você");
    expect(burstSummary({ bursts: 1, keep: [1, 1, 1], overrides: 0 }, 1, null)).toBe("1 rajada · sai 1 foto");
  });
  test("a batch's export folder is offered for opening only while it is there", () => {
    const cases: [{ out_dir: string; out_dir_exists?: boolean }, boolean][] = [
      [{ out_dir: "/saida", out_dir_exists: true }, true],
      [{ out_dir: "/saida", out_dir_exists: false }, false],
      [{ out_dir: "/saida" }, true], // an older program does not say: offered as before
    ];
    for (const [done, offered] of cases) expect(offersFolder(done)).toBe(offered);
  });
  test("a folder without photos is told apart from a folder that is not there", () => {
    expect(emptyFolderText({ existe: false })).toBe("Esta pasta não existe. Confira o caminho e escolha a pasta de novo.");
    for (const info of [{ existe: true }, {}]) expect(emptyFolderText(info)).toBe("Esta pasta não tem fotos que o Dravik consiga abrir.");
  });
  test("the confirmed selection says how many photos go on, the verb agreeing with one", () => {
    expect(selectionGoesOn(1)).toBe("A Seleção Inteligente está confirmada: 1 foto segue para o tratamento.");
    expect(selectionGoesOn(0)).toBe("A Seleção Inteligente está confirmada: 0 fotos seguem para o tratamento.");
    expect(selectionGoesOn(1200)).toBe("A Seleção Inteligente está confirmada: 1.200 fotos seguem para o tratamento.");
  });

  test("Exportar opens at the choice Escolher showed until the person changes it", () => {
    expect(burstModeShown(null, true, false)).toBe("melhores");
    expect(burstModeShown(null, false, false)).toBe("todas");
    expect(burstModeShown("separar", true, false)).toBe("separar");
    expect(burstModeShown("melhores", true, true)).toBe("todas");
  });

  test("a tap in Escolher under the selection flips the photo through a mark", () => {
    expect(toggleMark([[3, true]], 5, true)).toEqual([[3, true], [5, false]]);
    expect(toggleMark([[3, true], [5, false]], 5, false)).toEqual([[3, true], [5, true]]);
    expect(toggleMark([], 0, false)).toEqual([[0, true]]);
  });
});

test("the review's marks belong to one reading of one folder", () => {
  const m = { source: "/cartão", gen: 4, fps: 10, marks: [[2, true]] as [number, boolean][], state: null, confirmed: null };
  expect(reviewFor(m, "/cartão", 4)).toBe(m);
  expect(reviewFor(m, "/cartão", 5)).toBeNull();
  expect(reviewFor(m, "/outro", 4)).toBeNull();
  expect(reviewFor(null, "/cartão", 4)).toBeNull();
});

test("each review counter counts its own reason code", () => {
  const byCode = reasonCounts([1, 0, 15, 16, 16, 16, 11, 2]);
  expect([byCode.get(15), byCode.get(16), byCode.get(11), byCode.get(13) ?? 0]).toEqual([1, 3, 1, 0]);
});

test("the end of a batch lists each photo that did not leave with its reason", () => {
  expect(failedWithReasons({ failed: ["broken.jpg", "IMG_9.NEF"], reasons: ["o arquivo está vazio (0 bytes)", ""] })).toEqual([
    ["broken.jpg", "o arquivo está vazio (0 bytes)"],
    ["IMG_9.NEF", ""],
  ]);
  expect(failedWithReasons({ failed: ["a.jpg"] })).toEqual([["a.jpg", ""]]);
});

describe("previews", () => {
  const card = (id: string, thumb: string | null) => ({ id, thumb });
  test("a look picked on the same photo keeps the other cards' thumbnails; another photo starts afresh", () => {
    const old = [card("padrao", "a"), card("claro", "b"), card("meu:x", "c")];
    const next = [card("padrao", null), card("claro", null), card("meu:x", "c2")];
    expect(mergeLookCards(old, 3, next, 3)).toEqual([card("padrao", "a"), card("claro", "b"), card("meu:x", "c2")]);
    expect(mergeLookCards(old, 3, next, 4)).toEqual(next);
  });
  test("the cards of the group not in use keep their thumbnails, as the answers come", () => {
    // Each answer holds its own group only: the four built-in looks, or the presets.
    const builtins = (t: string | null) => ["padrao", "claro", "vivo", "dramatico"].map((id) => card(id, t && `${t}-${id}`));
    const steps: { what: string; next: ReturnType<typeof card>[]; photo: number; thumbs: Record<string, string | null> }[] = [
      { what: "a built-in look", next: builtins("b"), photo: 3, thumbs: { padrao: "b-padrao", dramatico: "b-dramatico", "meu:x": null } },
      { what: "a preset picked", next: [card("meu:x", "x"), card("meu:y", null)], photo: 3, thumbs: { padrao: "b-padrao", vivo: "b-vivo", "meu:x": "x", "meu:y": null } },
      { what: "the other preset filled", next: [card("meu:x", null), card("meu:y", "y")], photo: 3, thumbs: { claro: "b-claro", "meu:x": "x", "meu:y": "y" } },
      { what: "a built-in look again", next: builtins("b2"), photo: 3, thumbs: { padrao: "b2-padrao", "meu:x": "x", "meu:y": "y" } },
      { what: "another photo", next: [card("meu:x", "x5"), card("meu:y", null)], photo: 5, thumbs: { padrao: null, "meu:x": "x5", "meu:y": null } },
    ];
    let cards: ReturnType<typeof card>[] = [];
    let photo: number | null = null;
    for (const s of steps) {
      cards = mergeLookCards(cards, photo, s.next, s.photo);
      photo = s.photo;
      for (const [id, thumb] of Object.entries(s.thumbs)) expect([s.what, id, cards.find((c) => c.id === id)?.thumb ?? null]).toEqual([s.what, id, thumb]);
    }
  });
  test("the preset cards fill one at a time, a preset saved a moment ago among them", () => {
    const cards = [card("padrao", "p"), card("meu:a", "a"), card("meu:b", null)];
    const cases: [string[], string, string[], string | null][] = [
      [["a", "b"], "padrao", [], "meu:b"],
      [["a", "b", "novo"], "padrao", ["meu:b"], "meu:novo"], // no card yet: just saved
      [["a", "b"], "meu:b", [], null], // the look shown comes with its own answer
      [["a", "b"], "padrao", ["meu:b"], null],
      [[], "padrao", [], null],
    ];
    for (const [ids, shown, tried, want] of cases) expect(presetToFill(ids, cards, shown, new Set(tried))).toBe(want);
  });
  test("with a preset in use the built-in cards of the shown photo are asked for first, then the presets", () => {
    const cards = [card("meu:a", "a"), card("meu:b", null)];
    const on5 = builtinCardsKey(5, false);
    const cases: [string, { show: string | null; asked: string | null }, string, string | null][] = [
      ["another photo, preset shown", { show: builtinCardsKey(3, false), asked: null }, on5, "padrao"],
      ["first preview, preset shown", { show: null, asked: null }, on5, "padrao"],
      ["built-in cards on this photo", { show: on5, asked: null }, on5, "meu:b"],
      ["built-in fill refused on this photo", { show: builtinCardsKey(3, false), asked: on5 }, on5, "meu:b"],
      ["night switched with a preset shown", { show: on5, asked: on5 }, builtinCardsKey(5, true), "padrao"],
    ];
    for (const [what, b, want, look] of cases) expect([what, lookToFill({ ...b, want }, ["a", "b"], cards, "meu:a", new Set())]).toEqual([what, look]);
    expect(lookToFill({ show: on5, asked: null, want: on5 }, ["a"], [card("meu:a", "a")], "padrao", new Set())).toBeNull();
  });
  test("a refused preview names its photo", () => {
    expect(previewRefusal("DSC_0042.NEF", "RAW não suportado (x)")).toBe("DSC_0042.NEF: RAW não suportado (x)");
    expect(previewRefusal("", "Sem fotos.")).toBe("Sem fotos.");
  });
});

test("the time left keeps its last figure, counted down, once the run stops estimating", () => {
  const a = mergeProgress(null, progress({ eta_s: 12, elapsed_s: 30 }));
  expect(a.eta_s).toBe(12);
  const b = mergeProgress(a, progress({ eta_s: null, elapsed_s: 35 }));
  expect(b.eta_s).toBe(7);
  const c = mergeProgress(b, progress({ eta_s: null, elapsed_s: 50 }));
  expect(c.eta_s).toBe(1);
  expect(mergeProgress(c, progress({ eta_s: null, elapsed_s: 51, finished: true })).eta_s).toBeNull();
  expect(mergeProgress(null, progress({ eta_s: null, elapsed_s: 2 })).eta_s).toBeNull();
});

test("Escolher gives a burst of several photos its own row and lets photos alone share rows", () => {
  const b = (n: number, frames: number[]) => ({ n, frames });
  const rows = burstRows([b(0, [0]), b(1, [1]), b(2, [2]), b(3, [3, 4]), b(4, [5]), b(5, [6])], 2);
  expect(rows.map((r) => (r.kind === "burst" ? `B${r.burst.n}` : r.bursts.map((x) => x.n).join("+")))).toEqual(["0+1", "2", "B3", "4+5"]);
});

describe("preset report fields", () => {
  test("the editor's labels and decimal commas", () => {
    const labels = { Exposure2012: "Exposição", Blacks2012: "Pretos" };
    expect(reportFieldText({ campo: "Exposure2012", valor: "+0.50" }, labels)).toEqual({ label: "Exposição", value: "+0,50" });
    expect(reportFieldText({ campo: "Blacks2012", valor: "-8" }, labels)).toEqual({ label: "Pretos", value: "-8" });
    expect(reportFieldText({ campo: "Look", valor: "Amount=0.5, Name=Adobe Vivid" }, labels))
      .toEqual({ label: "Look", value: "Amount=0,5, Name=Adobe Vivid" });
    expect(reportFieldText({ campo: "CameraProfile", valor: "Camera v2.0.1" }, labels).value).toBe("Camera v2.0.1");
    expect(reportFieldText({ campo: "constructor", valor: "1" }, labels).label).toBe("constructor");
  });
});

describe("dates beside the times", () => {
  test("only a folder of several days dates its times", () => {
    const cases: [(string | null | undefined)[], boolean][] = [
      [[], false],
      [[null, undefined], false], // no photo with a capture time
      [["2025-06-14", "2025-06-14", null], false],
      [["2025-06-14", null, "2025-06-15"], true],
      [["2000-01-01", "2007-01-01"], true],
    ];
    for (const [days, many] of cases) expect(spansDays(days), JSON.stringify(days)).toBe(many);
    expect(spansDays(new Set(["2000-05-01", "2007-05-01"]))).toBe(true);
  });

  test("one day: the time alone; several days: the date and the time", () => {
    expect(shotAt("15:10:00", "2025-06-14", false)).toBe("15:10:00");
    expect(shotAt("15:10:00", "2025-06-14", true)).toBe("14/06/2025 15:10:00");
    // A time without its day still shows; no time shows nothing.
    expect(shotAt("15:10:00", null, true)).toBe("15:10:00");
    expect(shotAt(null, "2025-06-14", true)).toBe("");
  });
});
