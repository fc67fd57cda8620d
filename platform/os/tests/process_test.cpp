/*
 * Starts real children, nearly all of them /bin/sh, and checks what the parent learns about them:
 * how they ended, what they inherited and why a launch failed. Most tests of quiet children go
 * through one helper that spawns, polls until an end is reported and returns it, while the tests
 * about killing or dropping a child hold the handle themselves. An expected status is a pair:
 * whether a signal ended the child, then the signal number or the exit code.
 */
#include "platform/os/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform_os::ExitStatus;

// Runs /bin/sh with `args` as a quiet child and waits for its end by polling, as the callers do.
ExitStatus run_sh(const std::vector<std::string>& args) {
  auto child = platform_os::spawn_quiet("/bin/sh", args);
  EXPECT_TRUE(child.has_value());
  // EXPECT only records a failure and goes on, so this return is what keeps an empty handle from
  // being used.
  if (!child) return {};
  for (;;) {
    // The answer has two layers: the outer one is missing when the query itself failed, the inner
    // one is empty while the child still runs. Hence the double dereference once an end is there.
    auto state = child->try_wait();
    EXPECT_TRUE(state.has_value());
    if (!state) return {};
    if (*state) {
      EXPECT_FALSE(child->running());
      return **state;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ExitStatus run_shell(const std::string& script) { return run_sh({"-c", script}); }

TEST(QuietChild, ExitCodesAndKillingSignalsAreTold) {
  EXPECT_EQ(run_shell("exit 0"), (ExitStatus{false, 0}));
  EXPECT_EQ(run_shell("exit 3"), (ExitStatus{false, 3}));
  EXPECT_EQ(run_shell("exit 101"), (ExitStatus{false, 101}));
  // $$ is the shell's own id, so the shell kills itself and the pair must carry the signal, not an
  // exit code.
  EXPECT_EQ(run_shell("kill -SEGV $$"), (ExitStatus{true, SIGSEGV}));
  EXPECT_EQ(run_shell("kill -ABRT $$"), (ExitStatus{true, SIGABRT}));
}

TEST(QuietChild, StandardStreamsAreOnDevNullAndArgumentsArriveUnchanged) {
  // Inside $(...) $$ is still the main shell's id, so the links read are that shell's own and not
  // those of the substitution, whose output is a pipe.
  EXPECT_EQ(run_shell("for fd in 0 1 2; do "
                      "[ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 1; done; exit 0"),
            (ExitStatus{false, 0}));
  // After -c and the script, the next word becomes $0, so "sh" fills that place and the last two
  // arrive as $1 and $2. The blank and the empty string would reveal an argument split or dropped
  // on the way.
  const std::vector<std::string> args{"-c", "[ \"$1\" = 'a b' ] && [ \"$2\" = '' ]", "sh",
                                      "a b", ""};
  EXPECT_EQ(run_sh(args), (ExitStatus{false, 0}));
}

TEST(QuietChild, SignalsIgnoredByTheParentAreBackAtTheirDefault) {
  // An ignored signal and a blocked one both survive exec, so the parent sets up one of each:
  // SIGINT ignored, SIGTERM blocked. If either reached the child, its shell would outlive the
  // kill, run exit 0 and report {false, 0}.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &previous), 0);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  EXPECT_EQ(run_shell("kill -INT $$; exit 0"), (ExitStatus{true, SIGINT}));
  EXPECT_EQ(run_shell("kill -TERM $$; exit 0"), (ExitStatus{true, SIGTERM}));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGINT, &previous, nullptr);
}

TEST(QuietChild, AHungChildIsKilledAndReaped) {
  // exec replaces the shell with sleep, so the process id held here is that of sleep and no
  // grandchild is left behind.
  const std::vector<std::string> args{"-c", "exec sleep 1000"};
  auto child = platform_os::spawn_quiet("/bin/sh", args);
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  auto state = child->try_wait();
  ASSERT_TRUE(state);
  EXPECT_FALSE(*state);
  auto end = child->kill_and_wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (ExitStatus{true, SIGKILL}));
  EXPECT_FALSE(child->running());
  // Reaped: the process id no longer names anything of ours.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(QuietChild, AHandleDroppedWhileRunningTakesTheChildWithIt) {
  pid_t pid = -1;
  {
    const std::vector<std::string> args{"-c", "exec sleep 1000"};
    auto child = platform_os::spawn_quiet("/bin/sh", args);
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Signal 0 delivers nothing and only looks the id up. A child killed but not yet reaped would
  // still be found, so ESRCH shows that both happened when the handle went out of scope.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(QuietChild, AMissingOrNonExecutableFileIsAnError) {
  const std::vector<std::string> none;
  auto missing = platform_os::spawn_quiet("/nonexistent/dravik-test-exe", none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  const auto plain = std::filesystem::temp_directory_path() /
                     ("dravik-not-exec-" + std::to_string(::getpid()));
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  // The text is a valid script, so the lack of an execute bit is the one reason for the refusal.
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read |
                                          std::filesystem::perms::owner_write);
  auto not_exec = platform_os::spawn_quiet(plain, none);
  // Removed before the assertions, because a failing ASSERT leaves the test at once.
  std::filesystem::remove(plain);
  ASSERT_FALSE(not_exec);
  EXPECT_EQ(not_exec.error(), EACCES);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(QuietChild, SanitizerChildrenRunWithoutLeakDetection) {
  ::setenv("ASAN_OPTIONS", "abort_on_error=0", 1);
  // A value already set is kept and the leak option is added after a colon; with none set, the
  // option stands alone.
  EXPECT_EQ(run_shell("case \"$ASAN_OPTIONS\" in abort_on_error=0:detect_leaks=0) exit 0;; esac; "
                      "exit 1"),
            (ExitStatus{false, 0}));
  ::unsetenv("ASAN_OPTIONS");
  EXPECT_EQ(run_shell("[ \"$ASAN_OPTIONS\" = detect_leaks=0 ]"), (ExitStatus{false, 0}));
}
#endif

TEST(CurrentExecutable, NamesThisTestProgram) {
  auto exe = platform_os::current_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "platform_os_process_test");
}

// A piped child: its input and output are the parent's pipe ends, its error goes to a fresh file
// and nothing else of the parent's descriptors reaches it.
TEST(PipedChild, TalksOverPipesAndWritesErrorsToAFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("piped-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto err = dir / "erro.txt";
  std::ofstream(err) << "velho conteúdo que precisa sumir\n";
  const int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec: still must not leak
  const std::vector<std::string> args{
      "-c", "read line; echo \"got $line\"; echo oops >&2; ls /proc/self/fd | wc -l"};
  auto piped = platform_os::spawn_piped("/bin/sh", args, err);
  ::close(stray);
  ASSERT_TRUE(piped.has_value());
  ASSERT_EQ(::write(piped->input, "cancel\n", 7), 7);
  ::close(piped->input);
  std::string out;
  char buffer[256];
  // read gives 0 once nobody holds the writing end any more, so the loop ends with the child's
  // whole output collected.
  for (ssize_t n; (n = ::read(piped->output, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(piped->output);
  // 0, 1 and 2 only (ls's own listing adds one more while it reads the folder).
  EXPECT_EQ(out, "got cancel\n4\n");
  ExitStatus status{};
  for (;;) {
    auto state = piped->child.try_wait();
    ASSERT_TRUE(state.has_value());
    if (*state) {
      status = **state;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, (ExitStatus{false, 0}));
  std::ifstream in(err);
  // The exact match also shows that the old line was cut away and not appended to.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "oops\n");
  // The first launch fails because the folder of the error file does not exist, the second because
  // the program does not.
  EXPECT_FALSE(platform_os::spawn_piped("/bin/sh", args, dir / "falta" / "erro.txt"));
  EXPECT_FALSE(platform_os::spawn_piped(dir / "nada", args, err));
  std::filesystem::remove_all(dir);
}

}  // namespace
