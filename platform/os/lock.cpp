#include "platform/os/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace platform_os {

LockOutcome lock_for_life(const std::filesystem::path& file) {
  // Read-only: a file that already exists is never written, whoever holds it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return LockOutcome::Failed;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return LockOutcome::Held;  // the descriptor stays open: it is the lock
  const int error = errno;
  ::close(fd);
  return error == EWOULDBLOCK ? LockOutcome::Elsewhere : LockOutcome::Failed;
}

}  // namespace platform_os
