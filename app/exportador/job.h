// The export job: the one record that describes a batch, written by the program into
// `exportacao-trabalho.json` for the export worker and read back there. The writer always puts
// every key, in a fixed order, with null for what is absent; the reader is strict where a wrong
// job could harm the user's photos (a key given twice, a number that does not fit, a missing
// required key: the job is unreadable and the error names the key) and lenient where it costs
// nothing (keys it does not know are skipped, optional keys may be missing). The GPU adapter
// record that the worker and the error reports write is here too.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/gpu/gpu.h"
#include "engine/pipeline/names.h"

namespace app::exportador {

inline constexpr std::string_view kJobFile = "exportacao-trabalho.json";

struct PresetJob {
  std::string xmp;
  std::string name;
  // "meu_exato" (what the program writes), "meu_auto" or "meu_vivido".
  std::string variant;
  bool faithful = false;
  friend bool operator==(const PresetJob&, const PresetJob&) = default;
};

// Light matching: the mode ("scene" or "reference") and the reference photo.
struct LightJob {
  std::string mode;
  std::optional<std::string> reference;
  friend bool operator==(const LightJob&, const LightJob&) = default;
};

// Where a restarted worker continues: the numbering base and, per file, whether it is written.
struct ResumeJob {
  std::uint64_t next_number = 0;
  std::vector<bool> done;
  friend bool operator==(const ResumeJob&, const ResumeJob&) = default;
};

struct Job {
  std::vector<std::filesystem::path> files;
  std::filesystem::path out_dir;
  std::uint8_t quality = 80;
  std::uint32_t long_edge = 0;
  std::uint64_t max_bytes = 0;
  std::string look_id;
  bool night = false;
  std::optional<PresetJob> preset;
  bool slow = false;
  std::optional<LightJob> light;
  std::optional<engine::pipeline::SplitPlan> split;
  std::optional<ResumeJob> resume;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> names;
  bool straighten = false;
  std::optional<std::string> gpu_pref;
  std::vector<std::string> gpu_bad;
  bool gpu_only = false;
  std::uint8_t level = 0;
  std::filesystem::path log_path;

  friend bool operator==(const Job&, const Job&) = default;

  // The compact JSON text, all twenty keys in order. A path or an output name that is not UTF-8
  // is written as its pieces (texts and byte numbers), which read back as the same bytes; fails
  // (English text) when another text is not UTF-8, which JSON cannot carry.
  std::expected<std::string, std::string> serialize() const;

  // Reads a job file's text; the error names the offending key where there is one. A path (or
  // an output name) holding a NUL byte is refused: the system would read it only up to the NUL.
  static std::expected<Job, std::string> deserialize(std::string_view text);
};

// Why a job file was not written: the system's error number (0 when the job's text could not be
// formed), and the failure in English for the log.
struct JobWriteError {
  int code = 0;
  std::string log_text;
};

// Writes the job's text as the whole content of `path` in one write, in place (created, or
// truncated when it exists): the file lives only while one attempt runs.
std::expected<void, JobWriteError> write_job_file(const std::filesystem::path& path,
                                                  const Job& job);

// The user-preset member alone, by the same rules (for its own tests and readers).
std::expected<PresetJob, std::string> deserialize_preset_job(std::string_view text);

// A GPU adapter as the fast engine saw it.
using GpuAdapterRecord = engine::gpu::GpuAdapterInfo;

// The adapter's JSON object: keys sorted (`api`, `chosen`, `driver`, `kind`, `name`).
nlohmann::json serialize_gpu_adapters(const GpuAdapterRecord& adapter);
// The list, in the order the adapters were seen.
nlohmann::json serialize_gpu_adapters(const std::vector<GpuAdapterRecord>& adapters);

}  // namespace app::exportador
