// The reduced decode of a 2 x 2 Bayer mosaic straight to camera RGB: every output pixel stands
// for one F x F block of sensor pixels (F = 2, 4, 6 or 8). Colour comes from a triangle filter
// twice as wide as the block, fine detail back from the plain mean of the block, added alike to
// the three channels after white balance. Beside the image, one byte a pixel flags the colours
// whose sensor reached the clip level anywhere in the filter's window.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "sandrel/raster/image.h"
#include "sandrel/raw/record.h"

namespace rawload::files::binned {

struct BinnedInput {
  // One value a sensor pixel, row-major, `stride` values a row.
  std::variant<std::span<const std::uint16_t>, std::span<const float>> samples;
  std::uint64_t stride = 0;
  tovira_raw::RawRect active;  // inside the sample buffer
  tovira_raw::RawRect crop;    // relative to the active area
  std::uint64_t factor = 2;
  // Colour codes (0 red, 1 green, 2 blue) of the 2 x 2 pattern, top row first; the colour at
  // active-area position (x, y) is cell ((y - dy) mod 2, (x - dx) mod 2).
  std::array<std::uint8_t, 4> pattern{};
  std::uint64_t dx = 0, dy = 0;
  // Per-cell values with their repeat (an empty table is absent), per-column and per-row
  // additions (empty when absent), all indexed by active-area positions.
  std::span<const float> black_cells;
  std::uint64_t black_repeat_width = 1, black_repeat_height = 1;
  std::span<const float> black_columns;
  std::span<const float> black_rows;
  float white_level = 65535.0f;
  std::array<float, 3> wb{1.0f, 1.0f, 1.0f};
  float clip_threshold = 0.99f;
};

// Fills `image` (crop width / F x crop height / F, allocated by the caller) and `flags` (one byte
// a pixel: bit 0 red, bit 1 green, bit 2 blue). The caller has checked the preconditions: an
// even F, a crop at least F on both sides, an active area at least 2F on both sides inside the
// buffer, and a pattern of one red, two green and one blue cell.
void decode_binned(const BinnedInput& in, sandrel_raster::Rgb32f& image,
                   std::span<std::uint8_t> flags);

struct BinnedDecode {
  sandrel_raster::Rgb32f image;
  std::vector<std::uint8_t> clip_flags;
};

// The decode of a raw record by the factor, set up from the record (its first white level, or
// 65535; its black tables; its crop clamped into the active area, or the whole active area when
// that is smaller than the factor on either side); none when this decode does not apply to the record: an odd factor, a
// pattern other than 2 x 2 with one red, two green and one blue cell, more than one sample a
// pixel, a record that cannot be binned by the factor, an opcode list that is not empty, or an
// active area narrower or lower than 2F or outside the sample buffer.
std::optional<BinnedDecode> decode_binned_raw(const sandrel_raw::OpenedRaw& raw,
                                              std::uint64_t factor, std::array<float, 3> wb,
                                              float clip_threshold);

}  // namespace rawload::files::binned
