/*
 * Turns linear float pixels into sRGB bytes row by row in parallel, with an optional colour matrix
 * before the encoding and alpha rounded separately, without a transfer curve.
 */
#include "sandrel/codecs/pack.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/parallel.h"
#include "sandrel/color/transfer.h"

namespace sandrel_codecs {
namespace {

std::uint8_t alpha_byte(float a) {
  // NaN must be caught first: clamp would let it through, and converting NaN to an integer is
  // undefined. For ordinary values, 0.5 gives 127.5 + 0.5 = 128.
  if (std::isnan(a)) return 0;
  const float v = std::clamp(std::clamp(a, 0.0f, 1.0f) * 255.0f + 0.5f, 0.0f, 255.0f);
  return static_cast<std::uint8_t>(v);
}

}  // namespace

sandrel_raster::Rgba8Image pack_srgb8(std::span<const float> rgb, std::size_t width,
                                      std::size_t height, const sandrel_raster::Plane32f* alpha,
                                      const std::array<float, 9>& m, bool m_is_identity) {
  using sandrel_color::transfer::linear_to_srgb8;
  sandrel_raster::Rgba8Image out{std::vector<std::uint8_t>(4 * width * height), width, height};
  if (width == 0 || height == 0) return out;
  // Each row reads and writes only its own range, so the rows need no locking.
  base::parallel::for_each(height, [&](std::size_t y) {
    const float* in = rgb.data() + 3 * y * width;
    const float* a = alpha != nullptr ? alpha->data.data() + y * width : nullptr;
    std::uint8_t* o = out.data.data() + 4 * y * width;
    for (std::size_t x = 0; x < width; ++x) {
      float r = in[3 * x], g = in[3 * x + 1], b = in[3 * x + 2];
      if (!m_is_identity) {
        // All three results are computed before r, g and b are replaced, since each needs the
        // original values.
        const float r2 = m[0] * r + m[1] * g + m[2] * b;
        const float g2 = m[3] * r + m[4] * g + m[5] * b;
        const float b2 = m[6] * r + m[7] * g + m[8] * b;
        r = r2;
        g = g2;
        b = b2;
      }
      o[4 * x] = linear_to_srgb8(r);
      o[4 * x + 1] = linear_to_srgb8(g);
      o[4 * x + 2] = linear_to_srgb8(b);
      o[4 * x + 3] = a != nullptr ? alpha_byte(a[x]) : 255;
    }
  });
  return out;
}

}  // namespace sandrel_codecs
