// Whole-file reads and writes, and read-only mappings of files (`map_read`). A file is never
// written in place: the bytes go to a temporary name beside it (the final name plus ".tmp" or
// ".part"), which gets the final name only once complete, so a crash leaves either the old file
// or the new one, never a torn one; on any failure the temporary file this call created is
// removed. `write` replaces an existing file (state files); `write_new` never does -- it renames
// with renameat2(RENAME_NOREPLACE) and, on file systems that refuse that flag (NFS, some FUSE and
// older kernels), falls back to link + unlink, which also fails when the name is taken; a plain
// replacing rename is never used. Flushing to the disk is asked for per call. Errors carry the
// errno value and its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base::file {

struct WriteOptions {
  // Appended to the final path to form the temporary name; must be non-empty.
  std::string_view temp_suffix = ".tmp";
  // Flush the file's bytes to the disk before it gets its final name.
  bool sync_file = false;
  // Flush the folder after the rename, so that the new name itself survives a power cut. File
  // systems that cannot flush a folder are accepted silently.
  bool sync_folder = false;
  // Permissions of a new file, before the process umask.
  unsigned mode = 0644;
};

// Writes `bytes` as the whole content of `path`, replacing the file if it exists. A temporary
// file left by an earlier crash is overwritten. Concurrent writes of one path must be
// serialised by the caller.
Status write(const std::filesystem::path& path, std::span<const std::byte> bytes,
             const WriteOptions& options = {});
Status write(const std::filesystem::path& path, std::string_view text,
             const WriteOptions& options = {});

// Writes `bytes` as a new file at `path`, never replacing anything. The temporary file is
// created exclusively. Fails with code EEXIST when `path` exists, or when the temporary name is
// taken (a leftover of an interrupted write, or a concurrent writer), which is left untouched.
Status write_new(const std::filesystem::path& path, std::span<const std::byte> bytes,
                 const WriteOptions& options = {});
Status write_new(const std::filesystem::path& path, std::string_view text,
                 const WriteOptions& options = {});

// Gives `from` the name `to` unless `to` exists (code EEXIST then), never replacing anything:
// renameat2(RENAME_NOREPLACE), or link + unlink where the file system refuses the flag. On
// failure `from` is still there.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The error code of a read refused because the path names something other than a regular file
// or a folder (a FIFO, a socket, a device); not an errno value.
inline constexpr int kNotRegularFile = -1;

// The whole content of a regular file, as bytes of type `Byte` (std::byte, std::uint8_t or
// char). The file is opened without blocking and checked before anything is read, so a FIFO,
// socket or device (also behind a link) is refused at once with kNotRegularFile and a folder
// with EISDIR. Fails with EFBIG when it holds more than `max_bytes` (decided from its size
// before reading when the system reports one; /proc files report 0 and are read to the end),
// and with ENOMEM when the memory for its bytes cannot be had.
template <class Byte = std::byte>
Result<std::vector<Byte>> read(const std::filesystem::path& path,
                               std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

extern template Result<std::vector<std::byte>> read<std::byte>(const std::filesystem::path&,
                                                               std::size_t);
extern template Result<std::vector<std::uint8_t>> read<std::uint8_t>(
    const std::filesystem::path&, std::size_t);
extern template Result<std::vector<char>> read<char>(const std::filesystem::path&, std::size_t);

// The first `max_bytes` bytes of a regular file, or all of it when it is shorter; refuses what
// read refuses, except that a longer file is no error.
template <class Byte = std::byte>
Result<std::vector<Byte>> read_head(const std::filesystem::path& path, std::size_t max_bytes);

extern template Result<std::vector<std::uint8_t>> read_head<std::uint8_t>(
    const std::filesystem::path&, std::size_t);

// The same as text; the bytes are returned as they are, without any UTF-8 check.
Result<std::string> read_text(const std::filesystem::path& path,
                              std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

struct MapSlot;

// A regular file's bytes mapped read-only instead of read, so that a reader pays memory only for
// the pages it touches: the header and directories of a file of gigabytes cost a few pages, not
// the gigabytes. The mapping is private and lives as long as its `Mapped` value.
//
// A mapped file can shrink under its reader (another program truncates it) or lose its medium (a
// memory card pulled out), and touching a page the file no longer backs raises SIGBUS, which
// would end the process. While a mapping lives, such a fault on its pages is answered by putting
// a page of zeros in the missing page's place and marking the mapping `lost`: the reader goes on
// over zeros, and whoever made something of the bytes asks `lost` afterwards and discards it. A
// SIGBUS at any other address goes to the handler that was there before.
//
// A file rewritten in place (truncated and written again under the same inode) faults nowhere,
// yet the pages not read before the rewrite read as the new file's: `lost` also says so whenever
// the file mapped has another size or modification time now, as its descriptor, held open for
// the mapping's life, shows them (a rewrite within one tick of the system's file clock that
// keeps the size is the one change this cannot see). What happens to the path alone leaves the
// bytes mapped as they were: a file replaced under its name, removed or given another mode is
// not lost.
class Mapped {
 public:
  Mapped() = default;
  // Bytes already in memory, held the same way.
  Mapped(std::vector<std::uint8_t> bytes);  // NOLINT: the same bytes, held alike

  std::span<const std::uint8_t> bytes() const {
    return held_ ? std::span<const std::uint8_t>(held_->data, held_->size)
                 : std::span<const std::uint8_t>();
  }
  operator std::span<const std::uint8_t>() const { return bytes(); }  // NOLINT: a view of it
  std::size_t size() const { return bytes().size(); }
  bool empty() const { return size() == 0; }
  // Whether some page of the file was gone when it was touched (read as zeros instead), or the
  // file's bytes have changed since it was mapped, so that the bytes read may mix two files.
  bool lost() const;
  // For a file that is only ever appended to (a log), whose appends leave the bytes mapped as
  // they were: whether those bytes may no longer be the file's start -- a page was gone when
  // touched, the file is shorter than it was, or its path names another file or none -- so that
  // the reader maps it afresh. Growth alone is no change (a log cut and grown past its old size
  // before this is asked is the one change it cannot see).
  bool cut_or_replaced() const;
  // Asks the system to read the whole file into its cache ahead of the reader, without waiting
  // and without spending the process's memory on it: for a reader about to go through most of it.
  void read_ahead() const;

  // The mapping itself, shared by the copies of a `Mapped` and undone when the last one goes.
  struct Held {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t mapped = 0;  // whole pages; 0 for bytes in `copy`
    MapSlot* slot = nullptr;
    std::vector<std::uint8_t> copy;  // where the file system offers no mapping
    // The file as it was when mapped, and its descriptor, held open while the mapping lives; no
    // path and no descriptor for bytes that came from no file.
    struct Stamp {
      std::int64_t size = 0, modified_s = 0, modified_ns = 0;
      friend bool operator==(const Stamp&, const Stamp&) = default;
    };
    std::filesystem::path path;
    int fd = -1;
    Stamp stamp;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();
  };

 private:
  friend Result<Mapped> map_read(const std::filesystem::path&, std::size_t);
  std::shared_ptr<const Held> held_;
};

// The bytes of a regular file, mapped. Refuses what `read` refuses, the same way
// (kNotRegularFile, EISDIR, EFBIG above `max_bytes` by the file's size, ENOMEM), without reading
// anything; an empty file gives no bytes. A file system that cannot map files has it read whole,
// through the descriptor opened and checked here, so the bytes are that file's even when its
// path names another one by the time they are read.
Result<Mapped> map_read(const std::filesystem::path& path,
                        std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// For tests: called with the path each time a regular file could not be mapped, before its bytes
// are read whole through the descriptor `map_read` opened. Empty: none.
void on_map_fallback_for_tests(std::function<void(const std::filesystem::path&)> hook);

// Writes every byte to the descriptor, retrying after signals; 0, or the errno of the failed write.
int write_all(int fd, std::span<const std::byte> bytes);
inline int write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::as_bytes(std::span(bytes)));
}
inline int write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, std::as_bytes(bytes));
}

}  // namespace base::file
