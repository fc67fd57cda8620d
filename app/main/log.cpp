#include "app/main/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/core.h>

#include "base/file.h"
#include "engine/diag.h"
#include "platform/os/lock.h"
#include "platform/os/paths.h"

namespace app::main {

namespace {

// Set once and kept for the life of the process; readers never take a lock.
std::atomic<const std::filesystem::path*> g_log_path{nullptr};
std::atomic<bool> g_stage_open{false};

// The lock that stands in for the data folder's own where its file system keeps none.
platform_os::LockOutcome hold_stand_in(const std::filesystem::path& data_dir) {
  const auto run = platform_os::runtime_dir();
  struct stat facts {};
  if (!run || ::stat(data_dir.c_str(), &facts) != 0) return platform_os::LockOutcome::Failed;
  return platform_os::lock_for_life(
      *run / fmt::format("dravik-{:x}-{:x}.lock", facts.st_dev, facts.st_ino));
}

}  // namespace

std::string utc_stamp(std::uint64_t seconds) { return engine::diag::utc_stamp(seconds); }

std::string utc_stamp(std::chrono::system_clock::time_point when) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  return utc_stamp(secs > 0 ? static_cast<std::uint64_t>(secs) : 0);
}

void log_line_to(const std::filesystem::path& log, std::string_view message) {
  if (log.empty()) return;
  std::string line =
      fmt::format("{} | {}\n", utc_stamp(std::chrono::system_clock::now()), message);
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)base::file::write_all(fd, line);
  ::close(fd);
}

std::filesystem::path app_data_dir() {
  if (auto home = platform_os::data_home()) return *home / kAppIdentifier;
  return platform_os::temp_dir() / "dravik";
}

FolderHold hold_data_folder(const std::filesystem::path& data_dir) {
  using platform_os::LockOutcome;
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  int error = 0;
  LockOutcome folder = platform_os::lock_folder_for_life(data_dir, &error);
  if (folder == LockOutcome::Failed) folder = hold_stand_in(data_dir);
  if (folder == LockOutcome::Elsewhere ||
      platform_os::lock_for_life(data_dir / kLockFile) == LockOutcome::Elsewhere) {
    return {FolderHold::Kind::Elsewhere};
  }
  if (folder == LockOutcome::Held) return {FolderHold::Kind::Held};
  return {FolderHold::Kind::Unlocked, error};
}

bool set_log_path(const std::filesystem::path& log) {
  auto* candidate = new std::filesystem::path(log);
  const std::filesystem::path* expected = nullptr;
  if (g_log_path.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) {
    return true;
  }
  delete candidate;
  return false;
}

std::optional<std::filesystem::path> log_path() {
  if (const auto* p = g_log_path.load(std::memory_order_acquire)) return *p;
  return std::nullopt;
}

void log_line(std::string_view message) {
  if (const auto* p = g_log_path.load(std::memory_order_acquire)) log_line_to(*p, message);
}

void rotate_log(const std::filesystem::path& data_dir) {
  std::error_code ec;
  const auto log = data_dir / kLogFile;
  const auto size = std::filesystem::file_size(log, ec);
  if (ec || size <= kLogRotateBytes) return;
  std::filesystem::rename(log, data_dir / kOldLogFile, ec);
}

void mark_stage(std::string_view stage) {
  g_stage_open.store(true);
  (void)base::file::write(app_data_dir() / kStageFile, stage);
  log_line(fmt::format("início: {}", stage));
}

void clear_stage(std::string_view closing_line) {
  std::error_code ec;
  std::filesystem::remove(app_data_dir() / kStageFile, ec);
  g_stage_open.store(false);
  log_line(closing_line);
}

bool stage_open() { return g_stage_open.load(); }

}  // namespace app::main
