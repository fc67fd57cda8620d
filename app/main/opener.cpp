/*
 * Starts outside programs from an argument list and decides which addresses may reach the browser.
 * Folder and site requests both end in launch, which uses the replaced sink or falls back to
 * spawn_detached; a site address must first pass the prefix check. The sink and the prefixes are
 * process-wide, each behind its own mutex.
 */
#include "app/main/opener.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>

#include "app/main/log.h"
#include "base/os_error.h"

extern char** environ;

namespace app::main {

namespace {

std::mutex g_launcher_lock;
Launcher g_launcher;

std::expected<void, std::string> launch(const std::vector<std::string>& argv) {
  Launcher use;
  {
    // The sink is copied out and called after the lock is released, so one that calls set_launcher
    // does not deadlock and a slow one does not hold up other threads.
    std::lock_guard hold(g_launcher_lock);
    use = g_launcher;
  }
  if (use) return use(argv);
  return spawn_detached(argv);
}

}  // namespace

void set_launcher(Launcher launcher) {
  std::lock_guard hold(g_launcher_lock);
  g_launcher = std::move(launcher);
}

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("nothing to start"));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The error number is the return value, not errno. A name without a slash is looked up in PATH.
  const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) {
    log_line(fmt::format("não consegui iniciar {}: {}", argv[0], base::os_error::log_text(rc)));
    return std::unexpected(base::os_error::phrase(rc));
  }
  // Nobody waits for the file manager, but it must not stay a zombie.
  try {
    // If this thread cannot start, the launch still counts as a success, since the child is
    // already running.
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
  }
  return {};
}

std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& path) {
  if (launch({"xdg-open", path.string()})) return {};
  return std::unexpected(fmt::format(
      "Não consegui abrir a pasta: este computador não tem um programa que abra pastas. Ela fica em {}.",
      path.string()));
}

namespace {

std::mutex& prefixes_lock() {
  static std::mutex lock;
  return lock;
}

std::array<std::string, 2>& prefixes_slot() {
  static std::array<std::string, 2> prefixes{DRAVIK_SITE_PREFIX_A, DRAVIK_SITE_PREFIX_B};
  return prefixes;
}

}  // namespace

std::array<std::string, 2> site_prefixes() {
  std::lock_guard hold(prefixes_lock());
  return prefixes_slot();
}

void set_site_prefixes(std::array<std::string, 2> prefixes) {
  std::lock_guard hold(prefixes_lock());
  prefixes_slot() = std::move(prefixes);
}

bool site_allowed(std::string_view url) {
  for (const std::string& prefix : site_prefixes()) {
    // starts_with is true for an empty prefix, which would let every address through without the
    // first test.
    if (!prefix.empty() && url.starts_with(prefix)) return true;
  }
  return false;
}

std::expected<void, std::string> open_site(std::string_view url) {
  if (!site_allowed(url)) return std::unexpected(std::string(kSiteRefused));
  return launch({"xdg-open", std::string(url)});
}

}  // namespace app::main
