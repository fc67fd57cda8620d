// A lock that one process at a time holds on a folder or a file, kept until the process ends: an
// exclusive flock on the opened folder's or file's own open description, never released by the
// program itself. The kernel drops it on any death of the holder, a crash or a kill included, so
// a lock is never left behind stale; and since the descriptor is closed on exec, neither the
// holder's children nor a program it turns into by exec inherit it. The lock belongs to the
// folder or file that was opened, not to its path: on Linux a folder in use can still be renamed,
// removed or replaced by a link, and a file likewise, and the lock then goes with what was opened
// while the path names something new, unlocked. What the files inside a locked folder become is
// no matter to its lock.
//
// Test switch: DRAVIK_TEST_NO_FLOCK names a folder; a lock asked for it or for a path inside it
// fails with ENOLCK unless it is taken on a file open for writing, as on a network share whose
// exclusive locks need a file open for writing (a folder never is).
#pragma once

#include <filesystem>

namespace platform_os {

enum class LockOutcome {
  Held,       // this process holds it now, for the rest of its life
  Elsewhere,  // another process holds it
  Failed,     // it cannot be opened, is no regular file, or its file system keeps no such locks
};

// Takes the lock of the existing folder `folder` itself (a link to a folder locks the folder it
// leads to). Asks once and never waits. A second call in the same process opens the folder anew
// and so finds the lock taken, like another process would. When it fails, `error` (if given)
// receives the system's error number.
LockOutcome lock_folder_for_life(const std::filesystem::path& folder, int* error = nullptr);

// The same for a regular file, created empty with mode 0600 when missing (its folder must exist)
// and never written. It is opened for reading and writing, so that the lock holds across the
// machines of a network share that keeps locks; a file this process may only read is locked
// through a descriptor for reading. An existing file of this user's that others may open loses
// their access. Anything else at that path (a folder, a link, a FIFO, a device) fails at once
// without being read or followed, so that a FIFO never blocks the caller.
LockOutcome lock_for_life(const std::filesystem::path& file, int* error = nullptr);

}  // namespace platform_os
