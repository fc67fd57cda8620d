/*
 * Checks how the program finds a graphics mode that works on this computer: candidates are tried
 * in child processes, so that one that crashes or hangs takes down the child and not the program.
 * The tests set crashes and hangs per mode through environment variables, which the children
 * inherit. Results are read back from the returned outcome, mode or engine, from the small files
 * in the data folder and from the log, whose lines tell which modes were really started and in
 * what order.
 */
#include "app/main/gpu_probe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "app/main/log.h"
#include "app/tests/temp_home.h"
#include "base/tests/built_paths.h"
#include "engine/process.h"

namespace {

namespace fs = std::filesystem;
using app::main::ProbeOutcome;
using app_test::is_log_line;
using app_test::lines_of;
using Kind = ProbeOutcome::Kind;

// The program itself, started as probe children with "--sonda-gpu".
const fs::path kChild = built_paths::program;

TEST(ProbeOutcome, ExitCodesAndSignalsAndTheirLogText) {
  struct Case {
    platform_os::ExitStatus status;
    ProbeOutcome outcome;
    const char* text;
  };
  // Code 0 is Ok and 3 is Failed; the other codes tried are crashes that keep their number. A
  // signal is a crash too, and the third field marks it, so that signal 6 is not taken for exit
  // code 6.
  const Case cases[] = {
      {{false, 0}, {Kind::Ok}, "Ok"},
      {{false, 3}, {Kind::Failed}, "Failed"},
      {{false, 101}, {Kind::Crashed, 101}, "Crashed(Some(101))"},
      {{false, 1}, {Kind::Crashed, 1}, "Crashed(Some(1))"},
      {{false, 255}, {Kind::Crashed, 255}, "Crashed(Some(255))"},
      {{true, SIGSEGV}, {Kind::Crashed, SIGSEGV, true}, "Crashed(Signal(11))"},
      {{true, SIGABRT}, {Kind::Crashed, SIGABRT, true}, "Crashed(Signal(6))"},
  };
  for (const Case& c : cases) {
    const ProbeOutcome got = ProbeOutcome::of_exit(c.status);
    EXPECT_EQ(got, c.outcome) << c.text;
    EXPECT_EQ(got.text(), c.text);
  }
  EXPECT_EQ(ProbeOutcome{Kind::Hung}.text(), "Hung");
}

TEST(ProbeTimeLimit, ReadOnEveryCallWithNinetySecondsForAnythingOdd) {
  ::unsetenv("DRAVIK_SONDA_SECS");
  EXPECT_EQ(app::main::probe_time_limit(), 90u);
  // A leading plus is read, but a minus, letters, a trailing space or a number too large for 64
  // bits gives 90. "0" is a limit of its own and not the default.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"", 90}, {"+7", 7}, {"7", 7}, {"0", 0}, {"-5", 90}, {"abc", 90}, {"2 ", 90},
      {"99999999999999999999999", 90}};
  for (const auto& [value, secs] : cases) {
    ::setenv("DRAVIK_SONDA_SECS", value, 1);
    EXPECT_EQ(app::main::probe_time_limit(), secs) << value;
  }
}

// Environment variables belong to the whole process and reach its children, so a crash or hang
// switch left by an earlier test is cleared before each one.
class GpuFiles : public app_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(data_);
    ASSERT_TRUE(app::main::set_log_path(data_ / "dravik.log"));
    ::unsetenv("DRAVIK_GPU");
    ::unsetenv("DRAVIK_SONDA");
    ::unsetenv("DRAVIK_TEST_SONDA_CRASH");
    ::unsetenv("DRAVIK_TEST_SONDA_HANG");
    ::setenv("DRAVIK_SONDA_SECS", "60", 1);
  }
  void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
  std::vector<std::string> log() { return lines_of(slurp(data_ / "dravik.log")); }
  bool logged(std::string_view message) {
    const auto lines = log();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return is_log_line(l, message); });
  }
  // One such line announces each candidate, so the count is the number of probes started.
  std::size_t probe_lines() {
    const auto lines = log();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& l) {
      return l.find("sonda da placa de vídeo: testando") != std::string::npos;
    }));
  }
  std::vector<std::string> bad() { return app::main::read_bad_gpu_modes(data_, "6.0.0"); }
};

TEST_F(GpuFiles, BadModesBelongToOneVersionAndSkipSoftwareAndBlankLines) {
  EXPECT_TRUE(bad().empty());
  // The first line names the version the list belongs to, the others a mode each. The "\r" and the
  // spaces around vulkan are trimmed away, and software is skipped because it is the last resort
  // and never counts as bad.
  put(data_ / "gpu-ruim.txt", "6.0.0\r\ndx12\nsoftware\n\n vulkan \n");
  EXPECT_EQ(bad(), (std::vector<std::string>{"dx12", "vulkan"}));

  put(data_ / "gpu-ruim.txt", "5.9.0\ndx12\n");
  EXPECT_TRUE(bad().empty());
  // The list of 5.9.0 is replaced and not added to: dx12 failed under another version and gets a
  // new chance.
  app::main::mark_gpu_mode_bad(data_, "6.0.0", "padrao");
  EXPECT_EQ(slurp(data_ / "gpu-ruim.txt"), "6.0.0\npadrao\n");

  app::main::mark_gpu_mode_bad(data_, "6.0.0", "dx12");
  // A mode already listed, software and an empty name each leave the file as it is.
  app::main::mark_gpu_mode_bad(data_, "6.0.0", "dx12");
  app::main::mark_gpu_mode_bad(data_, "6.0.0", "software");
  app::main::mark_gpu_mode_bad(data_, "6.0.0", "");
  EXPECT_EQ(slurp(data_ / "gpu-ruim.txt"), "6.0.0\npadrao\ndx12\n");
  EXPECT_FALSE(fs::exists(data_ / "gpu-ruim.txt.tmp"));

  fs::remove(data_ / "gpu-ruim.txt");
  app::main::mark_gpu_mode_bad(data_, "6.0.0", "software");
  EXPECT_FALSE(fs::exists(data_ / "gpu-ruim.txt"));
}

// Marking reads the list and writes it back longer, so two threads doing so at once could
// overwrite each other's mode. Sixteen threads mark one mode each, five times over, with reads in
// between, and each mode must be there once. The order depends on the threads, so both lists are
// sorted before they are compared.
TEST_F(GpuFiles, ConcurrentMarksLoseNothing) {
  std::vector<std::thread> threads;
  std::vector<std::string> modes;
  for (int i = 0; i < 16; ++i) modes.push_back("modo" + std::to_string(i));
  for (const auto& mode : modes) {
    threads.emplace_back([this, mode] {
      for (int k = 0; k < 5; ++k) {
        app::main::mark_gpu_mode_bad(data_, "6.0.0", mode);
        (void)app::main::read_bad_gpu_modes(data_, "6.0.0");
      }
    });
  }
  for (auto& t : threads) t.join();
  auto got = bad();
  std::sort(got.begin(), got.end());
  std::sort(modes.begin(), modes.end());
  EXPECT_EQ(got, modes);
}

TEST_F(GpuFiles, ProbeChildFailsCrashesOrHangsAndIsJudgedByItsEnd) {
  const fs::path log = data_ / "dravik.log";
  // The child itself runs well here and reports that it does not know the mode, which is a failure
  // and not a crash.
  EXPECT_EQ(app::main::run_probe_child(kChild, "nenhum", log, 60).kind, Kind::Failed);
  EXPECT_TRUE(logged("[sonda nenhum] falhou: modo de placa desconhecido: nenhum"));
  // No adapter behind Direct3D 12 here: the open itself fails.
  EXPECT_EQ(app::main::run_probe_child(kChild, "dx12", log, 60).kind, Kind::Failed);

  ::setenv("DRAVIK_TEST_SONDA_CRASH", "padrao", 1);
  EXPECT_EQ(app::main::run_probe_child(kChild, "padrao", log, 60),
            (ProbeOutcome{Kind::Crashed, SIGABRT, true}));
  ::setenv("DRAVIK_TEST_SONDA_HANG", "nenhum", 1);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(app::main::run_probe_child(kChild, "nenhum", log, 1).kind, Kind::Hung);
  // The child was given its whole second before it was judged hung.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // A limit of 0 gives up at once; it does not mean waiting without a limit.
  EXPECT_EQ(app::main::run_probe_child(kChild, "nenhum", log, 0).kind, Kind::Hung);

  // A program that cannot be started is Failed, while /bin/false starts and ends with code 1,
  // which reads as a crash.
  EXPECT_EQ(app::main::run_probe_child("/nonexistent/dravik", "padrao", log, 60).kind,
            Kind::Failed);
  EXPECT_EQ(app::main::run_probe_child("/bin/false", "padrao", log, 60),
            (ProbeOutcome{Kind::Crashed, 1}));
}

TEST_F(GpuFiles, ProbeChildPrintsOkAndTheAdapterOnSuccess) {
  // Run directly, to see its standard output; its leak check is off as for the driver's children.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 '" + kChild.string() +
                              "' --sonda-gpu vulkan '" + (data_ / "dravik.log").string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  ASSERT_TRUE(pipe);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  // release() takes the stream from the pointer so that it is not closed twice; the close is made
  // by hand because its result carries the child's exit status.
  const int status = ::pclose(pipe.release());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The shortest output that passes is "ok " and a line end; the adapter's text stands between
  // them.
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out.substr(0, 3), "ok ");
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST_F(GpuFiles, NoProbingAtTheTopSafeLevelWithARecordedModeOrWhenSwitchedOff) {
  std::vector<std::string> progress;
  const auto sink = [&](std::string_view p) { progress.emplace_back(p); };
  put(data_ / "gpu.txt", " dx12 \n");
  // The top level overrides the recorded dx12; one level lower the record is followed again.
  engine::process::set_safe_level(2);
  EXPECT_EQ(app::main::choose_gpu_mode(data_, sink, kChild), "software");
  engine::process::set_safe_level(1);
  EXPECT_EQ(app::main::choose_gpu_mode(data_, sink, kChild), "dx12");
  put(data_ / "gpu.txt", "nao-existe");
  // A recorded name is handed back without a check against the known modes.
  EXPECT_EQ(app::main::choose_gpu_mode(data_, sink, kChild), "nao-existe");
  put(data_ / "gpu.txt", " \n");
  ::setenv("DRAVIK_SONDA", "0", 1);
  // A blank record counts as none, so here the switch decides, and no mode is chosen.
  EXPECT_EQ(app::main::choose_gpu_mode(data_, sink, kChild), std::nullopt);
  ::setenv("DRAVIK_SONDA", "1", 1);
  // The missing child program is noticed before a candidate is announced: neither progress nor a
  // probe line appears below.
  EXPECT_EQ(app::main::choose_gpu_mode(data_, sink, "/nonexistent/dravik"), std::nullopt);
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(probe_lines(), 0u);
  EXPECT_EQ(app::main::gpu_file_path(), data_ / "gpu.txt");
}

TEST_F(GpuFiles, EveryCandidateFailingLeavesSoftwareAndSkipsTheKnownBadModes) {
  put(data_ / "gpu-ruim.txt", "6.0.0\npadrao\ndx12\n");
  std::vector<std::string> progress;
  const auto sink = [&](std::string_view p) { progress.emplace_back(p); };
  // /bin/false ends with code 1 whatever the mode, so each candidate counts as crashed and the
  // choice falls through to software.
  EXPECT_EQ(app::main::choose_gpu_mode(data_, sink, "/bin/false"), "software");
  EXPECT_TRUE(logged("sonda da placa de vídeo: testando o modo \"vulkan\" (1/3)"));
  EXPECT_TRUE(logged("sonda da placa de vídeo: modo \"vulkan\" => Crashed(Some(1))"));
  EXPECT_TRUE(logged("sonda da placa de vídeo: testando o modo \"software\" (3/3)"));
  EXPECT_EQ(probe_lines(), 3u);
  // Software was probed and failed as well but is not recorded; the two new modes follow the two
  // already known.
  EXPECT_EQ(bad(), (std::vector<std::string>{"padrao", "dx12", "vulkan", "integrada"}));
  EXPECT_FALSE(fs::exists(data_ / "gpu-sondada.txt"));
  // The first text comes before the first candidate; each later one names the mode about to be
  // tried.
  EXPECT_EQ(progress, (std::vector<std::string>{
                          "Verificando a placa de vídeo deste computador (só na primeira vez)…",
                          "Esse modo da placa de vídeo não serviu; testando outro (integrada)…",
                          "Esse modo da placa de vídeo não serviu; testando outro (software)…"}));
}

TEST_F(GpuFiles, AHungChildIsKilledAfterTheTimeLimitAndTheNextModeTried) {
  // Only padrao and software are left to try (dx12 cannot open in this build); software hangs as
  // well, is cut off, and the driver still ends on it without recording it.
  put(data_ / "gpu-ruim.txt", "6.0.0\nvulkan\nintegrada\nintegrada-dx12\n");
  ::setenv("DRAVIK_TEST_SONDA_HANG", "padrao,software", 1);
  ::setenv("DRAVIK_SONDA_SECS", "2", 1);
  const auto t0 = std::chrono::steady_clock::now();
  // A null sink is allowed: the probing runs without reporting progress.
  EXPECT_EQ(app::main::choose_gpu_mode(data_, nullptr, kChild), "software");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  const auto lines = log();
  const auto at = [&](std::string_view message) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return is_log_line(l, message); });
  };
  const auto hung = at("sonda da placa de vídeo: modo \"padrao\" => Hung");
  const auto next = at("sonda da placa de vídeo: testando o modo \"software\" (2/2)");
  ASSERT_NE(hung, lines.end());
  ASSERT_NE(next, lines.end());
  // Both iterators point into the same list of lines, so this compares their places in the log:
  // the hung child is settled before the next one starts.
  EXPECT_LT(hung, next);
  EXPECT_TRUE(logged("sonda da placa de vídeo: modo \"software\" => Hung"));
  EXPECT_EQ(probe_lines(), 2u);
  EXPECT_EQ(bad(), (std::vector<std::string>{"vulkan", "integrada", "integrada-dx12", "padrao"}));
  EXPECT_FALSE(fs::exists(data_ / "gpu-sondada.txt"));
}

TEST_F(GpuFiles, ACrashedProbeThenTheProgramOpensTheFirstModeThatSurvived) {
  ::setenv("DRAVIK_TEST_SONDA_CRASH", "padrao", 1);
  std::vector<std::string> progress;
  const auto sink = [&](std::string_view p) { progress.emplace_back(p); };
  // The child only tests the mode; the engine returned is opened in this process with the first
  // mode whose child ended well.
  auto engine = app::main::probe_gpu(sink, kChild);
  ASSERT_TRUE(engine) << engine.error();
  ASSERT_TRUE(*engine);
  EXPECT_TRUE(logged("sonda da placa de vídeo: modo \"padrao\" => Crashed(Signal(6))"));
  // dx12 cannot open in this build: vulkan comes next and dx12 is neither probed nor marked.
  EXPECT_TRUE(logged("sonda da placa de vídeo: testando o modo \"vulkan\" (2/4)"));
  EXPECT_TRUE(logged("sonda da placa de vídeo: modo \"vulkan\" => Ok"));
  EXPECT_EQ(probe_lines(), 2u);
  EXPECT_EQ(bad(), (std::vector<std::string>{"padrao"}));
  EXPECT_FALSE(fs::exists(data_ / "gpu-sondada.txt"));
  // The mode that opened is recorded, which lets later starts skip the probing.
  EXPECT_EQ(slurp(data_ / "gpu.txt"), "vulkan");
  EXPECT_TRUE(fs::exists(data_ / "sistema.json"));
  EXPECT_TRUE(logged("placa de vídeo: modo \"vulkan\" guardado para as próximas aberturas"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0], "Verificando a placa de vídeo deste computador (só na primeira vez)…");

  // The open engine is kept: a second caller gets it without any probing.
  const std::size_t probes = probe_lines();
  auto again = app::main::probe_gpu(sink, kChild);
  ASSERT_TRUE(again);
  // The pointers are compared, so this must be the same engine and not a second one of the same
  // mode.
  EXPECT_EQ(again->get(), engine->get());
  EXPECT_EQ(probe_lines(), probes);
}

}  // namespace
