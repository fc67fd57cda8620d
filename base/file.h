// Whole-file reads and writes. A file is never written in place: the bytes go to a temporary
// name beside it (the final name plus ".tmp" or ".part"), which gets the final name only once
// complete, so a crash leaves either the old file or the new one, never a torn one; on any
// failure the temporary file this call created is removed. `write` replaces an existing file
// (state files); `write_new` never does -- it renames with renameat2(RENAME_NOREPLACE) and, on
// file systems that refuse that flag (NFS, some FUSE and older kernels), falls back to link +
// unlink, which also fails when the name is taken; a plain replacing rename is never used.
// Flushing to the disk is asked for per call. Errors carry the errno value and its text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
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

// The whole content of a file. Fails with EFBIG when it holds more than `max_bytes`.
Result<std::vector<std::byte>> read(
    const std::filesystem::path& path,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The same as text; the bytes are returned as they are, without any UTF-8 check.
Result<std::string> read_text(const std::filesystem::path& path,
                              std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace base::file
