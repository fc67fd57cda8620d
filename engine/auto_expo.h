// Automatic tone for user presets that ask for it (AutoTone): the photo's exposure is measured on
// a grid of at most 1,024 cells a side from linearised 8-bit samples (31 statistics), and the
// learned starting point of xmp::auto_settings is refined by a linear correction over those
// statistics and the colour model's 44 image statistics. The preset's own values win wherever it
// sets them. Callers run apply_if_enabled, then auto_tone.
//
// The correction's 600 weights are fitted by the trainer (tools/README.md) to what the starting
// point leaves of the sliders that bring a photo to the fit's tone goal; its biases and limits
// are fixed.
//
// DRAVIK_AUTO_EXPO=0 (exactly) switches the measurement, and so the correction, off; it is read on
// every call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/recipe.h"

namespace engine::auto_expo {

inline constexpr std::size_t kStatCount = 31;

// Percentiles of cell luminance Y at 90..99.97 % (0-7) and of the largest channel M at the same
// levels (8-15); Y at 0.1, 0.5, 1, 2 and 5 % (16-20); the fractions of cells with M >= 0.98,
// M >= 0.90, Y >= 0.80, smallest channel <= code 5 and M >= code 254 (21-25); Y at 50, 99 and
// 99.9 % over the central cells (26-28); ln(mean Y + 0.0001) and ln(median Y + 0.0001) (29, 30).
// Values are linear light 0..1.
struct ExposureStats {
  std::array<float, kStatCount> values{};
  friend bool operator==(const ExposureStats&, const ExposureStats&) = default;
};

// What auto_tone needs of the photo.
struct ExposureResult {
  std::vector<float> model_input;  // the colour model's input (engine/model.h)
  bool measured = false;           // stats hold a measurement
  ExposureStats stats;
};

// The grid that measure uses for a photo: cells across and down.
struct CellGrid {
  std::uint32_t across = 0;
  std::uint32_t down = 0;
};
CellGrid cell_grid(std::uint32_t width, std::uint32_t height);

// The 31 statistics of an RGBA8 photo; all zero when a side is 0 or the buffer holds fewer than
// width x height x 4 bytes.
ExposureStats measure(std::span<const std::uint8_t> rgba, std::uint32_t width,
                      std::uint32_t height);

// The model input of the photo (always), and its measurement when asked for, the photo is usable
// and DRAVIK_AUTO_EXPO is not "0". Ask when the recipe's auto_tone is set and at least one of its
// keys_present flags is false.
ExposureResult apply_if_enabled(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                std::uint32_t height, bool want_measure);

// A copy of the recipe whose eight basic sliders (exposure, contrast, highlights, shadows,
// whites, blacks, vibrance, saturation) the preset does not set take the automatic values when its
// auto_tone is set; the recipe's auto_offsets are added to the eight in every case.
Recipe auto_tone(const Recipe& recipe, const ExposureResult& photo);

// The eight automatic values from the starting point and, when given, the measurement: each
// starting value plus its correction (limited to +/- its correction limit, 0 when not finite),
// kept inside its final range. Exposed for tests and diagnostics.
std::array<float, 8> corrected_settings(std::span<const float> model_input,
                                        const ExposureStats* stats);

}  // namespace engine::auto_expo
