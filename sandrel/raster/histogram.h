// The 8-bit sRGB histogram of a finished picture for the histogram display: red, green, blue and
// luma counts. Large pictures are sampled on a regular grid so that about a million pixels are
// counted whatever the size; the GPU histogram samples the same grid, so both show the same
// numbers.
#pragma once

#include <array>
#include <cstdint>

#include "sandrel/raster/image.h"

namespace sandrel_raster {

struct Histogram {
  std::array<std::uint32_t, 256> r{};
  std::array<std::uint32_t, 256> g{};
  std::array<std::uint32_t, 256> b{};
  // (54 r + 183 g + 19 b) >> 8; the weights sum to 256, so it stays within 0..255.
  std::array<std::uint32_t, 256> luma{};
  // Pixels counted.
  std::uint32_t total = 0;

  // All bins and the total at 0.
  static Histogram empty() { return Histogram{}; }

  // Counts every STEP-th pixel of every STEP-th row, from the top-left corner, with
  // STEP = max(1, ceil(sqrt(pixels / 1e6))). Alpha is ignored.
  static Histogram of_srgb8(const Rgba8Image& image);

  friend bool operator==(const Histogram&, const Histogram&) = default;
};

}  // namespace sandrel_raster
