// Opening the desktop program's own GPU engine without letting a bad graphics driver take the
// program down. The engine is opened only in a GPU mode known to work: the one recorded in
// `gpu.txt` after an earlier successful opening, or the first that survives a probe child -- the
// program's own executable started as `--sonda-gpu MODE LOG`, one mode at a time, each with a
// time limit, judged by its exit code alone. Modes whose child fails, crashes or hangs go into
// `gpu-ruim.txt` for this program version, so they are not tried first again; the mode that
// passed waits in `gpu-sondada.txt` until the program has opened it itself, so that a crash
// during that opening can be blamed on it at the next start. The engine, once open, is kept for
// the rest of the process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/process.h"

namespace engine::gpu {
struct LockedEngine;
}  // namespace engine::gpu

namespace app::main {

inline constexpr std::string_view kGpuModeFile = "gpu.txt";
inline constexpr std::string_view kProbedGpuModeFile = "gpu-sondada.txt";
inline constexpr std::string_view kBadGpuModesFile = "gpu-ruim.txt";
// What the probe driver starts unless told otherwise.
inline constexpr std::string_view kSelfExecutable = "/proc/self/exe";
// A child's time limit when DRAVIK_SONDA_SECS gives none.
inline constexpr std::uint64_t kDefaultProbeSecs = 90;

// How one probe child ended.
struct ProbeOutcome {
  enum class Kind { Ok, Failed, Crashed, Hung };
  Kind kind = Kind::Failed;
  // For Crashed: the exit code, or the number of the signal that killed the child.
  int code = 0;
  bool by_signal = false;

  // Exit 0 is Ok, 3 Failed, any other end Crashed.
  static ProbeOutcome of_exit(const platform_os::ExitStatus& status);

  // The log's form: "Ok", "Failed", "Hung", "Crashed(Some(<exit code>))" or
  // "Crashed(Signal(<signal number>))".
  std::string text() const;

  friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

// The bad modes recorded for `version`: empty when the file is missing, unreadable or belongs to
// another version; "software" and blank lines never count.
std::vector<std::string> read_bad_gpu_modes(const std::filesystem::path& data_dir,
                                            std::string_view version);

// Adds `mode` to the bad modes of `version` (nothing for an empty mode or "software"). Reads and
// writes under one lock of the whole process, and the file is replaced whole through a
// temporary name, so the probe driver and the export supervisor never lose each other's marks.
void mark_gpu_mode_bad(const std::filesystem::path& data_dir, std::string_view version,
                       std::string_view mode);

// `gpu.txt` in the data folder.
std::filesystem::path gpu_file_path();

// A probe child's time limit from DRAVIK_SONDA_SECS as it stands now.
std::uint64_t probe_time_limit();

// Starts `executable --sonda-gpu <mode> <log>`, looks at it every 100 ms and kills it once it has
// run `limit_secs` whole seconds. A child that cannot be started or watched is Failed.
ProbeOutcome run_probe_child(const std::filesystem::path& executable, std::string_view mode,
                             const std::filesystem::path& log, std::uint64_t limit_secs);

using ProgressSink = std::function<void(std::string_view)>;

// The mode the program's own engine is opened in, none for the engine's own order: "software"
// at safe level 2, else the mode of `gpu.txt`, else none when DRAVIK_SONDA is "0" or
// `executable` cannot be run, else the first candidate whose probe child succeeds (written to
// `gpu-sondada.txt`), the others marked bad, "software" when none does.
std::optional<std::string> choose_gpu_mode(const std::filesystem::path& data_dir,
                                           const ProgressSink& progress,
                                           const std::filesystem::path& executable);

using SharedEngine = std::shared_ptr<engine::gpu::LockedEngine>;

// The program's open GPU engine, opened on first use as described above. Callers take turns for
// the whole opening; a held engine is handed out again unless its device was lost. Blocks for as
// long as the probe children need: never call it on the main thread.
std::expected<SharedEngine, std::string> probe_gpu(
    const ProgressSink& progress,
    const std::filesystem::path& executable = std::filesystem::path(kSelfExecutable));

// Drops the program's own engine handle (a batch is starting and its worker needs the device);
// the next `probe_gpu` opens one again. Holders of the handle keep it until they let go.
void drop_gpu_engine();

}  // namespace app::main
