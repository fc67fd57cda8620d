// Whether output pixels of a warped render take their colour from the source: the reference
// test for one pixel, and a bound for a whole block of pixels by outward-rounded interval
// arithmetic. The GPU render builds its per-pixel coverage mask from these, in double precision,
// so its edge never depends on single-precision rounding. Both follow the green channel.
#pragma once

#include <cstdint>
#include <optional>

#include "sandrel/develop/geometry.h"
#include "sandrel/pipeline/optics/warp.h"

namespace sandrel_pipeline::optics {

enum class BlockCoverage : std::uint8_t { Outside = 0, Inside = 1, Undecided = 2 };

// A covered pixel: its corrected position and its source position.
struct PixelCover {
  Point corrected;
  Point source;
};

// Output pixel (x, y) through the output-to-transformed affine, the perspective and the warp;
// covered when its source lies in [-0.5, w + 0.5] x [-0.5, h + 0.5].
std::optional<PixelCover> pixel_coverage(const Warp& warp, const sandrel_develop::Affine& affine,
                                         std::uint64_t x, std::uint64_t y);

// Columns x0..x1-1 by rows y0..y1-1: Inside when every pixel is covered, Outside when none is,
// Undecided when the bound cannot tell (or the block is empty).
BlockCoverage block_coverage(const Warp& warp, const sandrel_develop::Affine& affine,
                             std::uint64_t x0, std::uint64_t x1, std::uint64_t y0, std::uint64_t y1);

}  // namespace sandrel_pipeline::optics
