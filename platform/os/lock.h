// A lock that one process at a time holds on a file, kept until the process ends: an exclusive
// flock on the file's own open description, never released by the program itself. The kernel
// drops it on any death of the holder, a crash or a kill included, so a lock is never left
// behind stale; and since the descriptor is closed on exec, neither the holder's children nor a
// program it turns into by exec inherit it.
#pragma once

#include <filesystem>

namespace platform_os {

enum class LockOutcome {
  Held,       // this process holds it now, for the rest of its life
  Elsewhere,  // another process holds it
  Failed,     // the file cannot be opened, or its file system keeps no such locks
};

// Takes the lock of `file`, creating it empty when missing (its folder must exist). Asks once
// and never waits. A second call in the same process opens the file anew and so finds the lock
// taken, like another process would.
LockOutcome lock_for_life(const std::filesystem::path& file);

}  // namespace platform_os
