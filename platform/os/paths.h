// Where the program may keep its files on this machine, and what a path really names. The
// per-user data home follows the XDG base-directory rules ($XDG_DATA_HOME, else ~/.local/share;
// a relative value is not a location and is ignored), the temporary folder is $TMPDIR or /tmp.
// The environment is read on every call, so a caller that changes it sees the change. The
// canonical form of a path is the kernel's own answer (realpath): absolute, with every symbolic
// link, "." and ".." resolved; only an existing file or folder has one.
#pragma once

#include <filesystem>
#include <optional>

namespace platform_os {

// The per-user data home, or nothing when neither $XDG_DATA_HOME nor $HOME gives an absolute
// path. Never touches the file system.
std::optional<std::filesystem::path> data_home();

// $XDG_RUNTIME_DIR, the user's own folder for the files of running programs, when it is an
// absolute path; nothing otherwise.
std::optional<std::filesystem::path> runtime_dir();

// $TMPDIR when it is an absolute path, else "/tmp".
std::filesystem::path temp_dir();

// The canonical form of an existing file or folder; nothing when it does not exist or cannot be
// resolved (a dangling link, a folder that cannot be searched), and for a path holding a NUL.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

}  // namespace platform_os
