// The measuring pass of light matching ("luz uniforme"). Before a batch exports anything, every
// photo of its list -- and, in reference mode, the reference photo first -- is decoded at preview
// quality, brought down to at most 480 pixels on its long side, developed with the batch's own
// look and measured; the measures become one gain triple per photo, which the export workers
// later apply. The pass runs W light workers under the batch's memory gate and cancel flag and
// reports its own progress every 100 ms. A photo that cannot be measured is logged and keeps
// its light; only a GPU that can no longer be used, or a reference photo that cannot be
// measured, fails the batch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/looks/looks.h"
#include "engine/luz.h"
#include "engine/pipeline/develop.h"
#include "engine/pipeline/gate.h"
#include "engine/pipeline/run.h"

namespace engine::pipeline {

// What the pass needs of the prepared job.
struct LightJob {
  std::span<const std::filesystem::path> photos;  // the whole list, also in a resumed batch
  LookSpec look;                                  // the batch's look after the night rule
  std::uint32_t long_edge = 0;                    // export long edge; 0: each photo's own size
  const Recipe* preset = nullptr;                 // the user's preset, developed in place of the look
};

// The longest side a photo is measured at.
inline constexpr std::uint32_t kMeasureSide = 480;

// The size a decoded photo is measured at: the long side brought to 480 (the width when the
// image is square) and the other side rounded, at least 1; none when the long side is 480 or
// less, which is measured as it is.
std::optional<Size> measure_size(std::uint32_t width, std::uint32_t height);

// Bytes one photo is admitted with at the memory gate while it is measured: half of what an
// export of the same JPEG asks for, since only a preview-sized copy is developed.
std::uint64_t light_memory_estimate(std::span<const std::uint8_t> file, std::uint32_t long_edge);

// One photo's light, from its file bytes: capture time and body serial from its EXIF, the
// median light of a small render developed with the batch's look.
std::expected<luz::PhotoLight, std::string> render_for_measure(gpu::LockedEngine& engine,
                                                               const LookSource& source,
                                                               const LookSpec& look,
                                                               std::span<const std::uint8_t> file,
                                                               std::uint32_t long_edge,
                                                               const Recipe* preset = nullptr);

// Gains for every photo of the job in list order; none when the batch was cancelled during the
// pass; an error text (the batch fails with it) for an unusable reference or a lost GPU.
using LightOutcome = std::expected<std::optional<std::vector<luz::LightGain>>, std::string>;

LightOutcome measure_light(gpu::LockedEngine& engine, const LookSource& source,
                           const LightJob& job, const luz::LightOptions& options,
                           std::uint32_t workers, Porteiro& gate,
                           const std::atomic<bool>& cancel, const ProgressSink& report,
                           std::chrono::steady_clock::time_point batch_start);

}  // namespace engine::pipeline
