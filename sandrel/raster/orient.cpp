#include <algorithm>
#include <cmath>
#include <cstdint>

#include "sandrel/raster/image.h"

namespace sandrel_raster {

namespace {

// Copies the pixels of a width x height source of `n` values a pixel into the quarter-turned
// order, row by row of the result.
template <class V>
V turned_cw(const V& src, std::size_t width, std::size_t height, std::size_t n) {
  using T = typename V::value_type;
  V out;
  out.reserve(src.size());
  for (std::size_t y = 0; y < width; ++y) {
    for (std::size_t x = 0; x < height; ++x) {
      const T* px = src.data() + n * ((height - 1 - x) * width + y);
      out.insert(out.end(), px, px + n);
    }
  }
  return out;
}

}  // namespace

Rgb32f rotate_cw(const Rgb32f& image) {
  return {turned_cw(image.data, image.width, image.height, 3), image.height, image.width};
}

Plane8 rotate_cw(const Plane8& plane) {
  return {turned_cw(plane.data, static_cast<std::size_t>(plane.width),
                    static_cast<std::size_t>(plane.height), 1),
          plane.height, plane.width};
}

Rgb32f Rgb32f::orient(std::uint8_t code) const {
  if (code == 0 || code > 7) return *this;
  const bool swap = code >= 4;
  const std::size_t ow = swap ? height : width;
  const std::size_t oh = swap ? width : height;
  Rgb32f out{FloatBuffer(data.size(), 0.0f), ow, oh};
  for (std::size_t y = 0; y < oh; ++y) {
    for (std::size_t x = 0; x < ow; ++x) {
      std::size_t sx = x, sy = y;
      switch (code) {
        case 1: sx = width - 1 - x; break;
        case 2: sx = width - 1 - x; sy = height - 1 - y; break;
        case 3: sy = height - 1 - y; break;
        case 4: sx = y; sy = x; break;
        case 5: sx = y; sy = height - 1 - x; break;
        case 6: sx = width - 1 - y; sy = height - 1 - x; break;
        default: sx = width - 1 - y; sy = x; break;
      }
      const float* px = data.data() + 3 * (sy * width + sx);
      std::copy(px, px + 3, out.data.data() + 3 * (y * ow + x));
    }
  }
  return out;
}

namespace {

// The floor of a coordinate as an index clamped to 0 .. n - 1, with its right neighbour; NaN
// reads index 0.
struct Taps2 {
  std::size_t i0, i1;
};

Taps2 neighbours(float f, std::size_t n) {
  const std::int64_t last = static_cast<std::int64_t>(n) - 1;
  const std::int64_t i = std::isnan(f) ? 0 : static_cast<std::int64_t>(f);
  return {static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, last)),
          static_cast<std::size_t>(std::clamp<std::int64_t>(i + 1, 0, last))};
}

}  // namespace

std::array<float, 3> Rgb32f::sample_bilinear(float x, float y) const {
  x = std::clamp(x, -1.0f, static_cast<float>(width) + 1.0f) - 0.5f;
  y = std::clamp(y, -1.0f, static_cast<float>(height) + 1.0f) - 0.5f;
  const float fx = std::floor(x);
  const float fy = std::floor(y);
  const float tx = x - fx;
  const float ty = y - fy;
  const Taps2 cx = neighbours(fx, width);
  const Taps2 cy = neighbours(fy, height);
  const float* r0 = data.data() + 3 * cy.i0 * width;
  const float* r1 = data.data() + 3 * cy.i1 * width;
  std::array<float, 3> out{};
  for (std::size_t c = 0; c < 3; ++c) {
    const float a = r0[3 * cx.i0 + c], b = r0[3 * cx.i1 + c];
    const float d0 = r1[3 * cx.i0 + c], d1 = r1[3 * cx.i1 + c];
    const float top = a + (b - a) * tx;
    const float bottom = d0 + (d1 - d0) * tx;
    out[c] = top + (bottom - top) * ty;
  }
  return out;
}

float Plane32f::sample_bilinear(float x, float y) const {
  x = std::clamp(x, -1.0f, static_cast<float>(width) + 1.0f) - 0.5f;
  y = std::clamp(y, -1.0f, static_cast<float>(height) + 1.0f) - 0.5f;
  const float fx = std::floor(x);
  const float fy = std::floor(y);
  const float tx = x - fx;
  const float ty = y - fy;
  const Taps2 cx = neighbours(fx, width);
  const Taps2 cy = neighbours(fy, height);
  const float* r0 = data.data() + cy.i0 * width;
  const float* r1 = data.data() + cy.i1 * width;
  const float top = r0[cx.i0] + (r0[cx.i1] - r0[cx.i0]) * tx;
  const float bottom = r1[cx.i0] + (r1[cx.i1] - r1[cx.i0]) * tx;
  return top + (bottom - top) * ty;
}

}  // namespace sandrel_raster
