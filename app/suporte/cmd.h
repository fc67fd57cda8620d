// The support side of the program's commands: the context every report operation starts from
// (data folder, version, the installation id in `suporte-id`), the GPU facts that travel to
// reports across processes (`sistema.json`, `gpu.txt`, and the GPU lines of the log as a last
// resort), the end-of-batch sound and the photo file stamps of the batch workflow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/suporte/suporte.h"

namespace app::suporte {

// A fresh context; reads `suporte-id` and creates it (and the data folder) when it is unusable.
SupportContext context(const std::filesystem::path& data_dir);

}  // namespace app::suporte

namespace app::suporte_cmd {

namespace fs = std::filesystem;

// The e-mail to attach to a report: the supplied one, untrimmed, when asked for and not blank.
std::optional<std::string> account_email(bool include_email, const std::optional<std::string>& email);

// Records a probe's or worker's GPU report ({"mode": ..., "seen": [...]}) in `sistema.json` and,
// for a mode other than "software" while the safe level is below 2, in `gpu.txt`.
void save_gpu_mode(const fs::path& data_dir, const nlohmann::json& report);

struct GpuFacts {
  nlohmann::json gpus;  // normally an array of adapter entries
  std::string mode;
};

// The GPU list and mode for a report: from `sistema.json`, else `seen` (the adapters this
// process has seen, in their JSON form), else the log's GPU lines; the mode from the record,
// else `gpu.txt`, else "padrao".
GpuFacts recall_gpu_facts(const fs::path& data_dir, const nlohmann::json& seen);

// At most 12 adapter entries from the GPU lines of the last 200,000 bytes of the log.
std::vector<nlohmann::json> gpus_from_log(const fs::path& data_dir);

// Where the program's events for the page go (name, payload); the desktop shell installs it.
// Without one, events are dropped.
using EventSink = std::function<void(std::string_view name, const nlohmann::json& payload)>;
void set_event_sink(EventSink sink);

// Turns a failure, or the person's request, into a stored report: the support context, the
// system and GPU facts and the safe level go with the caller's texts to the builder; a new
// report is logged and announced to the page with the event "suporte". None when a report of
// the same failure is pending, the file could not be written, or anything failed inside.
std::optional<app::suporte::Pending> create_report(const fs::path& data_dir, std::string kind,
                                                   std::string stage, std::string message,
                                                   std::string stack, nlohmann::json context,
                                                   std::string summary);

// Plays the end-of-batch sound on a detached thread "som": 0 the default sound, 2 nothing, any
// other value the error sound.
void batch_end_sound(std::uint8_t request);
// Where the sound goes (0 default, 0x10 error); the default sink plays the desktop's event
// sounds. Tests and the desktop shell may replace it.
void set_sound_sink(std::function<void(std::uint32_t beep_type)> sink);

struct FileStamp {
  std::uint64_t size = 0;
  unsigned __int128 modified = 0;  // nanoseconds since 1970; 0 when unknown or earlier
  bool operator==(const FileStamp&) const = default;
};

// One stamp per path, in order; (0, 0) for a file whose metadata cannot be read.
std::vector<FileStamp> photo_file_stamps(const std::vector<fs::path>& paths);

}  // namespace app::suporte_cmd
