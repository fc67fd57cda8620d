/*
 * Corrects eyes pixel by pixel: eye_rows walks the image and eye_pixel blends each colour towards
 * a target grey, with a strength that falls off with distance from the pupil. A result depends
 * only on the pixel's own colour and position, so no neighbours are read and the image can be
 * overwritten in place.
 */
#include "sandrel/pipeline/redeye/eyes.h"

#include <cmath>

#include "sandrel/pipeline/rows.h"

namespace sandrel_pipeline::redeye {

namespace {

void pull(std::array<float, 3>& c, const std::array<float, 3>& to, float amount) {
  for (std::size_t k = 0; k < 3; ++k) c[k] = c[k] + (to[k] - c[k]) * amount;
}

}  // namespace

std::array<float, 3> eye_pixel(std::array<float, 3> c, std::size_t x, std::size_t y,
                               std::span<const EyeK> eyes) {
  const float px = static_cast<float>(x) + 0.5f;
  const float py = static_cast<float>(y) + 0.5f;
  for (const EyeK& e : eyes) {
    // Distance in pupil radii, so e.r must not be 0.
    const float d = std::hypot(px - e.cx, py - e.cy) / e.r;
    if (e.pet) {
      const float m = 1.0f - smooth01((d - 0.95f) / (1.2f - 0.95f));
      if (m > 0.0f) {
        const float y2020 = luma_2020(c[0], c[1], c[2]);
        const float k = (y2020 < 0.04f ? y2020 : 0.04f) * (1.0f - 0.85f * e.darken);
        pull(c, {k, k, k}, m);
      }
    } else {
      // Full strength up to the pupil's edge, fading out by 1.35 radii.
      const float m = 1.0f - smooth01((d - 1.0f) / (1.35f - 1.0f));
      if (m > 0.0f) {
        // Redness relative to the red channel: (0.8, 0.2, 0.2) gives 0.75. The pull starts above
        // 0.25 and its ramp ends at 0.5; the floor on the divisor covers black pixels.
        const float red = (c[0] - max_skip_nan(c[1], c[2])) / (c[0] > 1e-6f ? c[0] : 1e-6f);
        const float a = m * smooth01((red - 0.25f) * 4.0f);
        const float n = (1.0f - 0.9f * e.darken) * ((c[1] + c[2]) * 0.5f);
        pull(c, {n, n, n}, a);
      }
    }
    // Comes after the darkening so that the highlight lies on top of it.
    if (e.catchlight) {
      const Catchlight& l = *e.catchlight;
      const float mc = 1.0f - smooth01((std::hypot(px - l.x, py - l.y) / l.r - 0.5f) * 2.0f);
      if (mc > 0.0f) pull(c, {0.9f, 0.9f, 0.9f}, mc);
    }
  }
  return c;
}

void eye_rows(sandrel_raster::Rgb32f& image, std::span<const EyeK> eyes) {
  if (eyes.empty()) return;
  const std::size_t W = image.width;
  run_rows(std::span<float>(image.data), 3 * W, [&](std::span<float> row, std::size_t y) {
    for (std::size_t x = 0; 3 * x + 2 < row.size(); ++x) {
      float* p = row.data() + 3 * x;
      const std::array<float, 3> out = eye_pixel({p[0], p[1], p[2]}, x, y, eyes);
      p[0] = out[0], p[1] = out[1], p[2] = out[2];
    }
  });
}

}  // namespace sandrel_pipeline::redeye
