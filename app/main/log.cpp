#include "app/main/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "base/file.h"
#include "base/siphash.h"
#include "engine/diag.h"
#include "platform/os/lock.h"
#include "platform/os/paths.h"

namespace app::main {

namespace {

// Set once and kept for the life of the process; readers never take a lock.
std::atomic<const std::filesystem::path*> g_log_path{nullptr};
std::atomic<bool> g_stage_open{false};

// The crash marker this process wrote, while it has not removed it.
std::mutex g_stage_lock;
OwnFile g_stage_file;

using FolderPath = FolderHold::Path;

// The user's runtime folder, when it is one the XDG rule lets a program use: a folder owned by
// the user, with mode 0700, so that only the user's own programs can make or hold files there.
std::optional<std::filesystem::path> own_runtime_dir(FolderPath& why_not) {
  const auto run = platform_os::runtime_dir();
  if (!run) {
    why_not = FolderPath::NoRuntimeFolder;
    return std::nullopt;
  }
  struct stat facts {};
  if (::stat(run->c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode) ||
      facts.st_uid != ::geteuid() || (facts.st_mode & 07777) != 0700) {
    why_not = FolderPath::RuntimeNotOwn;
    return std::nullopt;
  }
  return run;
}

// The lock keyed on the data folder's path: the same absolute path gives the same name in every
// process and build (SipHash-2-4 under the all-zero key: a name, not a secret).
std::filesystem::path path_lock_name(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(data_dir, ec);
  if (ec) absolute = data_dir;
  std::string path = absolute.lexically_normal().native();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::uint64_t digest = base::siphash::hash24(
      base::siphash::Key{},
      std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
  return fmt::format("dravik-caminho-{:016x}.lock", digest);
}

// The lock that stands in for the data folder's own where its file system keeps none.
platform_os::LockOutcome hold_stand_in(const std::filesystem::path& run,
                                       const std::filesystem::path& data_dir) {
  struct stat facts {};
  if (::stat(data_dir.c_str(), &facts) != 0) return platform_os::LockOutcome::Failed;
  return platform_os::lock_for_life(
      run / fmt::format("dravik-{:x}-{:x}.lock", facts.st_dev, facts.st_ino));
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

void make_data_folder(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir.parent_path(), ec);
  if (::mkdir(data_dir.c_str(), 0700) == 0 || errno != EEXIST) return;
  // A link to a folder is the user's choice of where the data lives, and is followed.
  const int fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat facts {};
  if (::fstat(fd, &facts) == 0 && facts.st_uid == ::geteuid() && (facts.st_mode & 077) != 0) {
    (void)::fchmod(fd, facts.st_mode & 07700);
  }
  ::close(fd);
}

FolderHold hold_data_folder(const std::filesystem::path& data_dir) {
  using platform_os::LockOutcome;
  FolderHold hold;
  const auto run = own_runtime_dir(hold.path);
  if (run) {
    switch (platform_os::lock_for_life(*run / path_lock_name(data_dir))) {
      case LockOutcome::Held: hold.path = FolderPath::Held; break;
      case LockOutcome::Elsewhere: return {FolderHold::Kind::Elsewhere};
      case LockOutcome::Failed: hold.path = FolderPath::Failed; break;
    }
  }
  make_data_folder(data_dir);
  int error = 0;
  LockOutcome folder = platform_os::lock_folder_for_life(data_dir, &error);
  LockOutcome stand_in = LockOutcome::Failed;
  if (folder == LockOutcome::Failed && run) stand_in = hold_stand_in(*run, data_dir);
  // A folder held elsewhere is left as it is: its lock file is not even made.
  if (folder == LockOutcome::Elsewhere || stand_in == LockOutcome::Elsewhere) {
    return {FolderHold::Kind::Elsewhere};
  }
  const LockOutcome file = platform_os::lock_for_life(data_dir / kLockFile);
  if (file == LockOutcome::Elsewhere) return {FolderHold::Kind::Elsewhere};
  if (folder == LockOutcome::Held || file == LockOutcome::Held) {
    hold.kind = FolderHold::Kind::Held;
    return hold;
  }
  hold.kind = FolderHold::Kind::Unlocked;
  hold.error = error;
  hold.this_machine_only = stand_in == LockOutcome::Held;
  return hold;
}

OwnFile OwnFile::at(const std::filesystem::path& path) {
  OwnFile file;
  file.fd_ = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  return file;
}

OwnFile::OwnFile(OwnFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OwnFile& OwnFile::operator=(OwnFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnFile::~OwnFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool OwnFile::remove_at(const std::filesystem::path& path) {
  if (fd_ < 0) return false;
  struct stat mine {}, there {};
  const bool same = ::fstat(fd_, &mine) == 0 && ::lstat(path.c_str(), &there) == 0 &&
                    mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
  const bool removed = same && ::unlink(path.c_str()) == 0;
  ::close(std::exchange(fd_, -1));
  return removed;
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
  const auto marker = app_data_dir() / kStageFile;
  {
    std::lock_guard hold(g_stage_lock);
    g_stage_open.store(true);
    g_stage_file = base::file::write(marker, stage) ? OwnFile::at(marker) : OwnFile();
  }
  log_line(fmt::format("início: {}", stage));
}

void remove_stage_file() {
  std::lock_guard hold(g_stage_lock);
  (void)g_stage_file.remove_at(app_data_dir() / kStageFile);
}

void clear_stage(std::string_view closing_line) {
  {
    std::lock_guard hold(g_stage_lock);
    (void)g_stage_file.remove_at(app_data_dir() / kStageFile);
    g_stage_open.store(false);
  }
  log_line(closing_line);
}

bool stage_open() { return g_stage_open.load(); }

}  // namespace app::main
