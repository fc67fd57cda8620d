// tovira/raw/llvc_tile.h -- one ARW6 tile: its 13 streams decoded half by half, the three
// wavelet components rebuilt, the green residual plane filled, the green lifting undone and the
// two-by-two cells written through the 12-bit code curve as 16-bit CFA samples.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tovira/raw/curves.h"
#include "tovira/raw/llvc_codec.h"

namespace tovira_raw::arw {

// One entry of the tile table; the offset is from the start of the strip.
struct Arw6Tile {
  std::uint64_t offset = 0, x = 0, y = 0, width = 0, height = 0;
};

}  // namespace tovira_raw::arw

namespace tovira_raw::llvc {

// Signed 64-bit samples in row order.
struct Plane64 {
  std::vector<std::int64_t, UnfilledAllocator<std::int64_t>> samples;
  std::size_t width = 0, height = 0;
};

// Tile i's width x height samples written at its place in `image` (rows image_width apart).
RawResult<void> decode_tile(std::span<const std::uint8_t> strip, std::span<const arw::Arw6Tile> tiles,
                            std::size_t i, std::span<std::uint16_t> image, std::uint64_t image_width);

// The top-right greens: C0 less the rounded eighth of the four diagonal residuals.
Plane64 undo_green_update(const Plane& c0, const Plane& d);

// The tile's 2 w2 x 2 vs samples from the green plane, the two chroma components and the
// residual, each cell value clamped to 12 bits and looked up in the curve.
std::vector<std::uint16_t> assemble_cfa(const Plane64& g1, const Plane& c1, const Plane& c2, const Plane& d,
                                        const arw::CodeCurve& curve);

}  // namespace tovira_raw::llvc
