#include "base/file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <new>
#include <utility>

#include <fmt/core.h>

#include "base/memory.h"

namespace base::file {

namespace {

namespace fs = std::filesystem;

Error system_error(int code, std::string_view what, const fs::path& path) {
  return Error::from_errno(code, fmt::format("{} {}", what, path.native()));
}

// Closes the descriptor once, on every path out of a scope.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports close's own error, which can be the first sign of a failed write.
  int close() {
    if (fd < 0) return 0;
    const int rc = ::close(std::exchange(fd, -1));
    return rc == 0 ? 0 : errno;
  }
};

fs::path temp_path_for(const fs::path& path, std::string_view suffix) {
  fs::path temp = path;
  temp += suffix;
  return temp;
}

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Fills the temporary file that `open_flags` creates; removes it on failure.
Status fill_temp(const fs::path& temp, int open_flags, std::span<const std::byte> bytes,
                 const WriteOptions& options) {
  Descriptor file(::open(temp.c_str(), open_flags | O_WRONLY | O_CLOEXEC | O_NOFOLLOW,
                         static_cast<mode_t>(options.mode)));
  if (file.fd < 0) {
    const int err = errno;
    if (err == EEXIST) {
      return std::unexpected(
          Error::from_errno(err, fmt::format("temporary file {} already exists", temp.native())));
    }
    return std::unexpected(system_error(err, "cannot create", temp));
  }
  int err = write_all(file.fd, bytes);
  const char* what = "cannot write";
  if (err == 0 && options.sync_file && ::fsync(file.fd) != 0) {
    err = errno;
    what = "cannot flush";
  }
  if (err == 0) {
    err = file.close();
    what = "cannot write";
  }
  if (err != 0) {
    file.close();
    ::unlink(temp.c_str());
    return std::unexpected(system_error(err, what, temp));
  }
  return {};
}

Status sync_folder(const fs::path& path) {
  const fs::path folder = folder_of(path);
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return std::unexpected(system_error(errno, "cannot open folder", folder));
  if (::fsync(dir.fd) != 0) {
    const int err = errno;
    // Some file systems (network, FUSE) cannot flush a folder at all; the rename stands.
    if (err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP || err == EBADF || err == EROFS) {
      return {};
    }
    return std::unexpected(system_error(err, "cannot flush folder", folder));
  }
  return {};
}

bool rename_flag_refused(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

Status check_suffix(std::string_view suffix) {
  if (suffix.empty() || suffix.find('/') != std::string_view::npos ||
      suffix.find('\0') != std::string_view::npos) {
    return fail(fmt::format("unusable temporary suffix \"{}\"", suffix), EINVAL);
  }
  return {};
}

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

}  // namespace

Status write(const fs::path& path, std::span<const std::byte> bytes, const WriteOptions& options) {
  if (auto ok = check_suffix(options.temp_suffix); !ok) return ok;
  const fs::path temp = temp_path_for(path, options.temp_suffix);
  if (auto filled = fill_temp(temp, O_CREAT | O_TRUNC, bytes, options); !filled) return filled;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(Error::from_errno(
        err, fmt::format("cannot rename {} to {}", temp.native(), path.native())));
  }
  if (options.sync_folder) return sync_folder(path);
  return {};
}

Status write(const fs::path& path, std::string_view text, const WriteOptions& options) {
  return write(path, bytes_of(text), options);
}

Status rename_no_replace(const fs::path& temp, const fs::path& path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  int err = errno;
  if (rename_flag_refused(err)) {
    // link fails with EEXIST when the name is taken, so this keeps the no-replace promise.
    if (::link(temp.c_str(), path.c_str()) == 0) {
      // The file is complete under its final name; a temporary name that cannot be removed is
      // only a second link to it.
      ::unlink(temp.c_str());
      return {};
    }
    err = errno;
  }
  if (err == EEXIST) {
    return std::unexpected(Error::from_errno(err, fmt::format("{} already exists", path.native())));
  }
  return std::unexpected(
      Error::from_errno(err, fmt::format("cannot rename {} to {}", temp.native(), path.native())));
}

Status write_new(const fs::path& path, std::span<const std::byte> bytes,
                 const WriteOptions& options) {
  if (auto ok = check_suffix(options.temp_suffix); !ok) return ok;
  const fs::path temp = temp_path_for(path, options.temp_suffix);
  if (auto filled = fill_temp(temp, O_CREAT | O_EXCL, bytes, options); !filled) return filled;
  if (auto renamed = rename_no_replace(temp, path); !renamed) {
    ::unlink(temp.c_str());
    return renamed;
  }
  if (options.sync_folder) return sync_folder(path);
  return {};
}

Status write_new(const fs::path& path, std::string_view text, const WriteOptions& options) {
  return write_new(path, bytes_of(text), options);
}

namespace {

// Opens `path` into `file` and refuses what is no regular file. Non-blocking, so that opening a
// FIFO without a writer returns at once instead of waiting for one; the descriptor is refused
// before anything is read from it.
Status open_regular(const fs::path& path, Descriptor& file, struct stat& info) {
  file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file.fd < 0) return std::unexpected(system_error(errno, "cannot open", path));
  if (::fstat(file.fd, &info) != 0) return std::unexpected(system_error(errno, "cannot read", path));
  if (S_ISDIR(info.st_mode)) return std::unexpected(system_error(EISDIR, "cannot read", path));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(
        Error{kNotRegularFile, fmt::format("{} is not a regular file", path.native())});
  }
  return {};
}

Error larger_than(const fs::path& path, std::size_t max_bytes) {
  return Error::from_errno(EFBIG,
                           fmt::format("{} is larger than {} bytes", path.native(), max_bytes));
}

// Reads the rest of an open regular file (`info` its facts; `path` names it in errors): past
// `max_bytes` it fails, or with `cut` stops.
template <class Byte>
Result<std::vector<Byte>> read_open(const Descriptor& file, const struct stat& info,
                                    const fs::path& path, std::size_t max_bytes, bool cut) {
  static_assert(sizeof(Byte) == 1);
  const auto too_large = [&] { return std::unexpected(larger_than(path, max_bytes)); };
  try {
    std::vector<Byte> bytes;
    // The size is only a hint: files of /proc and /sys report 0, and a file may grow meanwhile.
    if (info.st_size > 0) {
      const auto hint = static_cast<std::uintmax_t>(info.st_size);
      if (hint > max_bytes && !cut) return too_large();
      bytes.reserve(static_cast<std::size_t>(std::min<std::uintmax_t>(hint, max_bytes)));
    }
    // The pool maps the room's pages ahead of the copies (a photo's file is tens of MB of fresh
    // pages, which the system clears one by one in the thread that first writes them).
    PagesAhead ahead(bytes.data(), bytes.capacity());
    ahead.map_on_pool();
    Byte chunk[65536];
    for (;;) {
      std::size_t want = sizeof chunk;
      if (cut) {
        if (bytes.size() == max_bytes) break;
        want = std::min(want, max_bytes - bytes.size());
      }
      const ssize_t n = ::read(file.fd, chunk, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(system_error(errno, "cannot read", path));
      }
      if (n == 0) break;
      const auto got = static_cast<std::size_t>(n);
      if (got > max_bytes - bytes.size()) return too_large();
      bytes.insert(bytes.end(), chunk, chunk + got);
      ahead.written(bytes.size());
    }
    return bytes;
  } catch (const std::bad_alloc&) {
    return std::unexpected(system_error(ENOMEM, "cannot read", path));
  }
}

// The reading behind read and read_head: past `max_bytes` the first fails, the second stops.
template <class Byte>
Result<std::vector<Byte>> read_up_to(const fs::path& path, std::size_t max_bytes, bool cut) {
  Descriptor file(-1);
  struct stat info {};
  if (auto opened = open_regular(path, file, info); !opened) return propagate(std::move(opened));
  return read_open<Byte>(file, info, path, max_bytes, cut);
}

std::mutex g_map_fallback_lock;
std::function<void(const fs::path&)> g_map_fallback;

}  // namespace

void on_map_fallback_for_tests(std::function<void(const fs::path&)> hook) {
  const std::lock_guard lock(g_map_fallback_lock);
  g_map_fallback = std::move(hook);
}

template <class Byte>
Result<std::vector<Byte>> read(const fs::path& path, std::size_t max_bytes) {
  return read_up_to<Byte>(path, max_bytes, false);
}

template <class Byte>
Result<std::vector<Byte>> read_head(const fs::path& path, std::size_t max_bytes) {
  return read_up_to<Byte>(path, max_bytes, true);
}

template Result<std::vector<std::byte>> read<std::byte>(const fs::path&, std::size_t);
template Result<std::vector<std::uint8_t>> read<std::uint8_t>(const fs::path&, std::size_t);
template Result<std::vector<char>> read<char>(const fs::path&, std::size_t);
template Result<std::vector<std::uint8_t>> read_head<std::uint8_t>(const fs::path&, std::size_t);

Result<std::string> read_text(const fs::path& path, std::size_t max_bytes) {
  auto bytes = read<char>(path, max_bytes);
  if (!bytes) return propagate(std::move(bytes));
  return std::string(bytes->begin(), bytes->end());
}

// The live mappings, for the SIGBUS handler. Slots are never freed (the handler may walk the
// list at any moment, without a lock); a released one is taken again by the next mapping. A
// slot's range is published begin last and withdrawn begin first, and only while its mapping
// exists.
struct MapSlot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> lost{false};
  std::atomic<bool> taken{true};
  MapSlot* next = nullptr;  // fixed before the slot is published
};

namespace {

std::atomic<MapSlot*> map_slots{nullptr};
struct sigaction sigbus_before {};
std::uintptr_t page_bytes = 4096;

void on_sigbus(int signal, siginfo_t* info, void* context) {
  const int saved = errno;
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (MapSlot* slot = map_slots.load(std::memory_order_acquire); slot != nullptr;
       slot = slot->next) {
    const std::uintptr_t begin = slot->begin.load(std::memory_order_acquire);
    if (begin == 0 || at < begin || at >= slot->end.load(std::memory_order_relaxed)) continue;
    // The system call itself: nothing between the handler and the kernel that may not run here.
    const long page = ::syscall(SYS_mmap, at & ~(page_bytes - 1), page_bytes, PROT_READ,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (page == -1) break;
    slot->lost.store(true, std::memory_order_relaxed);
    errno = saved;
    return;
  }
  errno = saved;
  if ((sigbus_before.sa_flags & SA_SIGINFO) != 0) {
    sigbus_before.sa_sigaction(signal, info, context);
  } else if (sigbus_before.sa_handler == SIG_DFL) {
    // The default action: a fault comes back on return and ends the process as it would have; a
    // signal sent by someone is sent again.
    ::sigaction(SIGBUS, &sigbus_before, nullptr);
    if (info->si_code <= 0) ::raise(SIGBUS);
  } else if (sigbus_before.sa_handler != SIG_IGN) {
    sigbus_before.sa_handler(signal);
  }
}

void guard_mappings() {
  static std::once_flag once;
  std::call_once(once, [] {
    page_bytes = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &sigbus_before);
  });
}

MapSlot* take_slot(std::uintptr_t begin, std::uintptr_t end) {
  MapSlot* slot = nullptr;
  for (MapSlot* s = map_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    bool free = false;
    if (s->taken.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
      slot = s;
      break;
    }
  }
  if (slot == nullptr) {
    slot = new MapSlot;  // NOLINT: kept for the process's life, see MapSlot
    slot->next = map_slots.load(std::memory_order_relaxed);
    while (!map_slots.compare_exchange_weak(slot->next, slot, std::memory_order_release,
                                            std::memory_order_relaxed)) {
    }
  }
  slot->lost.store(false, std::memory_order_relaxed);
  slot->end.store(end, std::memory_order_relaxed);
  slot->begin.store(begin, std::memory_order_release);
  return slot;
}

Mapped::Held::Stamp stamp_of(const struct stat& info) {
  return {static_cast<std::int64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
          static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

}  // namespace

Mapped::Mapped(std::vector<std::uint8_t> bytes) {
  auto held = std::make_shared<Held>();
  held->copy = std::move(bytes);
  held->data = held->copy.data();
  held->size = held->copy.size();
  held_ = std::move(held);
}

Mapped::Held::~Held() {
  if (slot != nullptr) {
    slot->begin.store(0, std::memory_order_release);
    slot->end.store(0, std::memory_order_relaxed);
  }
  if (mapped != 0) ::munmap(const_cast<std::uint8_t*>(data), mapped);
  if (slot != nullptr) slot->taken.store(false, std::memory_order_release);
  if (fd >= 0) ::close(fd);
}

bool Mapped::lost() const {
  if (!held_) return false;
  if (held_->slot != nullptr && held_->slot->lost.load(std::memory_order_relaxed)) return true;
  if (held_->fd < 0) return false;
  struct stat now {};
  return ::fstat(held_->fd, &now) != 0 || stamp_of(now) != held_->stamp;
}

bool Mapped::cut_or_replaced() const {
  if (!held_) return false;
  if (held_->slot != nullptr && held_->slot->lost.load(std::memory_order_relaxed)) return true;
  if (held_->fd < 0) return false;
  struct stat now {};
  struct stat named {};
  if (::fstat(held_->fd, &now) != 0 || now.st_size < held_->stamp.size) return true;
  return ::stat(held_->path.c_str(), &named) != 0 || named.st_dev != now.st_dev ||
         named.st_ino != now.st_ino;
}

void Mapped::read_ahead() const {
  if (held_ && held_->mapped != 0)
    ::madvise(const_cast<std::uint8_t*>(held_->data), held_->mapped, MADV_WILLNEED);
}

Result<Mapped> map_read(const fs::path& path, std::size_t max_bytes) {
  Descriptor file(-1);
  struct stat info {};
  if (auto opened = open_regular(path, file, info); !opened) return propagate(std::move(opened));
  if (info.st_size <= 0) return Mapped();
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size > max_bytes) return std::unexpected(larger_than(path, max_bytes));
  guard_mappings();
  void* at = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, file.fd, 0);
  if (at == MAP_FAILED) {
    if (errno == ENOMEM) return std::unexpected(system_error(ENOMEM, "cannot map", path));
    std::function<void(const fs::path&)> hook;
    {
      const std::lock_guard lock(g_map_fallback_lock);
      hook = g_map_fallback;
    }
    if (hook) hook(path);
    // Read through the descriptor already checked, not by the path again: the path may name
    // another file by now.
    auto bytes = read_open<std::uint8_t>(file, info, path, max_bytes, false);
    if (!bytes) return propagate(std::move(bytes));
    auto held = std::make_shared<Mapped::Held>();
    held->copy = std::move(*bytes);
    held->data = held->copy.data();
    held->size = held->copy.size();
    held->path = path;
    held->fd = std::exchange(file.fd, -1);
    held->stamp = stamp_of(info);
    Mapped out;
    out.held_ = std::move(held);
    return out;
  }
  const auto bytes = static_cast<std::size_t>(size);
  const std::size_t whole_pages = (bytes + page_bytes - 1) & ~(page_bytes - 1);
  try {
    // Nothing throws once the mapping is the holder's, which undoes it.
    auto held = std::make_shared<Mapped::Held>();
    const auto begin = reinterpret_cast<std::uintptr_t>(at);
    held->slot = take_slot(begin, begin + whole_pages);
    held->data = static_cast<const std::uint8_t*>(at);
    held->size = bytes;
    held->mapped = whole_pages;
    held->path = path;
    held->fd = std::exchange(file.fd, -1);
    held->stamp = stamp_of(info);
    Mapped out;
    out.held_ = std::move(held);
    return out;
  } catch (const std::bad_alloc&) {
    ::munmap(at, whole_pages);
    return std::unexpected(system_error(ENOMEM, "cannot map", path));
  }
}

int write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace base::file
