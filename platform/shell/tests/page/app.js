// The test page: asks the test which scenario to play, plays it through the bridge and sends
// what it saw back with the "report" command.
"use strict";

const { invoke, listen } = window.dravik;

const outcome = (promise) =>
  promise.then((value) => ({ ok: value }), (error) => ({ err: error, type: typeof error }));

const report = (what) => invoke("report", { what });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const scenarios = {
  async bridge() {
    const r = {};
    r.echo = await outcome(invoke("echo", { a: 1, s: "ação", list: [true, null] }));
    r.no_args = await outcome(invoke("echo"));
    r.refuse = await outcome(invoke("refuse"));
    r.unknown = await outcome(invoke("Echo", {}));
    r.bad_arg = await outcome(invoke("bad_arg", { quality: "80" }));
    r.args_array = await outcome(invoke("echo", [1, 2]));
    r.later = await outcome(invoke("later"));
    r.dropped = await outcome(invoke("dropped"));
    r.not_json = await outcome(invoke("not_json"));
    r.inline_ran = window.inlineRan === true;
    const page = await fetch("/index.html");
    r.index_status = page.status;
    r.index_csp = page.headers.get("Content-Security-Policy");
    r.index_type = page.headers.get("Content-Type");
    const missing = await fetch("/nada.js");
    r.missing_status = missing.status;
    r.missing_csp = missing.headers.get("Content-Security-Policy");
    await report(r);
  },

  async events() {
    const seen = [];
    listen("tick", (p) => seen.push(["tick", p]));
    const stop = listen("tick", (p) => seen.push(["removed", p]));
    stop();
    listen("tick", () => { throw new Error("a listener that fails"); });
    listen("tick", (p) => seen.push(["after_failure", p]));
    listen("bare", (p) => seen.push(["bare", p]));
    await invoke("ready");
    for (let i = 0; i < 200 && seen.length < 5; ++i) await sleep(20);
    await report({ seen, pwned: window.pwned === true });
  },

  async navigation() {
    const opened = window.open("https://example.com/");
    location.href = "https://example.com/";
    await sleep(700);
    const frame = document.createElement("iframe");
    frame.src = "https://example.com/";
    document.body.appendChild(frame);
    await sleep(300);
    const notifications = await Notification.requestPermission();
    await report({ href: location.href, opened: opened === null, notifications });
  },

  async close() {
    let asked = 0;
    listen("confirmar_fechar", async (p) => {
      asked += 1;
      await invoke("close_asked", { asked, payload: p });
    });
    await invoke("ready");
  },

  async dialogs() {
    const first = confirm("Sair mesmo assim?");
    alert("Pronto.");
    const second = confirm("De novo?");
    const typed = prompt("Nome?");
    await report({ first, second, typed });
  },

  async idle() {
    await invoke("ready");
  },
};

invoke("scenario").then((name) => scenarios[name]());
