// Binned development: every factor x factor block of a colour filter mosaic becomes one camera-RGB
// pixel whose red, green and blue are the means of the block's samples of each colour, on the
// levelled scale (0 black, 1 white, not clamped), over the default crop. No demosaicing, no
// full-size float copy unless opcode lists 1 or 2 must run first. A raw that cannot be binned with
// the factor gives no image, which is not an error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sandrel/raster/image.h"
#include "sandrel/raw/record.h"

namespace sandrel_raw::binned {

struct BinnedRaw {
  sandrel_raster::Rgb32f image;
  // One byte a pixel: 0x01 red, 0x02 green, 0x04 blue when that colour's brightest sample in the
  // block reached the clip level.
  std::vector<std::uint8_t> clip_mask;
};

// The colours of one block (factor x factor, row-major; indices above 1 stored as 2) and the
// reciprocal count of each colour (1 for a colour the block lacks).
struct BlockLayout {
  std::vector<std::uint8_t> colors;
  std::array<float, 3> inv_count = {1.0f, 1.0f, 1.0f};
};

// The block whose top-left pixel sits on pattern cell (row py, column px).
BlockLayout block_layout(const CfaPattern& pattern, std::uint64_t factor, std::uint64_t py,
                         std::uint64_t px);
// One layout per pattern cell, row-major.
std::vector<BlockLayout> phase_table(const CfaPattern& pattern, std::uint64_t factor);

// Every value equals the first (a NaN never does); true for none.
bool is_uniform(std::span<const float> values);

// Whether blocks of the factor each hold red, green and blue whatever their phase, on a
// one-sample mosaic with square pixels (an odd factor never bins a 2 x 2 one-red, two-green,
// one-blue pattern).
bool can_bin(const OpenedRaw& raw, std::uint64_t factor);

// The binned image with its clip mask: a layout error is returned, a raw that cannot be binned
// this way (see can_bin; also opcode list 3, or an area smaller than the factor) gives no image.
// keep_clipped_max: a clipped colour takes its block's brightest sample instead of the mean.
std::expected<std::optional<BinnedRaw>, RawError> develop_binned(const OpenedRaw& raw,
                                                                 std::uint64_t factor, float clip,
                                                                 bool keep_clipped_max);

}  // namespace sandrel_raw::binned
