// Per-sample kernels of the sensor stage: levels (raw samples to linear values with black at 0
// and white at 1.0), the clip tests and the window form of the clip flag map, the overflow guard
// and the white balance of the mosaic for demosaicing with its undo on the RGB result. Every
// kernel runs over rows on the shared pool; none fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sandrel/raster/image.h"
#include "tovira/develop/sensor/sensor_data.h"
#include "tovira/raw/cfa.h"
#include "tovira/raw/record.h"

namespace tovira_develop::sensor {

// Clip flag map bits: the pixel's own sample of colour c is clipped (1 << c, alone), a sample of
// colour c nearby is clipped (kNearRed << c), and in the window form the pixel's colour plus 1 in
// bits 6 and 7.
inline constexpr std::uint8_t kNearRed = 0x08;
inline constexpr int kOwnColourShift = 6;

// Where the levels kernel reads its samples: the whole sensor, 16-bit or float (exactly one
// span is used: the float one when it is not empty), width pixels a row, spp samples a pixel.
struct LevelSource {
  std::span<const std::uint16_t> u16;
  std::span<const float> f32;
  std::size_t width = 0;
  std::size_t spp = 1;
};

// One scale per sample plane: 1 / (white - mean black), white being the plane's white level,
// else the first, else 65535; 1 when that is not positive.
std::vector<float> white_scales(const tovira_raw::CellLevels& black, std::span<const float> white,
                                std::size_t spp);

// The levels image of the active area (active.width * active.height * spp floats): the sample,
// through the linearisation table when one is given and the sample is finite, less the black of
// its cell (a cell beyond the value list reads the first value) and the row and column deltas,
// times the plane's scale; a non-finite result is 0. The caller has checked that the active area
// lies inside the source.
// The lowest and the highest of a set of values, none NaN.
struct ValueRange {
  float lowest = 0.0f, highest = 0.0f;
};

// `range`, when given, is set to the lowest and highest value written where every row takes the
// plain road of 16-bit samples, one a pixel, without a table (the results are then finite, never
// NaN), and to none elsewhere or for an empty area.
base::uninit_vector<float> levels(const LevelSource& source, const tovira_raw::RawRect& active,
                                  const tovira_raw::CellLevels& black, std::span<const float> white,
                                  std::span<const std::uint16_t> table,
                                  std::optional<ValueRange>* range = nullptr);

// Whether some value is >= threshold (NaN never is). Stops at the first hit.
bool any_at_or_above(std::span<const float> values, float threshold);

// Whether every value v has |v| <= limit (NaN fails). Stops at the first miss.
bool all_within(std::span<const float> values, float limit);

// Pass 1 of the window clip map over a mosaic with a pattern: per sample, the OR of the bits
// kNearRed << colour of the clipped samples of its row within two columns.
base::uninit_vector<std::uint8_t> clip_bits_rows(const SensorData& mosaic, float threshold);

// Pass 2: per pixel of the crop rectangle (inside the mosaic), the OR of pass 1 over the rows
// within two rows; 1 << colour alone when the pixel's own sample is clipped, else the colour plus
// 1 in bits 6 and 7 when any bit is set.
std::vector<std::uint8_t> clip_flags(std::span<const std::uint8_t> row_bits,
                                     const SensorData& mosaic, const tovira_raw::RawRect& crop,
                                     float threshold);

// clip_flags(clip_bits_rows(mosaic, threshold), mosaic, crop, threshold), the same bytes, with
// each row's pass 1 bits made just before the rows of the crop that read them rather than for
// the whole mosaic first.
std::vector<std::uint8_t> window_clip_flags(const SensorData& mosaic, const tovira_raw::RawRect& crop,
                                            float threshold);

// Multiplies every sample of a one-sample mosaic by the gain of its colour (red, green, blue).
// Returns false and changes nothing when the pattern holds a colour above 2.
bool scale_by_cfa_colour(SensorData& mosaic, const std::array<float, 3>& gains);

// Divides the red of every pixel by gains[0] and the blue by gains[2]; green is kept.
void unscale_red_blue(sandrel_raster::Rgb32f& image, const std::array<float, 3>& gains);

}  // namespace tovira_develop::sensor
