#include "platform/os/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/env.h"

namespace platform_os {

namespace {

namespace fs = std::filesystem;

// The test switch: `path` is the named folder or lies inside it.
bool locks_switched_off(const fs::path& path) {
  const auto folder = base::env::get("DRAVIK_TEST_NO_FLOCK");
  if (!folder || folder->empty()) return false;
  const fs::path off = fs::path(*folder).lexically_normal();
  const fs::path asked = path.lexically_normal();
  return std::mismatch(off.begin(), off.end(), asked.begin(), asked.end()).first == off.end();
}

LockOutcome failed(int code, int* error) {
  if (error != nullptr) *error = code;
  return LockOutcome::Failed;
}

// Locks the open descriptor `fd` of `path`, which it keeps open when it holds the lock.
LockOutcome lock_descriptor(int fd, const fs::path& path, bool writable, int* error) {
  int rc = -1;
  if (!writable && locks_switched_off(path)) {
    errno = ENOLCK;
  } else {
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
  }
  if (rc == 0) return LockOutcome::Held;  // the descriptor stays open: it is the lock
  const int code = errno;
  ::close(fd);
  return code == EWOULDBLOCK ? LockOutcome::Elsewhere : failed(code, error);
}

}  // namespace

LockOutcome lock_folder_for_life(const fs::path& folder, int* error) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failed(errno, error);
  return lock_descriptor(fd, folder, false, error);
}

LockOutcome lock_for_life(const fs::path& file, int* error) {
  // For writing though never written, whoever holds it. Not following a link, not waiting for a
  // FIFO's writer, and checked before it is locked. A file this process may not write (or one on
  // a read-only file system) is opened for reading, as earlier builds opened every one.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  bool writable = true;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | kFlags, 0600);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    writable = false;
    fd = ::open(file.c_str(), O_RDONLY | kFlags);
  }
  if (fd < 0) return failed(errno, error);
  struct stat facts {};
  const int code = ::fstat(fd, &facts) != 0 ? errno : S_ISREG(facts.st_mode) ? 0 : EINVAL;
  if (code != 0) {
    ::close(fd);
    return failed(code, error);
  }
  if (facts.st_uid == ::geteuid() && (facts.st_mode & 077) != 0) {
    (void)::fchmod(fd, facts.st_mode & 0700);
  }
  return lock_descriptor(fd, file, writable, error);
}

}  // namespace platform_os
