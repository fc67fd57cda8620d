/*
 * Writes finished photos to disk through a temporary file and finds or deletes the temporary files
 * left over. write_file goes through the candidate names and hands each to try_write, whose
 * Attempt tells it to stop or to take the next name. part_path gives the temporary name to both
 * the writing and the searching side, so the two must keep sharing it. A WriteToken is shared
 * between the writing thread and whoever revokes it, and its mutex makes the final rename and the
 * revoking exclude each other. System errors travel as FileError, whose code destination_failure
 * sorts into those that end the batch and the rest.
 */
#include "engine/pipeline/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "engine/text_util.h"

namespace engine::pipeline {
namespace fs = std::filesystem;

FileError file_error(int code) {
  return FileError{code, base::os_error::phrase(code), base::os_error::log_text(code)};
}

// A revoked write (ECANCELED) and a search without a free name (EEXIST) both fall to the default,
// so neither is reported as a lost destination.
std::optional<std::string> destination_failure(int code) {
  switch (code) {
    case ENOSPC:
    case EDQUOT:
      return "A pasta de exportação ficou sem espaço, e a exportação parou. As fotos já gravadas "
             "continuam lá; libere espaço ou escolha outra pasta para exportar as que ficaram de "
             "fora.";
    case EROFS:
    case EACCES:
    case EPERM:
      return "A pasta de exportação não aceita mais gravação (ficou só para leitura ou sem "
             "permissão), e a exportação parou. As fotos já gravadas continuam lá; escolha outra "
             "pasta para exportar as que ficaram de fora.";
    case ENOENT:
    case ENOTDIR:
    case ESTALE:
    case ENODEV:
      return "A pasta de exportação sumiu (foi apagada, movida ou o disco foi desconectado), e a "
             "exportação parou. Escolha a pasta de novo para exportar as fotos que ficaram de "
             "fora.";
    case EIO:
      return "O disco da pasta de exportação falhou ao gravar (pode ter sido desconectado), e a "
             "exportação parou. Confira o disco e exporte de novo as fotos que ficaram de fora.";
    default: return std::nullopt;
  }
}

namespace {

// lstat sees a link itself, so a link whose target is gone still counts as a taken name. Any lstat
// error reads as absent; the open or rename that follows then reports the real trouble.
bool exists_no_follow(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The number goes before the last dot: foto.jpg with 2 gives foto_2.jpg, a.b.jpg with 1 gives
// a.b_1.jpg, and foto with 1 gives foto_1.
std::string candidate(const std::string& name, std::uint64_t n) {
  if (n == 0) return name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return fmt::format("{}_{}", name, n);
  return fmt::format("{}_{}.{}", name.substr(0, dot), n, name.substr(dot + 1));
}

// `taken` sends write_file to the next name, while the other three end its search; `error` is
// filled only for `failed`.
enum class Attempt { written, taken, failed, revoked };

std::mutex g_create_hook_lock;
std::function<int(const fs::path&)> g_create_hook;

// The error the test hook gives for creating `temp`, or 0.
int hooked_create_error(const fs::path& temp) {
  // The hook is copied under the lock and called outside it, so a hook may itself call
  // on_create_for_tests without a deadlock.
  std::function<int(const fs::path&)> hook;
  {
    const std::lock_guard lock(g_create_hook_lock);
    hook = g_create_hook;
  }
  return hook ? hook(temp) : 0;
}

// Tries one name. Every outcome other than `written` deletes the temporary file if this call
// created it.
Attempt try_write(const fs::path& final_path, std::span<const std::uint8_t> bytes,
                  FileError& error, const WriteToken* token) {
  if (token != nullptr && token->revoked()) return Attempt::revoked;
  // Spares writing a whole photo for a name already in use. It settles nothing, since the name can
  // be taken later; the rename below decides.
  if (exists_no_follow(final_path)) return Attempt::taken;
  const fs::path temp = part_path(final_path);
  const int refused = hooked_create_error(temp);
  // O_EXCL lets only one writer create a given temporary file, so two runs cannot mix their bytes
  // in it.
  const int fd = refused != 0 ? -1
                              : ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    const int code = refused != 0 ? refused : errno;
    // The existing temporary file belongs to another writer or an earlier run, so it is left alone
    // and the next name is tried.
    if (code == EEXIST) return Attempt::taken;
    error = file_error(code);
    return Attempt::failed;
  }
  // The first error is the one kept, and the file is closed in every case. The flush has to come
  // before the rename, or a power cut could leave the final name on incomplete data. A close error
  // counts too, as some file systems report a failed write only there.
  int err = base::file::write_all(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    error = file_error(err);
    return Attempt::failed;
  }
  if (exists_no_follow(final_path)) {
    ::unlink(temp.c_str());
    return Attempt::taken;
  }
  // Access errors on a rename can be passing (another program holding the folder's entry), so
  // they are tried again a few times before the photo is given up.
  static constexpr int kWaitMs[] = {200, 400, 600, 800};
  // At most five renames, with waits of 2 seconds in total. The loop breaks at attempt 4, before
  // kWaitMs would be read past its end.
  for (int attempt = 0;; ++attempt) {
    std::unique_lock<std::mutex> hold;
    if (token != nullptr) {
      // The mutex is held across the rename, so revoke() cannot return between the check and the
      // new name appearing. `gone` is read directly because revoked() would lock the same mutex
      // again.
      hold = std::unique_lock(token->mutex);
      if (token->gone) {
        ::unlink(temp.c_str());
        return Attempt::revoked;
      }
    }
    const auto renamed = base::file::rename_no_replace(temp, final_path);
    if (renamed) return Attempt::written;
    // Released before the wait, so that revoke() is not held up by the sleep; the next round
    // checks the token again.
    if (hold.owns_lock()) hold.unlock();
    err = renamed.error().code;
    if (err == EEXIST) {
      ::unlink(temp.c_str());
      return Attempt::taken;
    }
    if ((err != EACCES && err != EPERM && err != EBUSY) || attempt == 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs[attempt]));
  }
  ::unlink(temp.c_str());
  error = file_error(err);
  return Attempt::failed;
}

bool has_jpg_extension(std::string_view name) {
  return name.size() >= 4 && base::text::iequals_ascii(name.substr(name.size() - 4), ".jpg");
}

}  // namespace

void on_create_for_tests(std::function<int(const fs::path&)> hook) {
  const std::lock_guard lock(g_create_hook_lock);
  g_create_hook = std::move(hook);
}

fs::path part_path(const fs::path& path) {
  fs::path out = path;
  // `+=` adds to the name itself, where `/=` would name a file inside a folder called foto.jpg.
  out += ".part";
  return out;
}

bool is_plain_name(std::string_view name) {
  // The length 3 is needed because the text starts with NUL; without it the view would be empty
  // and no character would be refused.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

void WriteToken::revoke() {
  std::lock_guard hold(mutex);
  gone = true;
}

// The answer can be outdated as soon as the lock is released, which is why try_write checks again
// under the mutex before renaming.
bool WriteToken::revoked() const {
  std::lock_guard hold(mutex);
  return gone;
}

std::expected<fs::path, FileError> write_file(const fs::path& folder, const std::string& name,
                                              std::span<const std::uint8_t> bytes,
                                              const WriteToken* token) {
  for (std::uint64_t n = 0; n < kNameCandidates; ++n) {
    const fs::path final_path = folder / candidate(name, n);
    FileError error;
    switch (try_write(final_path, bytes, error, token)) {
      case Attempt::written: return final_path;
      case Attempt::failed:
        // A disk whose names must be UTF-8 (a FAT or exFAT card or stick) refuses a name that
        // keeps bytes of a photo's own name outside UTF-8: the photo is written under that name
        // as text, each such byte shown as U+FFFD.
        if ((error.code == EINVAL || error.code == EILSEQ) && !base::utf8::valid(name)) {
          // The search starts again from the plain name. It recurses once at most, since the
          // converted name is valid UTF-8 and fails the test above.
          return write_file(folder, text::utf8_lossy(name), bytes, token);
        }
        return std::unexpected(std::move(error));
      case Attempt::revoked: return std::unexpected(file_error(kWriteRevoked));
      case Attempt::taken: break;
    }
  }
  return std::unexpected(FileError{EEXIST, std::string(kNoFreeName), std::string(kNoFreeName)});
}

std::vector<fs::path> list_part_files(const fs::path& folder,
                                      const std::optional<std::vector<std::string>>& split,
                                      std::span<const std::uint8_t> split_index,
                                      std::span<const std::string> names) {
  const bool with_split = split && !split->empty();
  if (split) {
    // One bad split folder discards the whole list before the disk is touched, while a bad file
    // name below is only skipped.
    for (const auto& sub : *split) {
      if (!is_plain_name(sub)) return {};
    }
  }
  std::vector<fs::path> found;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (!is_plain_name(name) || !has_jpg_extension(name)) continue;
    fs::path dir = folder;
    if (with_split) {
      // With three split folders, an index of 7 is brought down to 2. The subtraction cannot wrap,
      // because with_split means the list is not empty.
      std::size_t k = i < split_index.size() ? split_index[i] : 0;
      k = std::min(k, split->size() - 1);
      dir /= (*split)[k];
    }
    const fs::path temp = part_path(dir / name);
    struct stat info {};
    if (::lstat(temp.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode)) {
      found.push_back(temp);
    }
  }
  return found;
}

StaleResult remove_if_stale(const fs::path& path, std::chrono::nanoseconds age) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) {
    return StaleResult::not_plain_file;
  }
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto to_ns = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto written = to_ns(info.st_mtim);
  const auto current = to_ns(now);
  // A file dated in the future, as after the clock was set back, is kept. An age exactly equal to
  // the limit counts as stale, and a failed unlink is also reported as kept.
  if (current < written || current - written < age) return StaleResult::kept;
  return ::unlink(path.c_str()) == 0 ? StaleResult::removed : StaleResult::kept;
}

}  // namespace engine::pipeline
