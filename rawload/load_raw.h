// The per-photo raw pipeline: one camera raw file turned into a linear, upright image in the
// Rec.2020 working space with everything the Sandrel render needs to finish it (lens warp from
// the DNG opcodes, camera colour and tone, the raw's own profile, the as-shot white, the camera's
// identity). On the way hot pixels are repaired, a noisy mosaic is denoised and a small output
// is developed binned instead of demosaiced. Failures are sentences for the user.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rawload/camera_look.h"
#include "rawload/denoise.h"
#include "sandrel/pipeline/camera_matrix.h"
#include "sandrel/pipeline/masks/seg_planes.h"
#include "sandrel/pipeline/optics/gain_map.h"
#include "sandrel/pipeline/optics/warp.h"
#include "sandrel/raster/image.h"
#include "sandrel/raw/record.h"
#include "tovira/develop/tone/tone.h"

namespace rawload::files {

using Duration = std::chrono::nanoseconds;

// Stage times, filled as the stages run (also when a later stage fails); zero for a stage that
// did not run.
struct RawLoadTimings {
  std::optional<CfaDenoiseReport> denoise;
  Duration open{0};
  Duration prepare{0};
  Duration develop{0};
  Duration colour{0};
  Duration denoise_time{0};
};

// What the render receives of the raw's own colour profile: its colour data (calibration,
// hue/saturation maps, look table) and the camera neutral.
using DngProfile = sandrel_pipeline::wb::CameraColour;

struct LoadedRaw {
  std::optional<sandrel_pipeline::optics::Warp> lens_warp;
  double temperature = 6500.0;
  double tint = 0.0;
  std::shared_ptr<const DngProfile> dng_profile;
  std::shared_ptr<const sandrel_pipeline::masks::SegPlanes> mattes;
  std::shared_ptr<const sandrel_pipeline::optics::GainTableMap> gain_table;
  std::optional<tovira_develop::tone::CameraTone> camera_tone;
  // The luminance in `image` of a pixel the highlight rebuild put at its ceiling: where the
  // sensor clips.
  std::optional<float> clip_white;
  bool from_raw_loader = true;
  bool white_unknown = false;
  bool white_from_model = false;
  sandrel_raster::Rgb32f image;  // linear Rec.2020, upright
  std::string make;
  std::string model;
  std::optional<std::uint32_t> iso;
  bool look_profile = false;
  std::uint8_t orientation = 0;  // the stored orientation the image has been turned by
  // The long side a full development would have given, when the image is a binned reduction.
  std::optional<std::uint64_t> full_res_long;
};

inline constexpr std::uint64_t kFullSize = std::numeric_limits<std::uint64_t>::max();

enum class DenoiseMode : std::uint8_t { Cpu = 0, TryGpu = 1, Off = 2 };

struct LoadOptions {
  std::uint64_t bin_target = kFullSize;  // longest side finally needed
  bool size_limited = false;
  float denoise_strength = 0.9f;
  DenoiseMode denoise_mode = DenoiseMode::Cpu;
  // The graphics-card filter set-up the denoiser may ask (only with TryGpu).
  GpuFilterSetup gpu_filter;
  // Called once the load reads the file's bytes no more, before the denoise and the develop
  // (not on a load that fails before): a caller that owns them can free them there rather than
  // hold them beside the develop's buffers (a 24 MP DNG's 46 MB beside the turn of a photo
  // turned upright, where the develop holds the most).
  std::function<void()> bytes_read;
};

// Must run on a worker of the shared pool (develop_raw_photo sees to it).
std::expected<LoadedRaw, std::string> load_raw_photo(std::span<const std::uint8_t> bytes,
                                                     const LoadOptions& options,
                                                     RawLoadTimings& report);

// The user's sentence for a raw that could not be opened, with the raw library's detail behind
// it: the detail is for the log, and whoever shows the failure to the photographer shows the
// sentence alone.
std::string open_failure_text(const tovira_raw::RawError& error, bool cr3);

// The lens description of the third opcode list for an active area of width x height and the
// crop within it (relative to the active area); none when it holds no lens opcode.
std::optional<sandrel_pipeline::optics::EmbeddedLens> lens_from_opcodes(
    const std::vector<sandrel_raw::DngOpcode>& list, std::uint64_t width, std::uint64_t height,
    const tovira_raw::RawRect& crop);

// The bin factor for the longer crop side, by the factors the raw can be binned with; 1 when
// nothing qualifies.
std::uint64_t choose_bin_factor(std::uint64_t long_side, std::uint64_t bin_target,
                                const std::array<bool, 9>& can_bin);

// The neutral grey in camera terms for highlight rebuilding; (1, 1, 1) whenever the matrix is
// unusable.
std::array<float, 3> neutral_factors(const std::array<double, 9>& m);

// The raw's profile tone curve sampled at 32 scene values from 2^-12 to 1; none when the curve
// is unusable or the samples do not form a valid camera tone.
std::optional<tovira_develop::tone::CameraTone> profile_camera_tone(
    const std::vector<std::pair<float, float>>& curve);

}  // namespace rawload::files
