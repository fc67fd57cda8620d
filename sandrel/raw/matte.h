// A DNG semantic matte (sky, skin, hair, ... stored at a lower resolution than the photo) turned
// into an 8-bit mask over exactly the photo's default crop, at about the matte's own resolution.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sandrel/raw/record.h"
#include "tovira/raw/masks.h"

namespace sandrel_raw {

struct MatteMask {
  std::vector<std::uint8_t> data;  // width x height, row-major, 0..255
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// Largest mask made, in cells.
inline constexpr std::uint64_t kMatteMaxCells = std::uint64_t{1} << 25;

// The matte over the crop (relative to the active area, of which only the size counts); none
// when the crop, once clamped to the active area, or the matte is empty, or the mask would
// exceed kMatteMaxCells. Rows are filled on the shared pool.
std::optional<MatteMask> matte_mask(const tovira_raw::tiffraw::SemanticMask& matte, const RawRect& active,
                                    const RawRect& crop);

// The row loop of matte_mask: cell (i, r) of the ow x oh mask samples the matte at
// (((i + 0.5) sx + x) rx, ((r + 0.5) sy + y) ry).
void matte_mask_rows(const tovira_raw::tiffraw::SemanticMask& matte, MatteMask& mask, double x, double y,
                     double sx, double sy, double rx, double ry);

}  // namespace sandrel_raw
