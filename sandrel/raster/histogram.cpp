/*
 * Tallies colour and luma bins in one serial pass over a sparse grid, whose single spacing for
 * both axes comes from the pixel count.
 */
#include "sandrel/raster/histogram.h"

#include <cmath>
#include <limits>

namespace sandrel_raster {
namespace {

// For 4000 x 3000 pixels, sqrt(12) is about 3.46, so the step is 4 and 1000 x 750 = 750,000 pixels
// are counted.
std::uint64_t sampling_step(std::uint64_t pixels) {
  const double s = std::ceil(std::sqrt(static_cast<double>(pixels) / 1'000'000.0));
  // Zero pixels would give a step of 0, with which the sampling loops could never advance.
  if (!(s >= 1.0)) return 1;
  if (s >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(s);
}

}  // namespace

Histogram Histogram::of_srgb8(const Rgba8Image& image) {
  Histogram h = empty();
  const std::uint64_t w = image.width;
  const std::uint64_t ht = image.height;
  if (w == 0 || ht == 0) return h;
  const std::uint64_t step = sampling_step(w * ht);
  std::uint32_t total = 0;
  for (std::uint64_t y = 0; y < ht; y += step) {
    const std::uint8_t* row = image.data.data() + 4 * y * w;
    for (std::uint64_t x = 0; x < w; x += step) {
      const std::uint8_t* p = row + 4 * x;
      const std::uint32_t r = p[0], g = p[1], b = p[2];
      ++h.r[r];
      ++h.g[g];
      ++h.b[b];
      ++h.luma[(54 * r + 183 * g + 19 * b) >> 8];
      ++total;
    }
  }
  h.total = total;
  return h;
}

}  // namespace sandrel_raster
