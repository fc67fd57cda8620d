// The program's data folder, its one text log and the crash marker. Everything the program keeps
// lives in the data folder; `dravik.log` gets one line per message, "<UTC stamp> | <message>",
// appended by this process and by the worker and probe children alike: the file is opened with
// O_APPEND for every line and each line goes out in one write, so lines of different processes
// never interleave and a line is on disk even when the process dies right after. The marker
// `em_andamento.txt` holds the stage the program is in while it does something that can bring
// the whole process down, so the next start can tell what was interrupted; a process removes
// only the marker it wrote itself, never one another program put at that path. The desktop
// program holds the folder's locks from before it reads or writes anything there until it ends;
// its worker and probe children write only under them and take none themselves. None of this can
// fail its caller: a line or a marker that cannot be written is lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app::main {

inline constexpr std::string_view kAppIdentifier = "com.ostrel.dravik";
inline constexpr std::string_view kLogFile = "dravik.log";
inline constexpr std::string_view kOldLogFile = "dravik.log.antigo";
inline constexpr std::string_view kStageFile = "em_andamento.txt";
inline constexpr std::string_view kLockFile = "dravik.lock";
// What a start says when another program already holds the data folder.
inline constexpr std::string_view kAlreadyOpen = "O Dravik já está aberto.";
// A log larger than this is moved aside at start-up.
inline constexpr std::uintmax_t kLogRotateBytes = 512'000;

// "YYYY-MM-DD HH:MM:SS UTC" for whole seconds since 1970-01-01 00:00:00 UTC.
std::string utc_stamp(std::uint64_t seconds);

// The stamp of a clock reading: truncated to whole seconds, and 0 for a time before 1970.
std::string utc_stamp(std::chrono::system_clock::time_point when);

// Appends one log line with the current time to `log`; an empty path or any failure loses it.
void log_line_to(const std::filesystem::path& log, std::string_view message);

// The data folder: the per-user data home joined with the application identifier, or the
// temporary folder joined with "dravik" when there is no data home. Computed only, never created.
std::filesystem::path app_data_dir();

// Makes the data folder when missing, the user's alone (0700; missing folders above it are made
// as usual), and takes away the access of group and others from an existing one of this user's.
// Failures are ignored: what cannot be made shows when the folder is used.
void make_data_folder(const std::filesystem::path& data_dir);

// How the data folder is held by this process.
struct FolderHold {
  enum class Kind {
    Held,       // by this process, for the rest of its life
    Elsewhere,  // by another program
    Unlocked,   // no lock could be had that other machines would see: another program there
                // would go unseen
  };
  // Whether the folder's path is held too, so that a start on the same path is refused whatever
  // becomes of the folder there.
  enum class Path {
    Held,
    NoRuntimeFolder,   // XDG_RUNTIME_DIR is unset or not an absolute path
    RuntimeNotOwn,     // the runtime folder is not the user's own folder with mode 0700
    Failed,            // the lock in the runtime folder could not be had
  };
  Kind kind = Kind::Unlocked;
  int error = 0;  // Unlocked: the system's error number of the folder's own lock
  // Unlocked: the folder is held on this machine only, through its stand-in in the runtime folder.
  bool this_machine_only = false;
  Path path = Path::NoRuntimeFolder;
};

// Makes the data folder (`make_data_folder`) and takes its locks for the rest of the process's
// life. First a lock keyed on the folder's absolute path, a file in the user's runtime folder
// named from a hash of the path: it holds however the folder there is renamed, removed or
// replaced by a link while this process runs. Then a lock on the folder itself, which holds
// whatever becomes of the files inside it and whichever path leads to it; where the folder's file
// system keeps no such lock (a network share), a stand-in in the runtime folder, named after the
// folder's device and inode, takes its place on this machine. Then the folder's file
// `dravik.lock`, open for writing, whose lock a network share that keeps locks shows to its other
// machines; earlier builds of the program locked only that file. The runtime folder is used only
// when it is the user's own folder with mode 0700. Elsewhere when another program holds any of
// them: one desktop program per data folder, so that no second start takes a running batch's
// marker for a crash and no two write the folder at once. Held when the folder itself or its
// `dravik.lock` is held; a hold through the stand-in alone sees no other machine and so counts as
// Unlocked. Never blocks.
FolderHold hold_data_folder(const std::filesystem::path& data_dir);

// A file this process wrote, told apart from whatever is later found at its path (the folder
// moved away and made again, the file removed and another written): it is kept open, without
// access to its content, so that its inode cannot pass to another file meanwhile. Move only.
class OwnFile {
 public:
  OwnFile() = default;
  // What is at `path` now (a link itself, not followed); empty when nothing is.
  static OwnFile at(const std::filesystem::path& path);
  OwnFile(OwnFile&& other) noexcept;
  OwnFile& operator=(OwnFile&& other) noexcept;
  ~OwnFile();

  explicit operator bool() const { return fd_ >= 0; }
  // Removes `path` only while it still names this file, and forgets the file either way.
  // Returns whether it removed it.
  bool remove_at(const std::filesystem::path& path);

 private:
  int fd_ = -1;
};

// Sets the log path for this process; only the first call counts. Returns whether it did.
bool set_log_path(const std::filesystem::path& log);

// The log path, when set.
std::optional<std::filesystem::path> log_path();

// Appends one line to the log; nothing at all while the log path is unset.
void log_line(std::string_view message);

// Moves `dravik.log` in `data_dir` to `dravik.log.antigo` (replacing the older one) when it is
// larger than kLogRotateBytes. Failures are ignored.
void rotate_log(const std::filesystem::path& data_dir);

// Records `stage` as the whole content of the crash marker and logs "início: <stage>".
void mark_stage(std::string_view stage);

// Removes the crash marker this process wrote, if it is still there, and logs `closing_line`.
void clear_stage(std::string_view closing_line);

// Removes the crash marker this process wrote, if it is still there, without a log line; the
// stage stays open.
void remove_stage_file();

// Whether this process marked a stage and has not cleared it since.
bool stage_open();

}  // namespace app::main
