/*
 * Runs app::main::start_up on a temporary data folder and checks what it leaves on disk, in the
 * log, in the pending reports and in the engine's safe level. A test plants the files that an
 * interrupted run would leave (stage marker, GPU mode files, batch job, safe state), calls run,
 * then reads the results back through log, safe_file and reports. Planting has to come before run,
 * since start_up is what consumes these files. Two parameterised suites cover calibration and
 * export crashes, and two plain tests call stage_kind and crash_details directly. Part files of a
 * leftover job are deleted in the background, so that test polls the log for the closing line.
 */
#include "app/main/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/exportador/safe.h"
#include "app/main/log.h"
#include "app/main/panic.h"
#include "app/suporte/suporte.h"
#include "app/tests/temp_home.h"
#include "base/log.h"
#include "base/os_error.h"
#include "engine/diag.h"
#include "engine/process.h"
#include "platform/os/panic.h"
#include "platform/os/system.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using app_test::is_log_line;
using app_test::lines_of;

// The marker text for a calibration. stage_kind classifies it by its opening word, while the log,
// the reason and the report repeat it whole, so the tests build their expected texts from it.
constexpr std::string_view kCalibration = "calibração dos acabamentos (prévia)";
constexpr std::string_view kExport =
    "exportação de 12 fotos (lado maior 3500 px, qualidade 80%, acabamento Preset Vireo)";

// Holds one AppState for the whole test, so a test that calls run several times starts the program
// again on the same state and, unless it clears data_, on the same files.
class StartUp : public app_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(data_);
  }
  // Replaces what the file held before. The stream is a temporary, so it is closed and its text
  // written out by the end of the statement, before a later run reads the file.
  void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // With no arguments this is the ordinary start: no lock error and the folder's path held. Tests
  // of a missing lock pass an errno value.
  void run(std::optional<int> unlocked_error = std::nullopt, bool this_machine_only = false,
           app::main::FolderHold::Path path = app::main::FolderHold::Path::Held) {
    app::main::StartUpOptions options;
    // Short enough to wait for, yet long enough for a part file of 59 s to pass one minute before
    // the second attempt (59 + 2 = 61).
    options.cleanup_retry = 2s;
    options.unlocked_error = unlocked_error;
    options.this_machine_only = this_machine_only;
    options.path = path;
    app::main::start_up(state_, options);
  }
  // Reads the file anew on each call, which is what lets a test poll for a line written by a
  // background thread.
  std::vector<std::string> log() { return lines_of(slurp(data_ / "dravik.log")); }
  bool logged(std::string_view message) {
    const auto lines = log();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return is_log_line(l, message); });
  }
  // Parses without exceptions: a missing or broken file gives a discarded value, which is_object()
  // refuses.
  json safe_file() { return json::parse(slurp(data_ / "seguro.json"), nullptr, false); }
  std::vector<app::suporte::Pending> reports() { return app::suporte::list_pending(data_); }

  app::main::AppState state_;
};

TEST_F(StartUp, CreatesTheDataFolderRotatesALargeLogAndWritesTheStartLine) {
  // SetUp has already made the folder, so it is removed to make start_up create it itself.
  fs::remove_all(data_);
  run();
  EXPECT_TRUE(fs::is_directory(data_));
  // The next start finds a log one byte over the limit.
  const std::string big(512'001, 'x');
  // Both generations exist before the start: the large log must replace the older one, and that
  // older text is lost. The new log then holds only the start line.
  put(data_ / "dravik.log", big);
  put(data_ / "dravik.log.antigo", "older generation");
  run();
  EXPECT_EQ(slurp(data_ / "dravik.log.antigo"), big);
  const auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  // "<stamp> | === Dravik 6.0.0 aberto | <system> | <cpu> | <n> núcleos | memória <total> MB
  // (livre <free> MB)", the system and memory as this computer tells them.
  const auto memory = platform_os::memory();
  ASSERT_TRUE(memory);
  const std::string head = "=== Dravik 6.0.0 aberto | ";
  const std::string tail =
      fmt::format(" | {} | {} núcleos | memória {} MB (livre ", platform_os::cpu_name().value_or(""),
                  platform_os::logical_processors(), memory->total_bytes / 1048576);
  const std::string& line = lines[0];
  // The message begins after a 26-byte prefix. The min keeps substr from throwing on a shorter
  // line, so the assertion can fail with the line printed.
  ASSERT_TRUE(is_log_line(line, line.substr(std::min<std::size_t>(line.size(), 26)))) << line;
  const std::string message = line.substr(26);
  // The free memory changes from moment to moment, so the text is compared up to "(livre " and
  // then only its ending is checked.
  EXPECT_TRUE(message.starts_with(head + engine::diag::os_version() + tail)) << message;
  EXPECT_NE(engine::diag::os_version().find("Linux"), std::string::npos);
  EXPECT_TRUE(message.ends_with(" MB)")) << message;
  EXPECT_GT(memory->total_bytes / 1048576, 0u);
  // No marker: nothing to recover.
  EXPECT_FALSE(state_.take_previous_crash());
  EXPECT_TRUE(reports().empty());
}

TEST_F(StartUp, RoutesEngineLinesAndPanicsIntoTheLog) {
  run();
  base::log::info("engine", "GPU: mensagem do motor");
  // The panic line names the source file where the InternalError is built, which is this one;
  // moving or renaming this file means changing the path expected below.
  platform_os::report_panic(std::make_exception_ptr(platform_os::InternalError("quebrou")));
  EXPECT_TRUE(logged("GPU: mensagem do motor"));
  const auto lines = log();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("| ERRO INTERNO (panic): app/main/tests/startup_test.cpp:") != std::string::npos &&
           l.ends_with(": quebrou");
  }));
  // The panic is kept in memory as well as logged, with its backtrace.
  const auto last = app::main::last_panic();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->backtrace.empty());
}

// A calibration crash blames the GPU mode that was being opened.
struct BlameCase {
  const char* name;
  const char* probed;  // content of gpu-sondada.txt, null for no file
  const char* recorded;  // content of gpu.txt, null for no file
  const char* blamed;  // the mode named in the log, null for none
  const char* bad_file;  // gpu-ruim.txt afterwards, null for no file
};

// Lets GoogleTest print the case's name in a failure instead of the raw bytes of the struct.
void PrintTo(const BlameCase& c, std::ostream* os) { *os << c.name; }

class CalibrationCrash : public StartUp, public testing::WithParamInterface<BlameCase> {};

// Each case plants the calibration marker, so the raised level, the reason and the report are the
// same for all four; only the blamed mode and gpu-ruim.txt differ.
TEST_P(CalibrationCrash, MarksTheModeDeletesBothGpuFilesAndRaisesTheLevel) {
  const BlameCase& c = GetParam();
  put(data_ / "em_andamento.txt", kCalibration);
  // A null leaves the file out, which is a different case from an empty file.
  if (c.probed) put(data_ / "gpu-sondada.txt", c.probed);
  if (c.recorded) put(data_ / "gpu.txt", c.recorded);
  run();

  EXPECT_FALSE(fs::exists(data_ / "em_andamento.txt"));
  EXPECT_FALSE(fs::exists(data_ / "gpu-sondada.txt"));
  EXPECT_FALSE(fs::exists(data_ / "gpu.txt"));
  // gpu-ruim.txt holds the program's version on its first line and the mode on the second.
  if (c.bad_file) {
    EXPECT_EQ(slurp(data_ / "gpu-ruim.txt"), c.bad_file);
  } else {
    EXPECT_FALSE(fs::exists(data_ / "gpu-ruim.txt"));
  }
  if (c.blamed) {
    EXPECT_TRUE(logged(fmt::format("placa de vídeo: o modo \"{}\" estava em uso quando o programa "
                                   "fechou; não será usado primeiro da próxima vez",
                                   c.blamed)));
  }
  const std::string reason = fmt::format("o programa fechou de repente durante a {}", kCalibration);
  const json safe = safe_file();
  ASSERT_TRUE(safe.is_object());
  // The default of -1 makes a missing key fail the comparison rather than pass as some valid
  // level.
  EXPECT_EQ(safe.value("level", -1), 1);
  EXPECT_EQ(safe.value("reason", ""), reason);
  EXPECT_EQ(safe.value("version", ""), "6.0.0");
  // The level must be in force in the running process too, not only stored for the next start.
  EXPECT_EQ(engine::process::safe_level(), 1);
  EXPECT_TRUE(logged(fmt::format("ATENÇÃO: na última vez o programa fechou sem terminar esta "
                                 "etapa: {}",
                                 kCalibration)));
  EXPECT_TRUE(logged("modo seguro 1 ligado: o programa fechou de repente durante a calibração"));

  const auto stored = reports();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].kind, "crash");
  EXPECT_EQ(stored[0].stage, "calibracao");
  EXPECT_EQ(stored[0].summary,
            fmt::format("O Dravik fechou de repente na última vez, durante: {}.", kCalibration));
  // Taking the crash empties it, so the second call returns nothing and the stage is handed over
  // once.
  EXPECT_EQ(state_.take_previous_crash(), std::string(kCalibration));
  EXPECT_FALSE(state_.take_previous_crash());
}

// Probed: gpu-sondada.txt wins over gpu.txt, so dx12 is blamed although vulkan is recorded.
// Recorded: without a probed mode gpu.txt is used, and " vulkan \n" is trimmed to "vulkan".
// Software: the mode is named in the log but not written to gpu-ruim.txt. NoMode: the level still
// rises with no mode to blame.
INSTANTIATE_TEST_SUITE_P(
    Modes, CalibrationCrash,
    testing::Values(BlameCase{"Probed", "dx12\n", "vulkan", "dx12", "6.0.0\ndx12\n"},
                    BlameCase{"Recorded", nullptr, " vulkan \n", "vulkan", "6.0.0\nvulkan\n"},
                    BlameCase{"Software", "software", "vulkan", "software", nullptr},
                    BlameCase{"NoMode", nullptr, nullptr, nullptr, nullptr}),
    [](const testing::TestParamInfo<BlameCase>& info) { return std::string(info.param.name); });

// One export crash: suffix is appended to the stage text, and the two levels are the safe level
// stored before the start and the one expected after it.
struct ExportCase {
  const char* name;
  const char* suffix;
  int level_before;
  int level_after;
};

void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.name; }

class ExportCrash : public StartUp, public testing::WithParamInterface<ExportCase> {};

TEST_P(ExportCrash, RaisesTheLevelOnlyForAnExportInsideTheProgramAndNeverTouchesGpuFiles) {
  const ExportCase& c = GetParam();
  const std::string stage = std::string(kExport) + c.suffix;
  put(data_ / "em_andamento.txt", stage);
  // The 7 among the file names is deliberately not a text. The numbers differ from one another, so
  // a mix-up between fields would show in the report's context below.
  put(data_ / "em_andamento-detalhe.json",
      R"({"attempt":2,"done":5,"fly":["foto-1.jpg",7,"foto-2.jpg"],"level":1,"total":12})");
  put(data_ / "gpu.txt", "vulkan");
  put(data_ / "gpu-sondada.txt", "dx12");
  // Level 0 is represented by the absence of seguro.json, before the start as well as after it.
  if (c.level_before > 0) {
    app::exportador::write_safe_state(data_, static_cast<std::uint8_t>(c.level_before), "antes");
  }
  run();

  EXPECT_EQ(slurp(data_ / "gpu.txt"), "vulkan");
  EXPECT_EQ(slurp(data_ / "gpu-sondada.txt"), "dx12");
  EXPECT_FALSE(fs::exists(data_ / "gpu-ruim.txt"));
  EXPECT_FALSE(fs::exists(data_ / "em_andamento-detalhe.json"));
  EXPECT_EQ(engine::process::safe_level(), c.level_after);
  if (c.level_after == 0) {
    EXPECT_FALSE(fs::exists(data_ / "seguro.json"));
  } else {
    EXPECT_EQ(safe_file().value("level", -1), c.level_after);
  }
  // A changed level brings a new reason that holds the whole stage text. An unchanged one must
  // leave the file's reason "antes" alone, which also covers InsideAt2, where the level is already
  // at 2 and goes no higher.
  if (c.level_after != c.level_before) {
    EXPECT_EQ(safe_file().value("reason", ""),
              fmt::format("o programa fechou de repente durante a {}", stage));
    // The log sums the stage up as "exportação (dentro da tela)", unlike the reason in
    // seguro.json, which repeats the photo count and settings.
    EXPECT_TRUE(logged(fmt::format("modo seguro {} ligado: o programa fechou de repente durante a "
                                   "exportação (dentro da tela)",
                                   c.level_after)));
  } else if (c.level_before > 0) {
    EXPECT_EQ(safe_file().value("reason", ""), "antes");
  }

  const auto stored = reports();
  // A report is stored in every case, including the worker cases that leave the level as it was.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].kind, "crash");
  EXPECT_EQ(stored[0].stage, "exportacao");
  const json& context = stored[0].payload["context"];
  EXPECT_EQ(context.value("feitas", -1), 5);
  EXPECT_EQ(context.value("total", -1), 12);
  EXPECT_EQ(context.value("rodada", -1), 2);
  // This is the level written in the detail file (1), not the one before or after the start:
  // WorkerAt0 expects 1 here although both its levels are 0.
  EXPECT_EQ(context.value("modo_seguro", -1), 1);
  EXPECT_EQ(state_.take_previous_crash(), stage);
  EXPECT_FALSE(state_.take_previous_crash());
}

// The suffix " [dentro da tela]" decides: without it the level stays (0 to 0, 1 to 1), with it the
// level goes up by one to a ceiling of 2 (0 to 1, 1 to 2, 2 to 2).
INSTANTIATE_TEST_SUITE_P(Levels, ExportCrash,
                         testing::Values(ExportCase{"WorkerAt0", "", 0, 0},
                                         ExportCase{"WorkerAt1", "", 1, 1},
                                         ExportCase{"InsideAt0", " [dentro da tela]", 0, 1},
                                         ExportCase{"InsideAt1", " [dentro da tela]", 1, 2},
                                         ExportCase{"InsideAt2", " [dentro da tela]", 2, 2}),
                         [](const testing::TestParamInfo<ExportCase>& info) {
                           return std::string(info.param.name);
                         });

// A marker that matches neither known stage still yields a report and a previous crash, but raises
// no safe level.
TEST_F(StartUp, AnyOtherStageIsReportedAsStartUpAndTouchesNoGpuFile) {
  put(data_ / "em_andamento.txt", "abc");
  put(data_ / "gpu-sondada.txt", "dx12");
  run();
  EXPECT_EQ(slurp(data_ / "gpu-sondada.txt"), "dx12");
  EXPECT_FALSE(fs::exists(data_ / "seguro.json"));
  const auto stored = reports();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].stage, "inicio");
  EXPECT_EQ(state_.take_previous_crash(), "abc");
}

// "calibração" and "exportação" have ten letters but twelve bytes in UTF-8, as ç and ã take two
// each. "exportaçã" has eleven bytes and so falls back to "inicio", as does the spelling without
// accents.
TEST(StageKind, ByTheFirstTwelveBytes) {
  using app::main::stage_kind;
  EXPECT_EQ(stage_kind("calibração dos acabamentos (prévia, fotos de noite)"), "calibracao");
  EXPECT_EQ(stage_kind("calibração"), "calibracao");
  EXPECT_EQ(stage_kind("exportação de 3 fotos"), "exportacao");
  EXPECT_EQ(stage_kind("calibracao sem acento"), "inicio");
  EXPECT_EQ(stage_kind("exportaçã"), "inicio");
  EXPECT_EQ(stage_kind(""), "inicio");
}

// A report has the same six keys whatever the detail file held: a missing value becomes null
// rather than a missing key.
TEST(CrashDetails, MissingOrOddDetailGivesNulls) {
  const json none = app::main::crash_details("etapa x", json());
  EXPECT_EQ(none, json::parse(R"({"etapa":"etapa x","feitas":null,"total":null,
      "em_andamento":null,"rodada":null,"modo_seguro":null})"));
  // Values are carried over as they are, so the text "3" stays a text. Of the list only the texts
  // are kept and joined: [1,"a","b",null] gives "a, b".
  const json some = app::main::crash_details(
      "e", json::parse(R"({"done":"3","fly":[1,"a","b",null],"level":2})"));
  EXPECT_EQ(some["feitas"], "3");
  EXPECT_EQ(some["em_andamento"], "a, b");
  EXPECT_EQ(some["modo_seguro"], 2);
  EXPECT_TRUE(some["total"].is_null());
  // An empty list gives an empty text, not null, so it can be told from a missing list. A detail
  // that is an array instead of an object counts as having no fields.
  EXPECT_EQ(app::main::crash_details("e", json::parse(R"({"fly":[]})"))["em_andamento"], "");
  EXPECT_TRUE(app::main::crash_details("e", json::parse("[1,2]"))["feitas"].is_null());
}

// Backdates a file's modification time by `age`.
void backdate(const fs::path& p, std::chrono::seconds age) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // utimensat takes the access time first and the modification time second; only the second is
  // moved back.
  const timespec times[2] = {now, {now.tv_sec - static_cast<time_t>(age.count()), now.tv_nsec}};
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST_F(StartUp, ALeftoverJobHasItsOldPartFilesDeletedInTheBackground) {
  const fs::path out = root_ / "saida";
  put(out / "Melhores" / "a.jpg.part", "meia");
  put(out / "Outras" / "b.jpg.part", "meia");
  put(out / "Outras" / "c.jpg.part", "meia");
  put(out / "Melhores" / "d.jpg.part", "meia");  // listed under another folder: not ours
  put(out / "Outras" / "e.jpg", "pronta");
  put(out / "Outras" / "f\xE9.jpg.part", "meia");  // a Latin-1 name keeps its bytes
  backdate(out / "Melhores" / "a.jpg.part", 120s);
  backdate(out / "Outras" / "b.jpg.part", 59s);  // comes of age before the second attempt
  backdate(out / "Melhores" / "d.jpg.part", 120s);
  backdate(out / "Outras" / "f\xE9.jpg.part", 120s);
  // Paths and names that are not UTF-8 travel as pieces: texts and byte numbers.
  const json job = {{"out_dir", {(root_ / "sa").string(), "ida"}},
                    {"names", {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", 7, {"f", 233, ".jpg"}}},
                    {"split", {{"Melhores", {"Out", "ras"}}, {0, 1, 1, 300, 1, 1, 1}}},
                    {"quality", 80}};
  put(data_ / "exportacao-trabalho.json", job.dump());
  put(data_ / "exportador-erro.txt", "falhou");
  run();
  // These two files are gone by the time start_up returns; only the part files are left to the
  // background work.
  EXPECT_FALSE(fs::exists(data_ / "exportacao-trabalho.json"));
  EXPECT_FALSE(fs::exists(data_ / "exportador-erro.txt"));

  // The count covers both attempts: a.jpg and f\xE9.jpg, already 120 s old, and b.jpg, which is
  // old enough the second time.
  const std::string done = "exportação interrompida na última vez: 3 arquivo(s) .part apagado(s)";
  // The closing log line is the signal that deletion has ended, so the files are checked only
  // after it. The minute is an upper bound for slow machines; the loop normally stops much sooner.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!logged(done) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(logged(done));
  EXPECT_FALSE(fs::exists(out / "Melhores" / "a.jpg.part"));
  EXPECT_FALSE(fs::exists(out / "Outras" / "b.jpg.part"));
  EXPECT_TRUE(fs::exists(out / "Outras" / "c.jpg.part"));  // written just now
  EXPECT_TRUE(fs::exists(out / "Melhores" / "d.jpg.part"));
  EXPECT_TRUE(fs::exists(out / "Outras" / "e.jpg"));
  EXPECT_FALSE(fs::exists(out / "Outras" / "f\xE9.jpg.part"));
}

// The unusable jobs are a split that is a text, a split with only its first list, a split whose
// second part is a number, an empty folder and a text that is not JSON. For each, the job file and
// the error file go, but no part file may be deleted.
TEST_F(StartUp, AJobWithAnUnusableSplitOrNoFolderIsLeftAloneButItsFilesGo) {
  const fs::path out = root_ / "saida";
  put(out / "a.jpg.part", "meia");
  backdate(out / "a.jpg.part", 120s);
  // Dumping the path as JSON quotes and escapes it, so it can be spliced into the texts below.
  const std::string folder = json(out.string()).dump();
  for (const std::string& job :
       {R"({"names":["a.jpg"],"split":"x","out_dir":)" + folder + "}",
        R"({"names":["a.jpg"],"split":[["x"]],"out_dir":)" + folder + "}",
        R"({"names":["a.jpg"],"split":[["x"],3],"out_dir":)" + folder + "}",
        std::string(R"({"names":["a.jpg"],"out_dir":""})"), std::string("not json")}) {
    put(data_ / "exportacao-trabalho.json", job);
    put(data_ / "exportador-erro.txt", "falhou");
    run();
    EXPECT_FALSE(fs::exists(data_ / "exportacao-trabalho.json")) << job;
    EXPECT_FALSE(fs::exists(data_ / "exportador-erro.txt")) << job;
  }
  // An unwanted cleanup would run in the background, so it is given a moment to show itself. The
  // part file is 120 s old, hence its age would not protect it.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fs::exists(out / "a.jpg.part"));
}

// Without the data folder's lock, or with one that only this machine sees, what a batch left may
// be that of another program still exporting: it is neither cleaned up nor taken for a crash, and
// the log says why.
TEST_F(StartUp, WithoutTheLockABatchsFilesStayUnreported) {
  const std::string job = json({{"out_dir", (root_ / "saida").string()}, {"names", {"a.jpg"}}}).dump();
  // With the lock, these same files would raise the level to 1 and produce a report, as InsideAt0
  // shows. Here they must have no effect.
  const std::map<std::string, std::string> left = {
      {"exportacao-trabalho.json", job},
      {"exportador-erro.txt", "falhou"},
      {"em_andamento.txt", std::string(kExport) + " [dentro da tela]"},
      {"em_andamento-detalhe.json", R"({"done":5,"total":12})"},
      {"gpu-sondada.txt", "dx12"},
  };
  const std::string why = base::os_error::log_text(ENOLCK);
  for (const bool this_machine_only : {false, true}) {
    SCOPED_TRACE(this_machine_only ? "held on this machine only" : "not held");
    // Starting from an empty folder keeps the first round's log from satisfying or spoiling the
    // checks of the second.
    fs::remove_all(data_);
    for (const auto& [name, text] : left) put(data_ / name, text);
    run(ENOLCK, this_machine_only);
    EXPECT_TRUE(logged(this_machine_only
                           ? "pasta de dados travada só neste computador, pela pasta de execução (" +
                                 why +
                                 "): outro Dravik aberto nela em outro computador não seria "
                                 "percebido; o que um lote deixou aqui fica como está, sem limpeza "
                                 "nem relatório"
                           : "pasta de dados sem trava (" + why +
                                 "): outro Dravik aberto nela não seria percebido; o que um lote "
                                 "deixou aqui fica como está, sem limpeza nem relatório"))
        << slurp(data_ / "dravik.log");
    // Each file must keep its exact content, as another program may still be writing or reading
    // it.
    for (const auto& [name, text] : left) EXPECT_EQ(slurp(data_ / name), text) << name;
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(state_.take_previous_crash());
    EXPECT_EQ(engine::process::safe_level(), 0);
    EXPECT_FALSE(fs::exists(data_ / "seguro.json"));
    for (const std::string& l : log()) EXPECT_EQ(l.find("ATENÇÃO"), std::string::npos) << l;
  }
}

// A start whose data folder's path is not held says so, and why; the folder's own lock still
// lets it clean up.
TEST_F(StartUp, APathNotHeldIsLogged) {
  using Path = app::main::FolderHold::Path;
  const std::pair<Path, std::string_view> cases[] = {
      {Path::NoRuntimeFolder, "sem pasta de execução: XDG_RUNTIME_DIR ausente ou não absoluta"},
      {Path::RuntimeNotOwn,
       "a pasta de execução (XDG_RUNTIME_DIR) não é só do usuário, com modo 0700"},
      {Path::Failed, "não consegui travar o arquivo na pasta de execução"},
  };
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(why);
    fs::remove_all(data_);
    // A file that an ordinary start deletes; its disappearance proves that cleanup still runs when
    // only the path is not held.
    put(data_ / "exportador-erro.txt", "falhou");
    run(std::nullopt, false, path);
    EXPECT_TRUE(logged(fmt::format("caminho da pasta de dados sem trava ({}): se a pasta for movida "
                                   "ou apagada, outro Dravik aberto no mesmo caminho não seria "
                                   "percebido",
                                   why)))
        << slurp(data_ / "dravik.log");
    EXPECT_FALSE(fs::exists(data_ / "exportador-erro.txt"));
  }
  // The counterpart: with the path held the warning must be absent, so the log of the earlier
  // starts is removed first.
  fs::remove_all(data_);
  run();
  for (const std::string& l : log()) EXPECT_EQ(l.find("caminho da pasta"), std::string::npos) << l;
}

TEST_F(StartUp, ASafeModeOfAnotherVersionIsSwitchedOffWithTheProbedMode) {
  // The state has no version field, unlike one written by this program, and that is what the log
  // words as "anterior à 1.1.3".
  put(data_ / "seguro.json", R"({"level":2,"reason":"o programa fechou"})");
  put(data_ / "gpu-sondada.txt", "dx12");
  put(data_ / "gpu.txt", "vulkan");
  run();
  EXPECT_FALSE(fs::exists(data_ / "seguro.json"));
  // The probed mode goes together with the old safe state, while the recorded mode in gpu.txt is
  // kept.
  EXPECT_FALSE(fs::exists(data_ / "gpu-sondada.txt"));
  EXPECT_TRUE(fs::exists(data_ / "gpu.txt"));
  EXPECT_EQ(engine::process::safe_level(), 0);
  EXPECT_TRUE(logged("modo seguro de uma versão anterior desligado: nível 2 ligado por outra "
                     "versão (anterior à 1.1.3): o programa fechou"));
}

TEST_F(StartUp, ASafeModeOfThisVersionStaysAndIsLoaded) {
  // write_safe_state stamps the running version, so the start accepts the state, puts level 1 into
  // force and leaves the probed mode in place.
  app::exportador::write_safe_state(data_, 1, "motivo guardado");
  put(data_ / "gpu-sondada.txt", "dx12");
  run();
  EXPECT_TRUE(fs::exists(data_ / "seguro.json"));
  EXPECT_TRUE(fs::exists(data_ / "gpu-sondada.txt"));
  EXPECT_EQ(engine::process::safe_level(), 1);
  EXPECT_TRUE(logged("modo seguro 1 ligado neste computador: motivo guardado"));
}

}  // namespace
