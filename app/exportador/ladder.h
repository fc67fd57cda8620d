// What happens after an export attempt failed: the decision of the restart ladder (stop, run the
// batch inside the program, give up, or retry in a safer configuration), taken from the facts of
// the failed attempt alone so it can be reasoned about and tested on its own, the choice of the
// next GPU mode, the removal of the half-written files of unfinished photos, and the words the
// program uses for the way a worker process ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/exportador/prepare.h"
#include "platform/os/process.h"

namespace app::exportador {

inline constexpr std::string_view kSoftwareMode = "software";
// The fatal text of a GPU that did not open: that attempt never had a working GPU.
inline constexpr std::string_view kGpuStartFailed = "Não consegui iniciar a placa de vídeo";
inline constexpr std::uint8_t kMaxAttempts = 6;

// The first mode of `ordered` that is "software" or not excluded; "software" when none is left.
std::string pick_gpu_mode(const std::vector<std::string>& ordered,
                          const std::vector<std::string>& excluded);

// Marks done every photo not yet done whose final output file exists: the worker renames a
// photo into place before it reports it, so a crash in between leaves a finished photo that was
// never counted. The batch planned its names clear of what was there, so the file is the
// batch's own; writing the photo again would give a second copy under another name. Gives how
// many photos it marked.
std::size_t adopt_written_photos(const PreparedJob& prepared, std::vector<bool>& done,
                                 std::uint64_t numbering_base);

// Deletes the ".part" file of every photo not yet done (regular files only, up to five tries).
void remove_cut_photo(const PreparedJob& prepared, const std::vector<bool>& done,
                      std::uint64_t numbering_base);

// The facts of a failed attempt the decision rests on.
struct FailedAttempt {
  bool cancelled = false;   // the batch's cancel flag
  bool in_process = false;  // the batch already runs inside the program
  bool spoke = false;
  bool hung = false;
  bool gpu_ready = false;
  bool progressed = false;
  // Ended by a signal that a user or the kernel sends, not by us and not by a fault of its own.
  bool killed_outside = false;
  // ... and then by the out-of-memory killer.
  bool out_of_memory = false;
  // Its last report had a develop on the processor under way (what the watchdog saw stop).
  bool cpu_develop = false;
  std::uint8_t attempt = 0;
  std::uint8_t level = 0;
  std::string mode;
  std::vector<std::string> ordered_modes;
  std::vector<std::string> bad_modes;
  std::vector<std::string> tried_modes;
};

struct RestartDecision {
  enum class Kind { Cancelled, InProcess, GiveUp, Retry };
  Kind kind = Kind::GiveUp;
  // For Retry only.
  std::uint8_t level = 0;
  std::string mode;
  std::optional<std::string> mark_bad;
  bool persist = false;

  // The log's form: the bare word, or "Retry { level: 1, mode: "vulkan", mark_bad: None,
  // persist: true }".
  std::string text() const;
  // A decision that carries no fields: Cancelled, InProcess or GiveUp.
  static RestartDecision bare(Kind kind) {
    RestartDecision d;
    d.kind = kind;
    return d;
  }
  friend bool operator==(const RestartDecision&, const RestartDecision&) = default;
};

RestartDecision decide_restart(const FailedAttempt& failed);

// "código N" for an exit code; "sinal N" with the signal's meaning for a signal.
std::string exit_status_text(const platform_os::ExitStatus& status);

// SIGKILL and SIGTERM: the signals of `kill`, of a session that ends and of the out-of-memory
// killer. A worker ended by one of them that we did not send says nothing about the GPU mode it
// ran in.
bool ended_by_kill(const platform_os::ExitStatus& status);

// The `memory.events` file of the cgroup v2 named in a /proc/<pid>/cgroup text; nothing without
// a unified hierarchy line.
std::optional<std::filesystem::path> memory_events_of(std::string_view proc_cgroup);

// The `oom_kill` count of a `memory.events` file: how many of the cgroup's processes the
// out-of-memory killer has ended, whether the whole system or the cgroup ran short. Nothing when
// the file or the line cannot be read. It is the one witness a desktop program has: the kernel's
// log, which names the process killed, is closed to a user without CAP_SYSLOG wherever
// `kernel.dmesg_restrict` is 1, as on Debian.
std::optional<std::uint64_t> oom_kill_count(const std::filesystem::path& memory_events);

}  // namespace app::exportador
