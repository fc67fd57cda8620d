/*
 * Starts programs with posix_spawn and ties each process to a Child that owns its pid until it is
 * reaped. spawn_quiet and spawn_piped prepare the standard descriptors, then both go through
 * start_child for signals, arguments and environment. A Child that is destroyed or assigned over
 * while running kills its process and waits for it. Errors are returned as system error numbers.
 */
#include "platform/os/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace platform_os {

namespace {

// An exit with code 3 gives {false, 3}; a death by SIGKILL gives {true, 9}.
ExitStatus status_of(int raw) {
  if (WIFSIGNALED(raw)) return {true, WTERMSIG(raw)};
  return {false, WEXITSTATUS(raw)};
}

// The parent's environment, with leak detection off for children of a sanitizer build.
std::vector<std::string> child_environment() {
  std::vector<std::string> out;
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::string_view kAsan = "ASAN_OPTIONS=";
  bool asan_seen = false;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    // "ASAN_OPTIONS=a=1" becomes "ASAN_OPTIONS=a=1:detect_leaks=0"; an empty value takes the
    // option without the colon.
    if (entry.starts_with(kAsan)) {
      // Later options win, so the appended one holds whatever came before.
      entry += entry.size() == kAsan.size() ? "detect_leaks=0" : ":detect_leaks=0";
      asan_seen = true;
    }
    out.push_back(std::move(entry));
  }
  if (!asan_seen) out.emplace_back("ASAN_OPTIONS=detect_leaks=0");
#else
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
#endif
  return out;
}

// Each flag is set only after its init succeeded, because destroying an uninitialised object is
// undefined. The spawn functions initialise the actions, start_child the attributes.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actions_ok = false;
  bool attributes_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ok) posix_spawnattr_destroy(&attributes);
  }
};

// Starts `executable` with the setup's file actions, no blocked signals and every disposition at
// its default (signals the parent ignores must not stay ignored in the child).
std::expected<pid_t, int> start_child(SpawnSetup& setup, const std::filesystem::path& executable,
                                      std::span<const std::string> arguments) {
  if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) return std::unexpected(rc);
  setup.attributes_ok = true;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  // Without these flags the mask and the default set stored above would be ignored.
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args;
  args.reserve(arguments.size() + 1);
  args.push_back(executable.string());
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into `args`, which must be complete by now and outlive the spawn: a later
  // push_back could move the strings.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // The path is used as given, with no search through PATH, and the error is the return value, not
  // errno.
  const int rc = ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes,
                               argv.data(), envp.data());
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (running()) (void)kill_and_wait();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (running()) (void)kill_and_wait();
}

std::expected<std::optional<ExitStatus>, int> Child::try_wait() {
  if (!running()) return std::unexpected(ECHILD);
  for (;;) {
    int raw = 0;
    const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    // Still running is a success that holds an empty optional, distinct from an error.
    if (got == 0) return std::optional<ExitStatus>{};
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      // The child is not ours to wait for any more (reaped elsewhere): nothing left to hold.
      if (error == ECHILD) pid_ = -1;
      return std::unexpected(error);
    }
    // Once reaped, the number may be given to another process, so it must not be signalled or
    // waited for again.
    pid_ = -1;
    return std::optional<ExitStatus>(status_of(raw));
  }
}

std::expected<ExitStatus, int> Child::kill_and_wait() {
  if (!running()) return std::unexpected(ECHILD);
  (void)::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so this wait may block. A child that had already ended gives its own
  // exit status, not signal 9.
  for (;;) {
    int raw = 0;
    const pid_t got = ::waitpid(pid_, &raw, 0);
    if (got < 0 && errno == EINTR) continue;
    const int error = errno;
    pid_ = -1;
    if (got < 0) return std::unexpected(error);
    return status_of(raw);
  }
}

std::expected<Child, int> spawn_quiet(const std::filesystem::path& executable,
                                      std::span<const std::string> arguments) {
  SpawnSetup setup;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return std::unexpected(rc);
  setup.actions_ok = true;
  // These opens are carried out in the child, so the parent's own three descriptors stay
  // untouched.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    const int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    if (int rc = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", flags, 0);
        rc != 0) {
      return std::unexpected(rc);
    }
  }
  const auto pid = start_child(setup, executable, arguments);
  if (!pid) return std::unexpected(pid.error());
  return Child(*pid);
}

namespace {

// A close-on-exec descriptor at 3 or above, so that moving it onto 0, 1 or 2 in the child is a
// real dup2 (which clears close-on-exec there).
int high_fd(int fd) {
  if (fd >= 3) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::expected<PipedChild, int> spawn_piped(const std::filesystem::path& executable,
                                           std::span<const std::string> arguments,
                                           const std::filesystem::path& stderr_file) {
  const int err_fd = high_fd(
      ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (err_fd < 0) return std::unexpected(errno);
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // Closes whatever is open so far; entries still at -1 are passed over. The error comes in as a
  // value, since the closes may change errno.
  auto fail = [&](int error) {
    int e = err_fd;
    close_fd(e);
    for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) close_fd(*fd);
    return std::unexpected(error);
  };
  // Close-on-exec from the start, so that a program started meanwhile by another thread does not
  // inherit a pipe end and hold back the end of file.
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(errno);
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno);
  for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) {
    *fd = high_fd(*fd);
    if (*fd < 0) return fail(errno);
  }

  SpawnSetup setup;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return fail(rc);
  setup.actions_ok = true;
  posix_spawn_file_actions_adddup2(&setup.actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_fd, STDERR_FILENO);
  // The actions run in order: the three dup2 calls come first, as this one closes their sources
  // and everything else from 3 up.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  const auto pid = start_child(setup, executable, arguments);
  if (!pid) return fail(pid.error());
  int e = err_fd;
  // The parent drops the child's ends. With out[1] kept open, reading the output would never reach
  // end of file; with in[0] kept, writing to a dead child would not fail.
  close_fd(e);
  close_fd(in[0]);
  close_fd(out[1]);
  PipedChild piped;
  piped.child = Child(*pid);
  // The ends left open pass to the caller: `input` is written to, `output` is read from.
  piped.input = in[1];
  piped.output = out[0];
  return piped;
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target;
}

void disable_core_dumps() {
  // The hard limit is zeroed too, so an unprivileged process cannot raise it again, and children
  // started later inherit it.
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace platform_os
