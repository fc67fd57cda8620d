// The desktop program's window under a private X server: the page's self test is started by the
// driver, answers come back through the real bridge, and `selftest_report` ends the program
// with exit code 0 and its report.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <iterator>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "app/main/desktop.h"
#include "app/main/state.h"
#include "platform/shell/tests/harness.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="pt-BR"><head><meta charset="utf-8"><title>Dravik</title>
<script src="app.js"></script></head><body></body></html>)";

constexpr std::string_view kScript = R"(
"use strict";
const { invoke, listen } = window.dravik;
const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
window.__closeEvents = 0;
listen("confirmar_fechar", () => { window.__closeEvents += 1; });
window.__selftest = async (src, dest, version, extra) => {
  const r = { src, dest, version, extra };
  for (let i = 0; i < 200 && !window.__closeEvents; i++) await new Promise((ok) => setTimeout(ok, 100));
  r.app_version = await outcome(invoke("app_version"));
  r.count = await outcome(invoke("count_photos", { source: src }));
  r.info = await outcome(invoke("folder_info", { source: src }));
  r.seguro = await outcome(invoke("seguro_status"));
  r.site = await outcome(invoke("open_site", { url: "http://orvane.com.br/" }));
  r.bad = await outcome(invoke("start_import", { source: src, dest, quality: "80" }));
  r.unknown = await outcome(invoke("Start_import", {}));
  r.close_events = window.__closeEvents;
  await invoke("selftest_report", { json: JSON.stringify(r) });
};
)";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DesktopWindow, SelfTestRunsThroughThePageAndEndsWithItsReport) {
  SHELL_TEST_NEED_DISPLAY();
  std::string home = (fs::temp_directory_path() / "app-window-XXXXXX").string();
  ASSERT_NE(::mkdtemp(home.data()), nullptr);
  const fs::path root(home);
  fs::create_directories(root / "src");
  fs::create_directories(root / "dest");
  for (const char* n : {"a.jpg", "b.jpg"}) std::ofstream(root / "src" / n) << "x";
  ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
  ::setenv("QUELDAR_SELFTEST", (root / "rel.json").c_str(), 1);
  ::setenv("QUELDAR_SRC", (root / "src").c_str(), 1);
  ::setenv("QUELDAR_DEST", (root / "dest").c_str(), 1);

  static const std::vector<std::byte> index = shell_test::compress(kIndex);
  static const std::vector<std::byte> script = shell_test::compress(kScript);
  platform_shell::assets::Table page = {{"/index.html", index}, {"/app.js", script}};
  auto app = app::main::build_desktop(app::main::desktop_context(std::move(page)));
  ASSERT_TRUE(app) << app.error().message;

  // While a batch exports, a close request is held back and the page is asked.
  (*app)->state<app::main::AppState>()->exporting->store(true);
  // Asked every half second: a request 5 s or more after the last refused one is refused again
  // and told to the page, so one of them reaches the page once it listens.
  static platform_shell::App* target = app->get();
  static bool prevented = false;
  static int ticks = 0;
  static bool stopping = false;
  g_timeout_add(500, [](gpointer) -> gboolean {
    if (stopping) return G_SOURCE_REMOVE;
    platform_shell::WindowEvent e;
    e.label = "main";
    app::main::on_window_event(*target, e);
    prevented = prevented || e.prevent_close;
    return ++ticks < 60 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }, nullptr);

  int code = -1;
  ASSERT_TRUE(shell_test::run_with_deadline(**app, 90, &code,
      [](platform_shell::App& a, const platform_shell::RunEvent& e) {
        stopping = true;
        app::main::on_run_event(a, e);
      }));
  EXPECT_EQ(code, 0);
  const auto r = nlohmann::json::parse(slurp(root / "rel.json"));
  EXPECT_EQ(r["src"], (root / "src").string());
  EXPECT_EQ(r["version"], "");
  EXPECT_EQ(r["app_version"]["ok"], "6.0.0");
  EXPECT_EQ(r["count"]["ok"], 2);
  EXPECT_EQ(r["info"]["ok"]["total"], 2);
  EXPECT_EQ(r["seguro"]["ok"], nlohmann::json::parse(R"({"level":0,"reason":"","bad":[]})"));
  EXPECT_EQ(r["site"]["err"], "Endereço não permitido.");
  EXPECT_TRUE(r["bad"]["err"].is_string());
  EXPECT_NE(r["bad"]["err"].get<std::string>().find("quality"), std::string::npos);
  EXPECT_TRUE(r["unknown"].contains("err"));
  EXPECT_TRUE(prevented);
  EXPECT_GE(r["close_events"].get<int>(), 1);
  // A normal end leaves no crash marker.
  EXPECT_FALSE(fs::exists(root / "share" / "com.ostrel.dravik" / "em_andamento.txt"));
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
