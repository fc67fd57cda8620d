// The restart ladder's decision, the next GPU mode, the words for a worker's end, and the removal
// of the half-written files of unfinished photos.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/main/batch_monitor.h"
#include "app/exportador/ladder.h"
#include "app/exportador/supervisor.h"

namespace {

namespace fs = std::filesystem;
using namespace app::exportador;
using RestartKind = RestartDecision::Kind;

// The order is part of every expectation below: the ladder takes the first mode not yet tried or
// excluded. After `dx12` that is `padrao`, after `vulkan` it is `dx12` again, so reordering this
// list changes the modes wanted in the table.
const std::vector<std::string> kOrder{"dx12", "padrao", "vulkan", "integrada", "integrada-dx12",
                                      "software"};

// The baseline failure is a worker that spoke but whose GPU never opened: no other flag is set
// here, and only its own mode counts as tried. Each row then switches on just the flags it is
// about. The mode is moved into the struct first, so the tried list must be built from `f.mode`,
// not from the emptied parameter.
FailedAttempt attempt(std::uint8_t n, std::uint8_t level, std::string mode) {
  FailedAttempt f;
  f.attempt = n;
  f.level = level;
  f.mode = std::move(mode);
  f.spoke = true;
  f.ordered_modes = kOrder;
  f.tried_modes = {f.mode};
  return f;
}

// Several rows combine conditions on purpose, since what they pin down is which rule wins. The
// cancel row, for one, uses attempt 6 in software mode, which would give up on either count if the
// cancel were not looked at first.
TEST(Ladder, DecisionTable) {
  struct Case {
    const char* what;
    FailedAttempt failed;
    // Braced values give kind, level, mode, the mode to mark as bad, and whether the new level is
    // stored, in that order. In the table the last is true just where the level rises after a
    // failure that is neither a hang nor a kill from outside.
    RestartDecision want;
  };
  // Takes the attempt by value, so each row edits its own copy. The generic parameter lets a row
  // pass a lambda that changes the struct in place.
  auto with = [](FailedAttempt f, auto change) {
    change(f);
    return f;
  };
  // These three outcomes start no new worker configuration, so they carry no level or mode for a
  // row to spell out.
  const auto cancelled = RestartDecision::bare(RestartKind::Cancelled);
  const auto in_process = RestartDecision::bare(RestartKind::InProcess);
  const auto give_up = RestartDecision::bare(RestartKind::GiveUp);
  // Worked row: `padrao` at level 0 crashes after progress, with `dx12` already tried. The level
  // becomes 1, the next free mode is `vulkan`, and `padrao` goes unmarked because it did export
  // something. Without progress the mode is marked, as with `vulkan` at level 1. The kill rows
  // also fix an order: the sixth attempt gives up even after an outside kill, but that kill is
  // weighed before the rule that a software failure ends the batch, and before the move inside the
  // program for a silent worker.
  const Case cases[] = {
      {"cancel wins over everything", with(attempt(6, 0, "software"), [](auto& f) { f.cancelled = true; }),
       cancelled},
      {"never spoke: inside the program",
       with(attempt(1, 0, "dx12"), [](auto& f) { f.spoke = false; }), in_process},
      {"never spoke but hung: not inside the program",
       with(attempt(1, 0, "dx12"), [](auto& f) { f.spoke = false; f.hung = true; }),
       {RestartKind::Retry, 0, "padrao", std::nullopt, false}},
      {"already inside the program and silent: the ladder goes on",
       with(attempt(1, 0, "dx12"), [](auto& f) { f.spoke = false; f.in_process = true; }),
       {RestartKind::Retry, 0, "padrao", "dx12", false}},
      {"sixth attempt", attempt(6, 0, "dx12"), give_up},
      {"software failed at attempt 1", attempt(1, 2, "software"), give_up},
      {"in process and hung", with(attempt(2, 0, "dx12"), [](auto& f) { f.in_process = true; f.hung = true; }),
       give_up},
      {"GPU did not open: next mode, same level, mode marked",
       attempt(1, 0, "dx12"), {RestartKind::Retry, 0, "padrao", "dx12", false}},
      {"GPU open, progressed, crashed: level up, persisted, no mark",
       with(attempt(2, 0, "padrao"), [](auto& f) { f.gpu_ready = f.progressed = true; f.tried_modes = {"dx12", "padrao"}; f.bad_modes = {"dx12"}; }),
       {RestartKind::Retry, 1, "vulkan", std::nullopt, true}},
      {"GPU open at level 1: software at level 2 even with modes left",
       with(attempt(3, 1, "vulkan"), [](auto& f) { f.gpu_ready = true; }),
       {RestartKind::Retry, 2, "software", "vulkan", true}},
      {"hang after the GPU opened: level up, not persisted",
       with(attempt(1, 0, "vulkan"), [](auto& f) { f.gpu_ready = f.hung = f.progressed = true; }),
       {RestartKind::Retry, 1, "dx12", std::nullopt, false}},
      {"every mode excluded: software at level 2",
       with(attempt(2, 0, "padrao"), [](auto& f) { f.bad_modes = {"dx12", "vulkan", "integrada", "integrada-dx12"}; }),
       {RestartKind::Retry, 2, "software", "padrao", true}},
      {"level 2 with a GPU mode left over", attempt(2, 2, "vulkan"),
       {RestartKind::Retry, 2, "software", std::nullopt, false}},
      {"killed from outside: the same level and mode, nothing marked or stored",
       with(attempt(2, 1, "vulkan"), [](auto& f) { f.killed_outside = f.gpu_ready = f.progressed = true; }),
       {RestartKind::Retry, 1, "vulkan", std::nullopt, false}},
      {"killed from outside without the GPU: software again",
       with(attempt(3, 2, "software"), [](auto& f) { f.killed_outside = true; }),
       {RestartKind::Retry, 2, "software", std::nullopt, false}},
      {"killed from outside before it spoke: still the worker",
       with(attempt(1, 0, "padrao"), [](auto& f) { f.killed_outside = true; f.spoke = false; }),
       {RestartKind::Retry, 0, "padrao", std::nullopt, false}},
      {"killed from outside at the sixth attempt",
       with(attempt(6, 0, "padrao"), [](auto& f) { f.killed_outside = true; }), give_up},
      {"out of memory: the next level in the same mode, nothing marked or stored",
       with(attempt(1, 0, "padrao"), [](auto& f) { f.killed_outside = f.out_of_memory = f.gpu_ready = true; }),
       {RestartKind::Retry, 1, "padrao", std::nullopt, false}},
      {"out of memory at level 1: level 2 is without the GPU",
       with(attempt(2, 1, "padrao"), [](auto& f) { f.killed_outside = f.out_of_memory = f.gpu_ready = true; }),
       {RestartKind::Retry, 2, "software", std::nullopt, false}},
      {"out of memory at level 2: no lower level, the same again",
       with(attempt(3, 2, "software"), [](auto& f) { f.killed_outside = f.out_of_memory = true; }),
       {RestartKind::Retry, 2, "software", std::nullopt, false}},
      {"hung in a develop on the processor: the next level in the same mode, nothing marked",
       with(attempt(1, 0, "vulkan"), [](auto& f) { f.gpu_ready = f.hung = f.cpu_develop = true; }),
       {RestartKind::Retry, 1, "vulkan", std::nullopt, false}},
      {"hung in a develop on the processor at level 1: level 2, nothing marked",
       with(attempt(2, 1, "vulkan"), [](auto& f) { f.gpu_ready = f.hung = f.cpu_develop = true; }),
       {RestartKind::Retry, 2, "software", std::nullopt, false}},
      {"hung in a develop on the processor inside the program",
       with(attempt(2, 0, "vulkan"), [](auto& f) { f.in_process = f.hung = f.cpu_develop = true; }), give_up},
      {"crashed, not hung, during a develop on the processor: the usual climb",
       with(attempt(1, 0, "vulkan"), [](auto& f) { f.gpu_ready = f.cpu_develop = true; }),
       {RestartKind::Retry, 1, "dx12", "vulkan", true}},
      {"out of memory at the sixth attempt",
       with(attempt(6, 0, "padrao"), [](auto& f) { f.killed_outside = f.out_of_memory = true; }), give_up},
      {"cancel wins over a kill from outside",
       with(attempt(2, 0, "padrao"), [](auto& f) { f.killed_outside = f.cancelled = true; }), cancelled},
  };
  // The row's description is attached to the failure, because the compared structs alone would not
  // tell which case broke.
  for (const auto& c : cases) EXPECT_EQ(decide_restart(c.failed), c.want) << c.what;
}

// The wording is compared character by character, so a new field or a changed order in the text
// breaks this test.
TEST(Ladder, DecisionText) {
  EXPECT_EQ(RestartDecision::bare(RestartKind::InProcess).text(), "InProcess");
  // An absent mark prints as `None` and a present one as a quoted `Some(...)`, which keeps the two
  // apart in the text.
  EXPECT_EQ((RestartDecision{RestartKind::Retry, 1, "vulkan", std::nullopt, true}.text()),
            R"(Retry { level: 1, mode: "vulkan", mark_bad: None, persist: true })");
  EXPECT_EQ((RestartDecision{RestartKind::Retry, 0, "padrao", "dx12", false}.text()),
            R"(Retry { level: 0, mode: "padrao", mark_bad: Some("dx12"), persist: false })");
}

// The second list holds the modes to skip. When nothing is left, or the order is empty, the answer
// falls back to `software`, so callers get a usable mode in these cases too.
TEST(Ladder, PickGpuMode) {
  EXPECT_EQ(pick_gpu_mode(kOrder, {}), "dx12");
  EXPECT_EQ(pick_gpu_mode(kOrder, {"dx12", "padrao"}), "vulkan");
  EXPECT_EQ(pick_gpu_mode({}, {}), "software");
  EXPECT_EQ(pick_gpu_mode({"vulkan"}, {"vulkan"}), "software");
  // Excluding `software` has no effect: it is returned from its place in the order, even though
  // `vulkan` comes later and is free.
  EXPECT_EQ(pick_gpu_mode({"software", "vulkan"}, {"software"}), "software");
}

// The flag in `ExitStatus` says whether the number is a signal (true) or an exit code (false). The
// signal numbers expected in the texts are those of Linux, where SIGBUS is 7.
TEST(Ladder, ExitStatusText) {
  using platform_os::ExitStatus;
  EXPECT_EQ(exit_status_text(ExitStatus{false, 0}), "código 0");
  EXPECT_EQ(exit_status_text(ExitStatus{false, 101}), "código 101");
  EXPECT_EQ(exit_status_text(ExitStatus{true, SIGSEGV}), "sinal 11 (acesso inválido à memória)");
  EXPECT_EQ(exit_status_text(ExitStatus{true, SIGBUS}), "sinal 7 (acesso inválido à memória)");
  EXPECT_EQ(exit_status_text(ExitStatus{true, SIGABRT}),
            "sinal 6 (falha fatal: memória esgotada ou erro interno)");
  EXPECT_EQ(exit_status_text(ExitStatus{true, SIGFPE}), "sinal 8 (exceção do sistema)");
  // A kill gets no explanation in brackets, since the signal alone does not say who sent it or
  // why.
  EXPECT_EQ(exit_status_text(ExitStatus{true, SIGKILL}), "sinal 9");
  // SIGKILL and SIGTERM count as an end from outside, while the signals in the loop below are the
  // ones a process normally raises through its own fault. The ladder treats the two groups
  // differently, so a fault counted as a kill would retry the same mode unchanged.
  EXPECT_TRUE(ended_by_kill(ExitStatus{true, SIGKILL}));
  EXPECT_TRUE(ended_by_kill(ExitStatus{true, SIGTERM}));
  for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    EXPECT_FALSE(ended_by_kill(ExitStatus{true, fault})) << fault;
  }
  // SIGKILL is 9, so this status differs from the killed one by its flag alone. Testing just the
  // number would mistake a worker that exits with code 9 for a killed one.
  EXPECT_FALSE(ended_by_kill(ExitStatus{false, SIGKILL})) << "an exit code of 9";
}

// The input is the text of a process's cgroup listing. The unified (v2) hierarchy is the line that
// starts with `0::`, and its path is appended to the cgroup mount point.
TEST(Ladder, OutOfMemoryKillsOfTheOwnCgroup) {
  EXPECT_EQ(memory_events_of("0::/user.slice/app-dravik.scope\n"),
            fs::path("/sys/fs/cgroup/user.slice/app-dravik.scope/memory.events"));
  // On a mixed system the v1 memory line may come first; it must be passed over in favour of the
  // `0::` line.
  EXPECT_EQ(memory_events_of("12:memory:/a\n0::/b/c\n"), fs::path("/sys/fs/cgroup/b/c/memory.events"));
  EXPECT_EQ(memory_events_of("4:memory:/a\n1:cpu:/\n"), std::nullopt) << "cgroup v1 only";
  EXPECT_EQ(memory_events_of(""), std::nullopt);

  // `mkdtemp` writes the final name over the X characters, so it needs this writable string, which
  // afterwards holds the real folder.
  std::string pattern = (fs::temp_directory_path() / "ladder-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path events = fs::path(pattern) / "memory.events";
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // The key must match as a whole: `oom_group_kill 7` is not taken for `oom_kill`, nor is `oom 1`.
  // A last line without a newline still counts. Zero is a real count, while a missing key or a
  // value that is no number gives no count at all.
  const Case cases[] = {
      {"low 0\nhigh 0\nmax 3\noom 2\noom_kill 2\noom_group_kill 0\n", 2},
      {"oom_group_kill 7\noom_kill 0", 0},
      {"oom 1\n", std::nullopt},
      {"oom_kill x\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read on the next line.
    std::ofstream(events, std::ios::trunc) << c.text;
    EXPECT_EQ(oom_kill_count(events), c.want) << c.text;
  }

  // With the folder gone the answer is "no count" and not zero, so an unreadable file cannot pass
  // for one that reports no kills.
  fs::remove_all(pattern);
  EXPECT_EQ(oom_kill_count(events), std::nullopt) << "no file";
}

TEST(Ladder, WatchdogSecs) {
  struct Case {
    const char* value;  // null: unset
    std::uint64_t normal, software;
  };
  // A valid number replaces both defaults, the longer software one too, and `0` is taken as it
  // stands. A minus sign, trailing letters, an empty value or a number beyond 64 bits falls back
  // to 240 and 1,800.
  const Case cases[] = {{nullptr, 240, 1800}, {"30", 30, 30}, {"+7", 7, 7}, {"0", 0, 0},
                        {"-5", 240, 1800},    {"12s", 240, 1800}, {"", 240, 1800},
                        {"99999999999999999999", 240, 1800}};
  // The environment belongs to the whole process. The null row clears a value inherited from the
  // shell, and the variable is unset after the loop so that later tests see the defaults.
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("DRAVIK_WATCHDOG_SECS", c.value, 1);
    } else {
      ::unsetenv("DRAVIK_WATCHDOG_SECS");
    }
    EXPECT_EQ(watchdog_secs(false), c.normal) << (c.value ? c.value : "unset");
    EXPECT_EQ(watchdog_secs(true), c.software) << (c.value ? c.value : "unset");
  }
  ::unsetenv("DRAVIK_WATCHDOG_SECS");
}

TEST(Ladder, RemoveCutPhotoTouchesOnlyUnfinishedRegularFiles) {
  std::string pattern = (fs::temp_directory_path() / "ladder-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root(pattern);
  PreparedJob prepared;
  prepared.job.files = {root / "a.jpg", root / "b.jpg", root / "c.jpg", root / "d.jpg"};
  prepared.job.out_dir = root / "saida";
  // Names match photos by position, and a half-written photo is its output name plus `.part`:
  // photo 0 is written as `um.jpg.part`.
  prepared.job.names = std::vector<std::string>{"um.jpg", "dois.jpg", "tres.jpg", "quatro.jpg"};
  fs::create_directories(prepared.job.out_dir);
  const fs::path out = prepared.job.out_dir;
  // `um.jpg` lies beside its own `.part` to show that a finished file under the same name survives
  // the removal.
  for (const char* name : {"um.jpg.part", "dois.jpg.part", "um.jpg"}) std::ofstream(out / name) << "x";
  fs::create_directories(out / "tres.jpg.part");                 // a folder stays
  fs::create_symlink(out / "um.jpg", out / "quatro.jpg.part");   // so does a link
  // Only photo 1 is marked done, so photos 0, 2 and 3 are candidates. Of their `.part` entries
  // just the first is a regular file, hence the only one removed.
  remove_cut_photo(prepared, {false, true, false, false}, 1);
  EXPECT_FALSE(fs::exists(out / "um.jpg.part"));
  EXPECT_TRUE(fs::exists(out / "dois.jpg.part")) << "a done photo is never touched";
  EXPECT_TRUE(fs::is_directory(out / "tres.jpg.part"));
  // `is_symlink` looks at the link itself; `exists` would follow it to `um.jpg` and could not show
  // that the link was kept.
  EXPECT_TRUE(fs::is_symlink(out / "quatro.jpg.part"));
  EXPECT_TRUE(fs::exists(out / "um.jpg"));
  fs::remove_all(root);
}

// A photo renamed into place whose message never came counts as done; a half-written one, a
// folder or a link under its name do not.
TEST(Ladder, PhotosWrittenBeforeTheirMessageCountAsDone) {
  std::string pattern = (fs::temp_directory_path() / "ladder-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root(pattern);
  PreparedJob prepared;
  prepared.job.files = {root / "a.jpg", root / "b.jpg", root / "c.jpg", root / "d.jpg",
                        root / "e.jpg"};
  prepared.job.out_dir = root / "saida";
  prepared.job.names =
      std::vector<std::string>{"um.jpg", "dois.jpg", "tres.jpg", "quatro.jpg", "cinco.jpg"};
  const fs::path out = prepared.job.out_dir;
  fs::create_directories(out);
  for (const char* name : {"um.jpg", "dois.jpg", "tres.jpg.part"}) std::ofstream(out / name) << "x";
  fs::create_directories(out / "quatro.jpg");
  // The link points at a regular file, so a check that followed links would wrongly count photo 4
  // as written.
  fs::create_symlink(out / "um.jpg", out / "cinco.jpg");
  std::vector<bool> done = {true, false, false, false, false};
  // The return value counts newly adopted photos only. `um.jpg` was already marked, so `dois.jpg`
  // alone makes it 1, and its flag is set in the caller's vector.
  EXPECT_EQ(adopt_written_photos(prepared, done, 1), 1u);
  EXPECT_EQ(done, (std::vector<bool>{true, true, false, false, false}));
  fs::remove_all(root);
}

TEST(BatchMonitor, ResultLineAndSound) {
  using nlohmann::json;
  // The expected sound is 0 for a batch without failures, 1 when some photo failed and 2 when it
  // was cancelled.
  struct Case {
    json summary;
    const char* line;
    int sound;
  };
  // The safe mode suffix appears for level 1 but not for level 0 or an absent level. An empty
  // summary must not throw: missing totals print as `null` and a missing failure list counts as 0.
  const Case cases[] = {
      {json{{"exported", 10}, {"total", 10}, {"failed", json::array()}, {"cancelled", false}, {"safe_level", 0}},
       "exportação: terminou | 10 de 10 fotos, 0 falhas", 0},
      {json{{"exported", 3}, {"total", 10}, {"failed", json::array()}, {"cancelled", true}, {"safe_level", 1}},
       "exportação: terminou | 3 de 10 fotos, 0 falhas, cancelada (modo seguro 1)", 2},
      {json{{"exported", 9}, {"total", 10}, {"failed", {"a.jpg"}}, {"cancelled", false}},
       "exportação: terminou | 9 de 10 fotos, 1 falhas", 1},
      {json::object(), "exportação: terminou | null de null fotos, 0 falhas", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::main::batch_done_line(c.summary), c.line);
    EXPECT_EQ(app::main::batch_sound_kind(c.summary), c.sound) << c.line;
  }
}

}  // namespace
