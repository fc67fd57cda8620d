// The batch's files on disk: a finished photo is written under its final name plus ".part",
// flushed, and only then given its final name, which is never one that already exists (a taken
// name gets the next free "_n" suffix). What an interrupted batch leaves behind is found and
// cleared by the helpers below.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine::pipeline {

// A system failure, never with a path: `text` in the photographer's words, `log_text` the same
// with the system's own English and number for the log.
struct FileError {
  int code = 0;
  std::string text;
  std::string log_text;
};

// The error of a system error number (base::os_error).
FileError file_error(int code);

// What the person is told when a write failed in a way every later photo would meet too: the
// destination is full, refuses writing, is gone (also as a stale network folder or a device that
// left), or its disk fails. Nothing for a failure of one
// file alone (a name the folder refuses, no free name), after which the batch goes on.
std::optional<std::string> destination_failure(int code);

// `path` with ".part" appended to the whole name (foto.jpg -> foto.jpg.part).
std::filesystem::path part_path(const std::filesystem::path& path);

// The right of one run to write. A run inside the program that the supervisor gave up on is
// only told to stop and may go on for a while; once its token is revoked it neither starts a
// file nor gives one its final name, so it never writes beside the next attempt or batch.
// Revoking waits for a final-name step under way, so no file appears after revoke() returns.
struct WriteToken {
  void revoke();
  bool revoked() const;

  mutable std::mutex mutex;
  bool gone = false;
};

// The error of a write refused because its token was revoked.
inline constexpr int kWriteRevoked = ECANCELED;

// How many names `write_file` tries (the name itself, then name_1, name_2, ...) before it gives
// the photo up: a folder where every one is taken is no place to write (a folder path the system
// reads as a file, say), and the search must end.
inline constexpr std::uint64_t kNameCandidates = 100'000;
inline constexpr std::string_view kNoFreeName =
    "nenhum nome livre na pasta depois de 100.000 tentativas";

// Writes `bytes` as `name` in `folder`, or as name_1, name_2, ... when taken; gives the path
// written. On failure no ".part" file of this call is left behind. With a token, nothing is
// written once it is revoked (the error kWriteRevoked). When all kNameCandidates names are
// taken, the error kNoFreeName (code EEXIST).
std::expected<std::filesystem::path, FileError> write_file(const std::filesystem::path& folder,
                                                          const std::string& name,
                                                          std::span<const std::uint8_t> bytes,
                                                          const WriteToken* token = nullptr);

// Tests only: `hook` is asked before each temporary file is created; a result other than 0 is
// taken as the error the system gave for creating it. An empty hook turns it off.
void on_create_for_tests(std::function<int(const std::filesystem::path&)> hook);

// The ".part" files of a job's planned outputs that exist as plain files, in name order. With
// split folders, output i lies in folder split_index[i] (0 past the list, the last folder when
// larger). A split folder name that could leave `folder` makes the list empty.
std::vector<std::filesystem::path> list_part_files(
    const std::filesystem::path& folder, const std::optional<std::vector<std::string>>& split,
    std::span<const std::uint8_t> split_index, std::span<const std::string> names);

enum class StaleResult { removed, kept, not_plain_file };

// Deletes `path` when it is a plain file last written at least `age` ago.
StaleResult remove_if_stale(const std::filesystem::path& path, std::chrono::nanoseconds age);

// True for a file or folder name that stays inside its folder: not empty, ".", "..", and without
// NUL, "/" or "\".
bool is_plain_name(std::string_view name);

}  // namespace engine::pipeline
