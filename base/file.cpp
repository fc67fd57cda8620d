#include "base/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The reading behind read and read_head: past `max_bytes` the first fails, the second stops.
template <class Byte>
Result<std::vector<Byte>> read_up_to(const fs::path& path, std::size_t max_bytes, bool cut) {
  static_assert(sizeof(Byte) == 1);
  // Non-blocking, so that opening a FIFO without a writer returns at once instead of waiting
  // for one; the descriptor is refused below before anything is read from it.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return std::unexpected(system_error(errno, "cannot open", path));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return std::unexpected(system_error(errno, "cannot read", path));
  if (S_ISDIR(info.st_mode)) return std::unexpected(system_error(EISDIR, "cannot read", path));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(
        Error{kNotRegularFile, fmt::format("{} is not a regular file", path.native())});
  }
  const auto too_large = [&] {
    return std::unexpected(Error::from_errno(
        EFBIG, fmt::format("{} is larger than {} bytes", path.native(), max_bytes)));
  };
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

}  // namespace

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
