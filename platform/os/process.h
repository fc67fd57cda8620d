// Child processes that run on their own and are judged only by how they end. A quiet child is
// started with posix_spawn, its standard input, output and error on /dev/null, the parent's
// signal mask cleared and every signal the parent ignores back at its default, so nothing of the
// parent's state leaks into it. The parent looks at it without blocking (`try_wait`) and, when
// it has had its time, kills it with SIGKILL and reaps it, so no zombie is ever left behind.
// Children of a sanitizer build get leak detection switched off: a leak found at exit would turn
// a clean exit code into the sanitizer's own.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace platform_os {

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  bool signalled = false;
  int code = 0;  // the exit code (0..255), or the signal number when signalled
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A started child that has not been reaped yet. Move-only; a child still running when its handle
// is destroyed is killed and reaped then.
class Child {
 public:
  Child() noexcept = default;
  explicit Child(pid_t pid) noexcept : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  bool running() const noexcept { return pid_ > 0; }

  // The way it ended, when it has; nothing while it runs. An error (errno) when its state cannot
  // be read. Once an end has been reported the handle is empty.
  std::expected<std::optional<ExitStatus>, int> try_wait();

  // SIGKILL, then waits for the end. The handle is empty afterwards.
  std::expected<ExitStatus, int> kill_and_wait();

 private:
  pid_t pid_ = -1;
};

// Starts `executable` with `arguments` (argv[1] onwards; argv[0] is the executable's path) and
// the parent's environment, detached from the parent's standard streams. The error is the errno
// value of the failed start (a missing or non-executable file included).
std::expected<Child, int> spawn_quiet(const std::filesystem::path& executable,
                                      std::span<const std::string> arguments);

// A child started with pipes on its standard input and output.
struct PipedChild {
  Child child;
  int input = -1;   // writing end of the child's standard input (close-on-exec)
  int output = -1;  // reading end of the child's standard output (close-on-exec)
};

// Starts `executable` like spawn_quiet, but with its standard input and output on pipes and its
// standard error on `stderr_file`, created anew; every other descriptor is closed in the child.
// The error is the errno value of the failed start (an error file that cannot be opened included).
std::expected<PipedChild, int> spawn_piped(const std::filesystem::path& executable,
                                           std::span<const std::string> arguments,
                                           const std::filesystem::path& stderr_file);

// The running program's own executable file, as the kernel names it; nothing when it cannot be
// read.
std::optional<std::filesystem::path> current_executable();

// Switches off core dumps for the calling process (for a child whose crash is an expected,
// handled outcome).
void disable_core_dumps();

}  // namespace platform_os
