/*
 * Blends the four pixels around a position, first along x within two rows, then along y between
 * them.
 */
#include "tovira/develop/raster/sample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/saturate.h"

namespace tovira_develop::raster {
namespace {

struct Axis {
  std::size_t i0, i1;
  float frac;
};

// The two neighbouring indices around coordinate c on an axis of n pixels, and the fraction.
Axis axis(float c, std::size_t n) {
  // Limiting c first keeps infinity from making p - f NaN. c must stay the first argument of
  // std::max for NaN to reach the fraction. With n = 4, c = 0.2 gives p = -0.3 and indices -1 and
  // 0, both clamped to 0, so the edge pixel is blended with itself.
  const float size = static_cast<float>(n);
  const float p = std::min(std::max(c, -1.0f), size + 1.0f) - 0.5f;
  const float f = std::floor(p);
  const std::int64_t i = base::saturate_cast<std::int64_t>(f);
  const auto last = static_cast<std::int64_t>(n) - 1;
  return {static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, last)),
          static_cast<std::size_t>(std::clamp<std::int64_t>(i + 1, 0, last)), p - f};
}

}  // namespace

std::array<float, 3> sample_bilinear(const sandrel_raster::Rgb32f& image, float u, float v) {
  const Axis ax = axis(u, image.width), ay = axis(v, image.height);
  const float a = ax.frac, b = ay.frac;
  const float* r0 = image.data.data() + 3 * ay.i0 * image.width;
  const float* r1 = image.data.data() + 3 * ay.i1 * image.width;
  std::array<float, 3> out{};
  for (int c = 0; c < 3; ++c) {
    const float top = (1.0f - a) * r0[3 * ax.i0 + c] + a * r0[3 * ax.i1 + c];
    const float bottom = (1.0f - a) * r1[3 * ax.i0 + c] + a * r1[3 * ax.i1 + c];
    out[c] = (1.0f - b) * top + b * bottom;
  }
  return out;
}

}  // namespace tovira_develop::raster
