// The safe mode that survives restarts. After the program or its export worker died in the
// middle of work, later batches run with fewer photos at once, less memory and, at the top
// level, without the GPU. The level (0 normal, 1, 2) lives in `seguro.json` in the data folder;
// no file means level 0, and a file that is damaged or was left by another version of the
// program counts as level 0 too, so a stale file can never keep a newer program slow. The file
// is small and overwritten in place.
#pragma once

#include "app/main/version.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app::exportador {

inline constexpr std::string_view kSafeStateFile = "seguro.json";
inline constexpr std::string_view kProbedGpuFile = "gpu-sondada.txt";
// The version written into the file and required when it is read back.
inline std::string_view program_version() { return main::version(); }

struct SafeState {
  std::uint8_t level = 0;
  std::string reason;
  friend bool operator==(const SafeState&, const SafeState&) = default;
};

// Level 0 removes the file; any other level writes min(level, 2) with the reason, the time and
// the program's version. Failures are ignored.
void write_safe_state(const std::filesystem::path& data_dir, std::uint8_t level,
                      std::string_view reason);

// Never fails: a missing, unreadable or foreign file gives level 0 and an empty reason.
SafeState read_safe_state(const std::filesystem::path& data_dir);

}  // namespace app::exportador

namespace app::main {

// At start-up, before the level is read: a `seguro.json` that parses but was written by another
// version is deleted together with `gpu-sondada.txt` (so the GPU modes are probed again), and the
// log line telling so is returned for the caller to log. A file that does not parse is left.
std::optional<std::string> retire_foreign_safe_state(const std::filesystem::path& data_dir);

}  // namespace app::main
