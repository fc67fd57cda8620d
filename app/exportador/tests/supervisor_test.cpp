// The supervisor with real worker processes of the test build of the program (which carries the
// tests' weight set), a temporary data folder and Mesa's software Vulkan. Faults come from the
// worker's own test switches, set in this test's environment and inherited by the workers.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/exportador/supervisor.h"
#include "app/main/batch_monitor.h"
#include "app/main/log.h"
#include "app/suporte/cmd.h"
#include "base/tests/built_paths.h"
#include "base/utf8.h"
#include "engine/jpeg/jpeg.h"
#include "engine/tests/jpeg_maker.h"

namespace {

namespace fs = std::filesystem;
using app::exportador::FailureReport;
using app::exportador::Job;
using nlohmann::json;

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The export worker this process started and that is still alive: what a user's `kill` or the
// kernel would hit.
std::optional<pid_t> live_worker() {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = text_of(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent != ::getpid() || state == 'Z') continue;
    if (text_of(e.path() / "cmdline").find(std::string("--exportador\0", 13)) == std::string::npos) continue;
    return static_cast<pid_t>(std::stoi(name));
  }
  return std::nullopt;
}

class SupervisorSlow : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "supervisor-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    ::setenv("XDG_DATA_HOME", (root_ / "share").c_str(), 1);
    data_ = app::main::app_data_dir();
    fs::create_directories(data_);
    fs::create_directories(root_ / "fotos");
    app::main::set_log_path(data_ / "dravik.log");
    ::setenv("DRAVIK_GPU", "vulkan", 1);
    how_.data_dir = data_;
    how_.worker = built_paths::test_program;
    how_.events = [this](std::string_view name, const json& payload) {
      std::lock_guard hold(lock_);
      events_.emplace_back(std::string(name), payload);
      if (on_event_) on_event_(name, payload);
    };
    how_.reports = [this](const FailureReport& r) {
      std::lock_guard hold(lock_);
      reports_.push_back(r);
    };
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Job job(int photos, std::uint32_t w = 64, std::uint32_t h = 48) {
    Job j;
    for (int i = 0; i < photos; ++i) {
      engine::testing::JpegFixture f;
      std::vector<std::uint8_t> pixels(std::size_t{w} * h * 3);
      for (std::size_t k = 0; k < pixels.size(); ++k) pixels[k] = static_cast<std::uint8_t>(k * 7 + i);
      f.size(w, h).with(pixels).at_quality(85);
      const fs::path p = root_ / "fotos" / fmt::format("IMG_{:04}.jpg", i + 1);
      const auto bytes = engine::testing::make_jpeg(f);
      std::ofstream(p, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      j.files.push_back(p);
    }
    j.out_dir = root_ / "saida";
    j.quality = 80;
    j.look_id = "padrao";
    j.log_path = data_ / "dravik.log";
    return j;
  }

  std::expected<json, std::string> run(Job j) {
    return app::exportador::supervise(how_, std::move(j), cancel_);
  }

  std::vector<json> events(std::string_view name) {
    std::lock_guard hold(lock_);
    std::vector<json> out;
    for (const auto& [n, p] : events_) {
      if (n == name) out.push_back(p);
    }
    return out;
  }

  std::vector<std::string> outputs() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "saida")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string log() const { return text_of(data_ / "dravik.log"); }

  fs::path root_, data_;
  app::exportador::Supervision how_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex lock_;
  std::vector<std::pair<std::string, json>> events_;
  std::vector<FailureReport> reports_;
  std::function<void(std::string_view, const json&)> on_event_;
};

TEST_F(SupervisorSlow, CrashAfterThreePhotosRestartsAtLevelOneWhereItStopped) {
  ::setenv("DRAVIK_TEST_CRASH_AFTER", "3", 1);
  const auto result = run(job(10));
  ASSERT_TRUE(result) << result.error() << log();
  EXPECT_EQ((*result)["exported"], 10);
  EXPECT_EQ((*result)["total"], 10);
  EXPECT_EQ((*result)["safe_level"], 1);
  EXPECT_FALSE((*result)["cancelled"].get<bool>());

  const auto notices = events("notice");
  const auto safe = std::find_if(notices.begin(), notices.end(),
                                 [](const json& n) { return n.value("kind", "") == "safe"; });
  ASSERT_NE(safe, notices.end());
  EXPECT_EQ((*safe)["level"], 1);

  const json seguro = json::parse(text_of(data_ / "seguro.json"));
  EXPECT_EQ(seguro["level"], 1);
  EXPECT_NE(seguro["reason"].get<std::string>().find("fechou de repente (sinal 6"),
            std::string::npos);

  std::vector<std::string> want;
  for (int i = 1; i <= 10; ++i) want.push_back(fmt::format("IMG_{:04}.jpg", i));
  EXPECT_EQ(outputs(), want) << "the planned names kept, the cut photo redone, no .part left";

  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].kind, "export");
  EXPECT_EQ(reports_[0].context["status"], "sinal 6 (falha fatal: memória esgotada ou erro interno)");
  EXPECT_TRUE(reports_[0].context["gpu_ready"].get<bool>());
  // Progress never goes back after the restart.
  std::uint64_t highest = 0;
  for (const auto& p : events("progress")) {
    const auto exported = p["exported"].get<std::uint64_t>();
    EXPECT_GE(exported, highest);
    highest = std::max(highest, exported);
  }
  const std::string text = log();
  EXPECT_NE(text.find("exportador: rodada 1 terminou mal (fechou de repente (sinal 6"), std::string::npos) << text;
  EXPECT_NE(text.find("decisão: Retry { level: 1, mode: "), std::string::npos) << text;
  EXPECT_EQ(text.find("IMG_"), std::string::npos) << "photo names are anonymised";
  EXPECT_FALSE(fs::exists(data_ / "exportacao-trabalho.json"));
  EXPECT_FALSE(fs::exists(data_ / "em_andamento-detalhe.json"));
}

TEST_F(SupervisorSlow, PlainErrorEndsTheBatchOnce) {
  std::ofstream(root_ / "arquivo") << "x";
  Job j = job(2);
  j.out_dir = root_ / "arquivo" / "saida";
  app::main::mark_stage("exportacao");
  auto exporting = std::make_shared<std::atomic<bool>>(true);
  app::suporte_cmd::set_sound_sink([](std::uint32_t) {});
  app::main::run_batch_monitor(how_, j, cancel_, exporting);
  const auto failed = events("failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(events("done").empty());
  // The page reads the system's failure in Portuguese alone; the log keeps its own words.
  EXPECT_EQ(failed[0], "Não consegui criar a pasta de exportação: uma das pastas do caminho não é mais uma pasta");
  EXPECT_TRUE(reports_.empty()) << "not retried, not reported";
  EXPECT_FALSE(exporting->load());
  EXPECT_FALSE(fs::exists(data_ / "em_andamento.txt"));
  EXPECT_FALSE(fs::exists(data_ / "em_andamento-detalhe.json"));
  EXPECT_FALSE(fs::exists(data_ / "exportador-erro.txt"));
  const std::string text = log();
  EXPECT_EQ(text.find("rodada 2"), std::string::npos);
  EXPECT_NE(text.find("exportação: falhou | Não consegui criar a pasta de exportação: "), std::string::npos);
  EXPECT_NE(text.find("(Not a directory, os error 20)"), std::string::npos) << text;
}

// A job file that cannot be written ends the batch before any worker starts, and the sentence
// says what failed: space only when space ran out.
TEST_F(SupervisorSlow, JobFileThatCannotBeWrittenSaysWhatFailed) {
  const fs::path job_path = data_ / "exportacao-trabalho.json";
  struct Case {
    const char* why;
    void (*make)(const fs::path&);
  };
  const Case cases[] = {
      {"sem espaço no disco", [](const fs::path& p) { fs::create_symlink("/dev/full", p); }},
      {"é uma pasta, não um arquivo",
       [](const fs::path& p) { fs::create_directories(p / "dentro"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(job_path);
    c.make(job_path);
    const auto result = run(job(1));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              fmt::format("Não consegui preparar a exportação: não consegui gravar o arquivo do "
                          "trabalho na pasta de dados do programa ({}): {}.",
                          data_.string(), c.why));
    EXPECT_FALSE(fs::exists(root_ / "saida")) << "no worker ran";
  }
  EXPECT_NE(log().find("exportador: não consegui gravar o trabalho: cannot write " +
                       job_path.string() + ": No space left on device (os error 28)"),
            std::string::npos)
      << log();
}

// A card's file names need not be UTF-8 (Latin-1 from an old camera, or any bytes): the job
// carries them to the worker byte for byte, and each photo leaves under its name with U+FFFD in
// place of the bytes that are no text, beside a file of that name without replacing it. The
// log stays UTF-8.
// Each output keeps its photo's own name, byte for byte, also when two names differ only in
// bytes that are not UTF-8; the log shows them as text.
TEST_F(SupervisorSlow, PhotosWhoseNamesAreNotUtf8Export) {
  Job j = job(5);
  const std::string names[] = {"caf\xE9.jpg", "\xFF\xFE.jpg", "x\xE9.jpg", "x\xE8.jpg"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const fs::path renamed = root_ / "fotos" / names[i];
    fs::rename(j.files[i], renamed);
    j.files[i] = renamed;
  }
  fs::create_directories(j.out_dir);
  std::ofstream(j.out_dir / "caf\xE9.jpg") << "já estava aqui";
  const auto result = run(j);
  ASSERT_TRUE(result) << result.error() << log();
  EXPECT_EQ((*result)["exported"], 5);
  EXPECT_EQ((*result)["failed"], json::array());
  EXPECT_EQ(outputs(), (std::vector<std::string>{"IMG_0005.jpg", "caf\xE9.jpg", "caf\xE9_1.jpg",
                                                 "x\xE8.jpg", "x\xE9.jpg", "\xFF\xFE.jpg"}));
  EXPECT_EQ(text_of(j.out_dir / "caf\xE9.jpg"), "já estava aqui");
  for (const char* name : {"caf\xE9_1.jpg", "\xFF\xFE.jpg", "x\xE8.jpg", "x\xE9.jpg"}) {
    const std::string bytes = text_of(j.out_dir / name);
    EXPECT_EQ(engine::jpeg::frame_size(engine::jpeg::Bytes(
                  reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
              std::make_pair(std::uint32_t{64}, std::uint32_t{48}))
        << name;
  }
  EXPECT_TRUE(base::utf8::valid(log())) << log();
}

TEST_F(SupervisorSlow, WorkerThatNeverSpeaksGivesWayToTheRunInsideTheProgram) {
  ::setenv("DRAVIK_TEST_CHILD_DIE_AT_START", "1", 1);
  std::ofstream(data_ / "em_andamento.txt") << "exportacao";
  const auto result = run(job(3));
  ASSERT_TRUE(result) << result.error() << log();
  EXPECT_EQ((*result)["exported"], 3);
  EXPECT_EQ((*result)["safe_level"], 0);
  EXPECT_EQ(text_of(data_ / "em_andamento.txt"), "exportacao [dentro da tela]");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].title,
            "O processo de exportação do Dravik não conseguiu começar neste computador.");
  const std::string text = log();
  EXPECT_NE(text.find("tentando dentro do programa, sem subir o modo seguro"), std::string::npos) << text;
  EXPECT_NE(text.find("exportador: rodada 1 (modo seguro 0, 0 de 3 fotos já prontas)"), std::string::npos);
  EXPECT_EQ(text.find("rodada 2"), std::string::npos) << "the switch does not use up an attempt";
  EXPECT_FALSE(fs::exists(data_ / "seguro.json"));
}

TEST_F(SupervisorSlow, MissingWorkerRunsInsideTheProgramInTheSameAttempt) {
  how_.worker = root_ / "nao-existe";
  const auto result = run(job(2));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["exported"], 2);
  EXPECT_TRUE(reports_.empty());
  const std::string text = log();
  EXPECT_NE(text.find("exportador: não consegui abrir o processo separado ("), std::string::npos) << text;
  EXPECT_NE(text.find("); exportando dentro do programa"), std::string::npos) << text;
}

// Through the batch monitor: the cancelled batch ends with `done`, its line says so, no sound.
TEST_F(SupervisorSlow, CancelAnsweredByTheWorker) {
  on_event_ = [this](std::string_view name, const json&) {
    if (name == "progress") cancel_->store(true);
  };
  std::vector<std::uint32_t> sounds;
  app::suporte_cmd::set_sound_sink([&](std::uint32_t beep) { sounds.push_back(beep); });
  app::main::mark_stage("exportacao");
  auto exporting = std::make_shared<std::atomic<bool>>(true);
  // Photos large enough that the batch is still running when the cancel arrives.
  app::main::run_batch_monitor(how_, job(24, 1600, 1200), cancel_, exporting);
  const auto done = events("done");
  ASSERT_EQ(done.size(), 1u) << log();
  EXPECT_TRUE(done[0]["cancelled"].get<bool>());
  EXPECT_TRUE(done[0]["failed"].empty());
  EXPECT_LT(done[0]["exported"].get<int>(), 24);
  EXPECT_TRUE(events("failed").empty());
  EXPECT_FALSE(exporting->load());
  EXPECT_FALSE(fs::exists(data_ / "em_andamento.txt"));
  EXPECT_NE(log().find(", cancelada"), std::string::npos) << log();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(sounds.empty());
  EXPECT_TRUE(reports_.empty());
}

// A worker that does not answer the cancel: the supervisor's own summary 20 s later.
TEST_F(SupervisorSlow, CancelNotAnsweredEndsWithTheSupervisorsSummary) {
  ::setenv("DRAVIK_TEST_HANG_AFTER", "1", 1);
  ::setenv("DRAVIK_WATCHDOG_SECS", "600", 1);
  on_event_ = [this](std::string_view name, const json& p) {
    if (name == "progress" && p.value("exported", 0) >= 1) cancel_->store(true);
  };
  // The hanging writer never lets the run end; a cancel does not free it either.
  const auto result = run(job(2));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE((*result)["cancelled"].get<bool>());
  EXPECT_EQ((*result)["avg_speed"], 0.0);
  EXPECT_EQ((*result)["safe_level"], 0);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(SupervisorSlow, HangIsKilledAndRetriedOneLevelUpWithoutPersisting) {
  ::setenv("DRAVIK_TEST_HANG_AFTER", "1", 1);
  // Long enough that the retried worker's start (a sanitized GPU set-up on a loaded machine) is
  // never taken for a second hang.
  ::setenv("DRAVIK_WATCHDOG_SECS", "120", 1);
  const auto result = run(job(2));
  ASSERT_TRUE(result) << result.error() << log();
  EXPECT_EQ((*result)["exported"], 2);
  EXPECT_EQ((*result)["safe_level"], 1);
  EXPECT_FALSE(fs::exists(data_ / "seguro.json"));
  EXPECT_FALSE(fs::exists(data_ / "gpu-ruim.txt"));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_TRUE(reports_[0].context["hung"].get<bool>());
  const std::string text = log();
  EXPECT_NE(text.find("exportador: sem nenhum progresso há 120 s; encerrando o exportador"), std::string::npos);
  EXPECT_NE(text.find("travou: nenhum progresso em 120 s"), std::string::npos) << text;
}

TEST_F(SupervisorSlow, DeathAfterHelloTriesTheNextGpuModeAndMarksTheFailedOne) {
  ::setenv("DRAVIK_TEST_DIE_AFTER_HELLO", "vulkan", 1);
  const auto result = run(job(2));
  ASSERT_TRUE(result) << result.error() << log();
  EXPECT_EQ((*result)["exported"], 2);
  EXPECT_EQ((*result)["safe_level"], 0);
  const auto notices = events("notice");
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices[0]["kind"], "gpu");
  EXPECT_EQ(notices[0]["level"], 0);
  EXPECT_EQ(text_of(data_ / "gpu-ruim.txt"), "6.0.0\nvulkan\n");
  EXPECT_FALSE(fs::exists(data_ / "seguro.json"));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].context["status"], "sinal 6 (falha fatal: memória esgotada ou erro interno)");
  EXPECT_FALSE(reports_[0].context["gpu_ready"].get<bool>());
}

TEST_F(SupervisorSlow, CrashesAtEveryLevelClimbToSoftwareAndGiveUp) {
  ::setenv("DRAVIK_TEST_FAULT_LEVELS", "255", 1);
  ::setenv("DRAVIK_TEST_CRASH_AFTER", "1", 1);
  const auto result = run(job(6));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with(
      "O Dravik não conseguiu terminar a exportação neste computador, mesmo no modo mais seguro. "))
      << result.error();
  EXPECT_NE(result.error().find(" das 6 fotos já ficaram prontas"), std::string::npos);
  // One report per failed attempt; the last attempt ran without the GPU.
  ASSERT_GE(reports_.size(), 2u);
  EXPECT_EQ(reports_.back().context["gpu_mode"], "software");
  EXPECT_EQ(reports_.size(), reports_.back().context["attempt"].get<std::size_t>());
  EXPECT_EQ(json::parse(text_of(data_ / "seguro.json"))["level"], 2);
  const std::string text = log();
  EXPECT_NE(text.find("decisão: GiveUp"), std::string::npos) << text;
}

// Inside the program the watchdog stops the run through its token and the batch gives up; what
// the stopped run says afterwards reaches nobody.
TEST_F(SupervisorSlow, HangInsideTheProgramGivesUp) {
  ::setenv("DRAVIK_TEST_CHILD_DIE_AT_START", "1", 1);
  ::setenv("DRAVIK_TEST_HANG_AFTER", "1", 1);
  ::setenv("DRAVIK_WATCHDOG_SECS", "30", 1);
  const auto result = run(job(2));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("mesmo no modo mais seguro"), std::string::npos) << result.error();
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[1].context["status"], "dentro do programa");
  EXPECT_TRUE(reports_[1].context["hung"].get<bool>());
  const std::size_t heard = events("progress").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(events("progress").size(), heard);
  // The writer that hangs for ever stays behind in this process: leave without running exit
  // handlers under it.
  std::fflush(nullptr);
  if (::testing::Test::HasFailure()) std::_Exit(1);
  std::_Exit(0);
}

// A preset the faithful engine develops on the processor: light and one radial correction.
Job with_faithful_preset(Job j) {
  ::setenv("DRAVIK_PRESET_GPU", "0", 1);
  j.look_id = "meu:p1";
  j.preset = app::exportador::PresetJob{
      R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
      R"(<rdf:Description rdf:about="" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/")"
      R"( crs:PresetType="Normal" crs:Version="15.0" crs:ProcessVersion="11.0" crs:Exposure2012="+0.40">)"
      R"(<crs:MaskGroupBasedCorrections><rdf:Seq>)"
      R"(<rdf:li><rdf:Description crs:What="Correction" crs:CorrectionActive="true" crs:CorrectionAmount="1" crs:LocalShadows2012="+0.40">)"
      R"(<crs:CorrectionMasks><rdf:Seq><rdf:li crs:What="Mask/CircularGradient" crs:Top="0.2" crs:Left="0.2" crs:Bottom="0.8" crs:Right="0.8" crs:Feather="50"/></rdf:Seq></crs:CorrectionMasks></rdf:Description></rdf:li>)"
      R"(</rdf:Seq></crs:MaskGroupBasedCorrections></rdf:Description></rdf:RDF></x:xmpmeta>)",
      "Meu preset", "meu_exato", true};
  return j;
}

// A develop on the processor held far past the no-progress limit while it still steps on: the
// batch ends in its first attempt, nobody blamed.
TEST_F(SupervisorSlow, SlowDevelopThatGoesOnIsNotTakenForAHang) {
  const fs::path release = root_ / "solta";
  ::setenv("DRAVIK_TEST_STEP_WAIT", release.c_str(), 1);
  ::setenv("DRAVIK_WATCHDOG_SECS", "600", 1);
  std::optional<std::chrono::steady_clock::time_point> held;
  int reports_held = 0;
  double held_secs = 0;
  on_event_ = [&](std::string_view name, const json&) {
    if (name != "progress" || fs::exists(release)) return;
    if (!held) {
      if (log().find("[exportador] TESTE: tratamento lento") == std::string::npos) return;
      held = std::chrono::steady_clock::now();
      ::setenv("DRAVIK_WATCHDOG_SECS", "3", 1);
      return;
    }
    // The worker reports at most every 100 ms: a hundred reports hold the develop for ten
    // seconds or more, past the limit three times over.
    if (++reports_held < 100) return;
    held_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - *held).count();
    ::setenv("DRAVIK_WATCHDOG_SECS", "600", 1);
    std::ofstream(release) << "x";
  };
  const auto result = run(with_faithful_preset(job(1)));
  const std::string text = log();
  ASSERT_TRUE(result) << result.error() << text;
  ASSERT_TRUE(held) << text;
  EXPECT_GT(held_secs, 3.0);
  EXPECT_EQ((*result)["exported"], 1);
  EXPECT_EQ((*result)["safe_level"], 0);
  EXPECT_TRUE(reports_.empty());
  EXPECT_FALSE(fs::exists(data_ / "gpu-ruim.txt"));
  EXPECT_EQ(text.find("sem nenhum progresso"), std::string::npos) << text;
  EXPECT_EQ(text.find("rodada 2"), std::string::npos);
}

// A develop on the processor that stops: the watchdog ends it, and the retry goes a level down
// in the same GPU mode, which is neither marked bad nor stored.
TEST_F(SupervisorSlow, StuckDevelopOnTheProcessorDoesNotBlameTheGpu) {
  ::setenv("DRAVIK_TEST_STEP_HANG", "1", 1);
  ::setenv("DRAVIK_WATCHDOG_SECS", "600", 1);
  bool stopped = false;
  on_event_ = [&](std::string_view name, const json&) {
    // The retry starts with the long limit again, whatever its start costs.
    if (name == "notice") ::setenv("DRAVIK_WATCHDOG_SECS", "600", 1);
    if (name != "progress" || stopped) return;
    if (log().find("[exportador] TESTE: tratamento parado") == std::string::npos) return;
    stopped = true;
    ::setenv("DRAVIK_WATCHDOG_SECS", "2", 1);
  };
  const auto result = run(with_faithful_preset(job(1)));
  const std::string text = log();
  ASSERT_TRUE(result) << result.error() << text;
  EXPECT_EQ((*result)["exported"], 1);
  EXPECT_EQ((*result)["safe_level"], 1);
  EXPECT_FALSE(fs::exists(data_ / "gpu-ruim.txt"));
  EXPECT_FALSE(fs::exists(data_ / "seguro.json"));
  EXPECT_NE(text.find("exportador: sem nenhum progresso há 2 s; encerrando o exportador"),
            std::string::npos) << text;
  EXPECT_NE(text.find("decisão: Retry { level: 1, mode: \"vulkan\", mark_bad: None, persist: false }"),
            std::string::npos) << text;
  std::vector<json> safe;
  for (const auto& n : events("notice")) {
    if (n["kind"] == "safe") safe.push_back(n);
  }
  ASSERT_EQ(safe.size(), 1u);
  EXPECT_EQ(safe[0]["level"], 1);
  EXPECT_EQ(safe[0]["msg"],
            "Uma foto demorou demais para tratar. Liguei o modo seguro (menos fotos ao mesmo "
            "tempo) e vou continuar de onde parou.");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_TRUE(reports_[0].context["hung"].get<bool>());
}

// Three workers ended from outside during a batch, each after it wrote a photo: SIGKILL,
// SIGKILL while the cgroup counts an out-of-memory kill, SIGTERM. None of it is the GPU's doing;
// only the want of memory lowers the level, and only for this batch.
TEST_F(SupervisorSlow, WorkersKilledFromOutsideStayAtTheirLevelUnlessShortOfMemory) {
  ::unsetenv("DRAVIK_GPU");
  how_.memory_events = root_ / "memory.events";
  const auto oom_kills = [this](int n) {
    std::ofstream(how_.memory_events) << fmt::format("low 0\nhigh 0\nmax 0\noom {0}\noom_kill {0}\noom_group_kill 0\n", n);
  };
  oom_kills(4);
  // Each worker is killed at its first report of a photo it wrote itself.
  std::vector<pid_t> killed;
  std::optional<std::pair<pid_t, int>> first_seen;
  on_event_ = [&](std::string_view name, const json& p) {
    if (name != "progress" || killed.size() >= 3) return;
    const auto pid = live_worker();
    if (!pid || std::find(killed.begin(), killed.end(), *pid) != killed.end()) return;
    const int exported = p.value("exported", 0);
    if (!first_seen || first_seen->first != *pid) first_seen.emplace(*pid, exported);
    if (exported <= first_seen->second) return;
    killed.push_back(*pid);
    if (killed.size() == 2) oom_kills(5);
    ::kill(*pid, killed.size() == 3 ? SIGTERM : SIGKILL);
  };
  // Photos large enough that every worker reports before it has finished the batch.
  const auto result = run(job(60, 400, 300));
  const std::string text = log();
  ASSERT_TRUE(result) << result.error() << text;
  ASSERT_EQ(killed.size(), 3u) << text;
  EXPECT_EQ((*result)["exported"], 60);
  EXPECT_EQ((*result)["safe_level"], 1);
  EXPECT_FALSE(fs::exists(data_ / "seguro.json"));
  EXPECT_FALSE(fs::exists(data_ / "gpu-ruim.txt"));

  std::vector<std::string> want;
  for (int i = 1; i <= 60; ++i) want.push_back(fmt::format("IMG_{:04}.jpg", i));
  EXPECT_EQ(outputs(), want) << "each photo once, under its planned name";

  ASSERT_EQ(reports_.size(), 1u) << "the plain kills file none";
  EXPECT_EQ(reports_[0].kind, "export");
  EXPECT_EQ(reports_[0].detail, "O exportador foi encerrado de fora por falta de memória (sinal 9)");
  EXPECT_EQ(reports_[0].context["gpu_mode"], "padrao");
  EXPECT_EQ(reports_[0].context["safe_level"], 0);

  std::vector<std::pair<int, std::string>> notices;
  for (const auto& n : events("notice")) notices.emplace_back(n["level"], n["msg"]);
  const std::string outside =
      "O exportador foi encerrado de fora (por outro programa ou pelo sistema). Continuando de "
      "onde parou, no mesmo modo.";
  const std::string memory =
      "O exportador foi encerrado de fora por falta de memória. Se puder, feche outros "
      "programas; liguei o modo seguro (com menos memória) e vou continuar de onde parou.";
  EXPECT_EQ(notices, (std::vector<std::pair<int, std::string>>{{0, outside}, {1, memory}, {1, outside}}));

  EXPECT_NE(text.find("decisão: Retry { level: 0, mode: \"padrao\", mark_bad: None, persist: false }"),
            std::string::npos) << text;
  EXPECT_NE(text.find("decisão: Retry { level: 1, mode: \"padrao\", mark_bad: None, persist: false }"),
            std::string::npos) << text;
  EXPECT_NE(text.find("exportador: rodada 4 ("), std::string::npos);
  EXPECT_EQ(text.find("exportador: rodada 5 ("), std::string::npos);
  EXPECT_EQ(text.find("DirectX"), std::string::npos) << "no attempt in a mode this build lacks";
  std::uint64_t highest = 0;
  for (const auto& p : events("progress")) {
    const auto exported = p["exported"].get<std::uint64_t>();
    EXPECT_GE(exported, highest);
    highest = std::max(highest, exported);
  }
}

// Every worker killed as soon as it reports: the batch gives up after the sixth, saying why, and
// leaves no report and no safer mode behind.
TEST_F(SupervisorSlow, WorkersKilledAgainAndAgainGiveUpWithoutReports) {
  ::unsetenv("DRAVIK_GPU");
  std::vector<pid_t> killed;
  on_event_ = [&](std::string_view name, const json&) {
    if (name != "progress") return;
    const auto pid = live_worker();
    if (!pid || std::find(killed.begin(), killed.end(), *pid) != killed.end()) return;
    killed.push_back(*pid);
    ::kill(*pid, SIGKILL);
  };
  const auto result = run(job(20, 400, 300));
  const std::string text = log();
  ASSERT_FALSE(result) << text;
  EXPECT_EQ(killed.size(), 6u);
  EXPECT_TRUE(result.error().starts_with(
      "O Dravik não conseguiu terminar a exportação: o exportador foi encerrado de fora (por "
      "outro programa ou pelo sistema) repetidas vezes, e por isso nenhum modo mais seguro foi "
      "tentado. "))
      << result.error();
  EXPECT_NE(result.error().find(" das 20 fotos já ficaram prontas na pasta de exportação."),
            std::string::npos);
  EXPECT_TRUE(reports_.empty());
  for (const auto& n : events("notice")) EXPECT_EQ(n["level"], 0);
  EXPECT_FALSE(fs::exists(data_ / "seguro.json"));
  EXPECT_FALSE(fs::exists(data_ / "gpu-ruim.txt"));
  EXPECT_NE(text.find("exportador: rodada 6 terminou mal (foi encerrado de fora (sinal 9)); "),
            std::string::npos) << text;
  EXPECT_NE(text.find("decisão: GiveUp"), std::string::npos);
}

// Preferred or next in line, a mode of back ends this build cannot open is never started.
TEST_F(SupervisorSlow, GpuModesThisBuildCannotOpenAreSkipped) {
  ::unsetenv("DRAVIK_GPU");
  ::setenv("DRAVIK_TEST_DIE_AFTER_HELLO", "padrao", 1);
  Job j = job(2);
  j.gpu_pref = "dx12";
  const auto result = run(j);
  const std::string text = log();
  ASSERT_TRUE(result) << result.error() << text;
  EXPECT_EQ((*result)["exported"], 2);
  EXPECT_EQ(text_of(data_ / "gpu-ruim.txt"), "6.0.0\npadrao\n");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].context["gpu_mode"], "padrao");
  EXPECT_NE(text.find("decisão: Retry { level: 0, mode: \"vulkan\", mark_bad: Some(\"padrao\")"),
            std::string::npos) << text;
  EXPECT_EQ(text.find("exportador: rodada 3 ("), std::string::npos);
  EXPECT_EQ(text.find("DirectX"), std::string::npos);
}

}  // namespace
