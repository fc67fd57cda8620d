// The page's own end-to-end self tests, each in the real program's window under a private X
// server: a folder of test JPEGs (with bursts by capture time), an empty destination and a fresh
// data home; the program runs the chosen self test and writes its report, which is read here.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gdk/gdk.h>
#include <nlohmann/json.hpp>

#include "app/tests/child.h"
#include "app/tests/preset_xmp.h"
#include "base/tests/built_paths.h"
#include "engine/jpeg/jpeg.h"
#include "engine/tests/jpeg_maker.h"
#include "platform/net/tests/https_server.h"
#include "platform/shell/tests/harness.h"
#include "tools/update_sign.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The driver gives the page 2 s to load, up to 10 s for the test function to appear and 150 s
// for the report; the rest covers start-up and shutdown of a sanitizer build.
constexpr auto kRunLimit = std::chrono::seconds(185);
// The driver calls the test 2 s after the window opens, once the page's function exists (it
// looks for 10 s).
constexpr auto kStartLimit = std::chrono::seconds(45);

constexpr std::string_view kDriverTimeout = "sem resposta da tela em 150 s";

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The update service of the update tests: it offers 6.0.1, whose package is the test program
// built with that version, signed with a key made here. The program that runs is a copy of the
// test program in the test's folder, so the installation replaces the copy, never the build's.
struct UpdateService {
  UpdateService(const fs::path& folder) {
    package = file_bytes(built_paths::test_program_next);
    program = folder / "programa" / "dravik_test_program";
    fs::create_directories(program.parent_path());
    fs::copy_file(built_paths::test_program, program);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const update_sign::KeyPair key = update_sign::generate();
    server = std::make_unique<platform_net::testing::HttpsServer>([this](const platform_net::testing::Request& r) {
      if (r.target == "/latest.json") return platform_net::testing::Response{200, {}, manifest};
      return platform_net::testing::Response{200, {}, package};
    });
    manifest = json{{"version", "6.0.1"},
                    {"platforms", {{"linux-x86_64", {{"url", server->base() + "/dravik"},
                                                     {"signature", update_sign::manifest_signature(key, package, "6.0.1")}}}}}}
                   .dump();
    settings = folder / "servico.json";
    std::ofstream(settings) << json{{"manifest", server->base() + "/latest.json"},
                                    {"pubkey", update_sign::public_key_text(key)},
                                    {"ca_file", server->ca_file()}}.dump();
  }

  std::string package;
  std::string manifest;
  fs::path program;
  fs::path settings;
  std::unique_ptr<platform_net::testing::HttpsServer> server;
};

std::vector<std::uint8_t> selftest_photo(unsigned seed, const std::string& date, const std::string& subsec) {
  constexpr std::uint32_t w = 480, h = 320;
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> px(std::size_t{w} * h * 3);
  // A soft gradient with a bright block and some grain: something to detect, render and grade.
  const unsigned bx = 60 + rng() % 300, by = 40 + rng() % 200;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool block = x >= bx && x < bx + 80 && y >= by && y < by + 60;
      const unsigned grain = rng() % 24;
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(block ? 220 : 40 + x * 120 / w + grain);
      p[1] = static_cast<std::uint8_t>(block ? 200 : 60 + y * 100 / h + grain);
      p[2] = static_cast<std::uint8_t>(block ? 90 : 80 + (seed * 37) % 60 + grain);
    }
  }
  const auto exif = engine::testing::fields([&](engine::jpeg::ExifFields& e) {
    e.make = "Teste";
    e.model = "Camera 1";
    e.date = date;
    e.sub_second = subsec;
    e.iso = 800;
  });
  return engine::testing::make_jpeg(engine::testing::JpegFixture{}
                                        .size(w, h)
                                        .with(std::move(px))
                                        .at_quality(90)
                                        .marker(0xE1, engine::testing::exif_payload(engine::jpeg::build_exif(exif))));
}

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// 30 photos: three bursts (8 frames 100 ms apart, 6 frames 150 ms apart, 4 frames 200 ms apart)
// and 12 single shots a minute apart, the last six on the next day. The previews' test (mode 5)
// and the export options' test (mode 10) also find an empty photo file first in the folder.
void make_import_folder(const fs::path& dir, int mode) {
  fs::create_directories(dir);
  unsigned seed = 1;
  auto burst = [&](std::string_view prefix, const std::string& second, int frames, int step_ms) {
    for (int k = 0; k < frames; ++k) {
      const int ms = step_ms * k;
      const std::string date = fmt::format("2025:06:14 15:{}:{:02}", second, ms / 1000);
      write_file(dir / fmt::format("{}_{:02}.jpg", prefix, k), selftest_photo(seed++, date, fmt::format("{:03}", ms % 1000)));
    }
  };
  burst("corrida_a", "10", 8, 100);
  burst("corrida_b", "20", 6, 150);
  burst("corrida_c", "30", 4, 200);
  for (int k = 0; k < 12; ++k) {
    write_file(dir / fmt::format("avulsa_{:02}.jpg", k),
               selftest_photo(seed++, fmt::format("2025:06:{} 16:{:02}:00", k < 6 ? 14 : 15, k), "000"));
  }
  if (mode == 5 || mode == 10) write_file(dir / "a_vazia.jpg", {});
}

// Two presets stored by an earlier run: "Teste dos cartões" and a warm one written by hand.
void store_presets(const fs::path& folder) {
  fs::create_directories(folder);
  std::ofstream(folder / "p1734182400123.xmp")
      << app_test::preset_xmp("crs:Exposure2012=\"+0.50\" crs:Saturation=\"-40\"");
  std::ofstream(folder / "p1734182400456.xmp")
      << app_test::preset_xmp("crs:Exposure2012=\"+0.50\" crs:Contrast2012=\"+20\" crs:Highlights2012=\"-30\" "
                              "crs:Shadows2012=\"+25\" crs:PostCropVignetteAmount=\"-20\"");
  std::ofstream(folder / "index.json")
      << R"([{"id":"p1734182400123","name":"Teste dos cartões"},{"id":"p1734182400456","name":"Warm"}])";
}

std::string tail_of(const fs::path& file, std::size_t bytes = 6000) {
  const std::string all = app_test::file_text(file);
  return all.size() <= bytes ? all : all.substr(all.size() - bytes);
}

// The X screen as a PNG file, cut to what is drawn on it (the empty screen is pure black, the
// window never is); false when it cannot be had.
bool save_screen(const fs::path& png) {
  static const bool ready = gdk_init_check(nullptr, nullptr);
  if (!ready) return false;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* screen = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (screen == nullptr) return false;
  const int w = gdk_pixbuf_get_width(screen), h = gdk_pixbuf_get_height(screen);
  const int stride = gdk_pixbuf_get_rowstride(screen), step = gdk_pixbuf_get_n_channels(screen);
  const guchar* px = gdk_pixbuf_read_pixels(screen);
  int right = 0, bottom = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = px + static_cast<std::ptrdiff_t>(y) * stride + x * step;
      if (p[0] != 0 || p[1] != 0 || p[2] != 0) {
        right = std::max(right, x + 1);
        bottom = std::max(bottom, y + 1);
      }
    }
  }
  GdkPixbuf* picture = right > 0 ? gdk_pixbuf_new_subpixbuf(screen, 0, 0, right, bottom) : g_object_ref(screen);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(picture, png.c_str(), "png", &error, nullptr);
  if (error != nullptr) g_error_free(error);
  g_object_unref(picture);
  g_object_unref(screen);
  return saved;
}

// What the harness does on a self test's phase notes. With DRAVIK_SCREENSHOTS set to a folder
// (scripts/screenshots), every moment a note names is saved there as "<mode>-<n>-<name>.png". A
// note {"remover": "destino"} removes the export folder, as a person may once a batch has ended.
struct PhaseNotes {
  fs::path folder;
  int mode = 0;
  fs::path dest;
  std::string last_note;

  void look(const fs::path& note) {
    if (!fs::exists(note)) return;
    std::string text = app_test::file_text(note);
    if (text == last_note) return;
    last_note = std::move(text);
    const json n = json::parse(last_note, nullptr, false);
    if (!n.is_object()) return;
    if (n.value("remover", "") == "destino") {
      std::error_code ec;
      fs::remove_all(dest, ec);
    }
    if (folder.empty() || !n.contains("passo") || !n["passo"].is_string()) return;
    const std::string name = fmt::format("{:02}-{:02}-{}.png", mode, n.value("n", 0), n["passo"].get<std::string>());
    if (name.find('/') == std::string::npos) (void)save_screen(folder / name);
  }
};

class PageSelfTestSlow : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    const std::string why = shell_test::start_display();
    if (!why.empty()) GTEST_SKIP() << "no display server: " << why;
    std::string pattern = (fs::temp_directory_path() / "page-selftest-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    make_import_folder(root_ / "fotos", GetParam());
    fs::create_directories(root_ / "prontas");
    // JavaScriptCore is built without RTTI and calls the program's own (instrumented) copy of
    // std::shared_ptr's out-of-line release when it frees a JavaScript context; the sanitizer's
    // type check then finds no type information behind the library's vtables and ends the
    // program at a random moment. Only that check, only in shared_ptr's own code, is waived.
    const fs::path waiver = root_ / "ubsan.supp";
    std::ofstream(waiver) << "vptr:bits/shared_ptr_base.h\n";
    std::string options = std::getenv("UBSAN_OPTIONS") ? std::getenv("UBSAN_OPTIONS") : "";
    if (!options.empty()) options += ':';
    ::setenv("UBSAN_OPTIONS", (options + "print_stacktrace=1:suppressions=" + waiver.string()).c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  fs::path root_;
};

// How one run of the program ended: its wait status (none when it was stopped) and whether the
// page's self test had begun (its first phase note, written as the test starts, or its report).
struct ProgramRun {
  std::optional<int> status;
  bool started = false;
};

ProgramRun run_program(const fs::path& program, const std::vector<std::string>& env, const fs::path& report,
                       const fs::path& errors, PhaseNotes& shots) {
  ProgramRun run;
  app_test::Child child({program.string()}, env, errors);
  if (!child.started()) return run;
  const fs::path note = report.string() + ".fase1";
  const auto begin = std::chrono::steady_clock::now();
  for (;;) {
    if ((run.status = child.wait_for(std::chrono::milliseconds(0)))) break;
    run.started = run.started || fs::exists(note) || fs::exists(report);
    shots.look(note);
    const auto spent = std::chrono::steady_clock::now() - begin;
    if ((!run.started && spent >= kStartLimit) || spent >= kRunLimit) {
      child.kill();
      child.wait();
      break;
    }
    // The standard output is drained while waiting, so a talkative child never blocks on it.
    if (!child.line(std::chrono::milliseconds(50)) &&
        (run.status = child.wait_for(std::chrono::milliseconds(50)))) {
      break;
    }
  }
  run.started = run.started || fs::exists(note) || fs::exists(report);
  return run;
}

TEST_P(PageSelfTestSlow, PassesInTheProgramsWindow) {
  const int mode = GetParam();
  const fs::path report = root_ / "relatorio.json";
  const fs::path errors = root_ / "stderr.txt";
  std::vector<std::string> env = {
      "QUELDAR_SELFTEST=" + report.string(),
      "QUELDAR_SRC=" + (root_ / "fotos").string(),
      "QUELDAR_DEST=" + (root_ / "prontas").string(),
      fmt::format("QUELDAR_MODE={}", mode),
      // The GPU is opened in the program itself, without probe children.
      "DRAVIK_SONDA=0",
  };
  // The update tests are told which version the update service offers.
  std::optional<UpdateService> service;
  fs::path program = built_paths::test_program;
  if (mode == 7 || mode == 8) {
    env.emplace_back("QUELDAR_NOVA_VERSAO=6.0.1");
    service.emplace(root_);
    env.push_back("DRAVIK_TEST_SERVICE=" + service->settings.string());
    program = service->program;
  }

  // The driver starts the test once, a fixed time after the window opens; on a busy machine the
  // page may not have loaded by then and the test never begins. Such a run is tried again (at
  // most three times), each time in a fresh data home.
  PhaseNotes shots{{}, mode, root_ / "prontas", {}};
  if (const char* folder = std::getenv("DRAVIK_SCREENSHOTS")) shots.folder = folder;
  ProgramRun run;
  for (int attempt = 1; attempt <= 3 && !run.started; ++attempt) {
    const fs::path home = root_ / fmt::format("share{}", attempt);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    // The presets' test (mode 6) finds two presets stored by an earlier run.
    if (mode == 6) store_presets(home / "com.ostrel.dravik" / "presets");
    run = run_program(program, env, report, errors, shots);
    if (!run.started) std::cout << "attempt " << attempt << ": the self test did not begin\n" << tail_of(errors, 2000);
  }
  ASSERT_TRUE(run.started) << (run.status ? fmt::format("the program ended (wait status {})", *run.status)
                                          : std::string("the driver's start script found no page"))
                           << " before the page's self test began, three times\n" << tail_of(errors);
  ASSERT_TRUE(run.status) << "the program did not end within " << kRunLimit.count() << " s\n"
                          << tail_of(errors);
  const int status = *run.status;

  ASSERT_TRUE(fs::exists(report)) << "no report; wait status " << status << "\n" << tail_of(errors);
  const std::string text = app_test::file_text(report);
  const json r = json::parse(text, nullptr, false);
  ASSERT_TRUE(r.is_object()) << "the report is not a JSON object: " << text;
  std::vector<std::string> complaints;
  if (r.contains("errors") && r["errors"].is_array()) {
    for (const json& e : r["errors"]) complaints.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  }
  if (complaints.size() == 1 && complaints[0] == kDriverTimeout) {
    FAIL() << "the page did not report within 150 s (the driver's own report)\n" << tail_of(errors);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the program did not exit with code 0 after the report; wait status " << status << "\n" << tail_of(errors);
  if (r.value("ok", false) == true) {
    std::cout << "report: " << text << "\n";
    if (mode == 8) {
      EXPECT_EQ(r.value("version", ""), "6.0.1") << text;
      EXPECT_TRUE(file_bytes(service->program) == service->package) << "the installed program is not the package";
    }
    return;
  }
  std::string listed;
  for (const std::string& c : complaints) listed += "\n  - " + c;
  ADD_FAILURE() << "self test " << mode << " failed:" << (listed.empty() ? " (no errors listed)" : listed)
                << "\nreport: " << text;
}

INSTANTIATE_TEST_SUITE_P(Modes, PageSelfTestSlow, testing::Range(1, 19),
                         [](const testing::TestParamInfo<int>& info) {
                           return fmt::format("selftest{}", info.param);
                         });

}  // namespace
