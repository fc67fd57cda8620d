/*
 * Gives the tests a private X server, compressed assets and a bounded run of the application. The
 * first start_display call sets the environment, makes scratch folders and forks Xvfb, which
 * reports its display number through a pipe. The process id, the error text and the scratch path
 * stay in one static object, whose destructor undoes the work at normal process exit. The
 * environment has to be in place before GTK is initialised, so a window test asks for the display
 * before it builds an application.
 */
#include "platform/shell/tests/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <brotli/encode.h>
#include <gtk/gtk.h>

#include "platform/shell/tests/shell_test_page.h"

namespace shell_test {

namespace {

// The server is stopped and reaped before its folders are removed. The pid stays -1 until a fork
// succeeds, and the check matters because kill(-1, ...) would signal every process the user may
// signal. The error_code overload keeps remove_all from throwing out of the destructor.
struct Server {
  pid_t pid = -1;
  std::string error;
  std::filesystem::path scratch;  // the test's own XDG folders
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ec);
  }
};

Server& server() {
  static Server s;
  return s;
}

std::string find_xvfb() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string p = std::string(dir) + "/Xvfb";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Returns an empty string once DISPLAY is set, otherwise the reason for the failure.
std::string launch() {
  const std::string xvfb = find_xvfb();
  if (xvfb.empty()) return "Xvfb is not installed (package xvfb)";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "cannot make a pipe";
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return "cannot fork";
  if (pid == 0) {
    // The server goes when the test process goes, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, no death signal would come any more; a changed
    // parent id reveals that case.
    if (getppid() != parent) _exit(127);
    // Asking for a number of 3 or more keeps the copy clear of descriptors 0 to 2, which are
    // replaced below.
    const int out = fcntl(fds[1], F_DUPFD, 3);  // without close-on-exec
    const std::string fd = std::to_string(out);
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24",
          "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end closed, a child that dies early shows up as end of file on the
  // read instead of a wait until the timeout.
  close(fds[1]);
  server().pid = pid;
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (true) {
    // The limit of 15 seconds applies to each byte waited for, not to the whole start.
    if (poll(&p, 1, 15000) <= 0) break;
    char c;
    const ssize_t n = read(fds[0], &c, 1);
    // The number ends at the newline: the bytes '9', '9', '\n' give the display ":99".
    if (n <= 0 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) return "Xvfb did not start";
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return {};
}

}  // namespace

// A failure is kept as well, so later callers get the same reason and no second start is tried.
std::string start_display() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The portal would hand dialogs to another process; tests drive the in-process ones.
    unsetenv("GTK_USE_PORTAL");
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("GDK_BACKEND", "x11", 1);
    const std::filesystem::path base =
        std::filesystem::temp_directory_path() / ("dravik-shell-test-" + std::to_string(getpid()));
    std::error_code ec;
    // Recorded before the folders exist, so they are cleaned up even when a later step fails.
    server().scratch = base;
    std::filesystem::create_directories(base / "run", ec);
    // The runtime folder is expected to be open to its owner alone.
    std::filesystem::permissions(base / "run", std::filesystem::perms::owner_all, ec);
    setenv("XDG_RUNTIME_DIR", (base / "run").c_str(), 1);
    setenv("XDG_CACHE_HOME", (base / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
    server().error = launch();
  });
  return server().error;
}

std::vector<std::byte> compress(std::string_view text) {
  // The size goes in as the capacity of the buffer and comes back as the number of bytes written,
  // hence the resize after the call.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<std::byte> out(size);
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

platform_shell::assets::Table test_page() {
  return platform_shell::assets::table_of(shell_test_page::entries());
}

platform_shell::Context test_context() {
  platform_shell::Context c;
  c.identifier = "com.ostrel.dravik";
  c.version = "6.0.0";
  c.assets = test_page();
  return c;
}

// The timer's data lives in this stack frame, so the timer must be gone before the function
// returns. On a timeout the loop is told to exit with 99, but the false result is what marks the
// timeout.
bool run_with_deadline(platform_shell::App& app, int seconds, int* code,
                       platform_shell::RunEventHandler on_run) {
  struct Deadline {
    platform_shell::App* app;
    bool fired = false;
  } deadline{&app};
  const guint id = g_timeout_add_seconds(
      static_cast<guint>(seconds),
      [](gpointer d) -> gboolean {
        auto* dl = static_cast<Deadline*>(d);
        dl->fired = true;
        dl->app->exit(99);
        return G_SOURCE_REMOVE;
      },
      &deadline);
  const int c = app.run(std::move(on_run));
  // A timer that fired has already removed itself, and removing it again would make GLib complain.
  if (!deadline.fired) g_source_remove(id);
  if (code != nullptr) *code = c;
  return !deadline.fired;
}

}  // namespace shell_test
