/*
 * Filters lightness rows for their window extremes, then weakens the chroma of fringe pixels by a
 * product of edge, chroma and hue weights. The new colour is built from the OkLab buffer and not
 * from the image's own samples, so that buffer must describe the same pixels; pixels with a zero
 * weight keep their samples untouched.
 */
#include "sandrel/pipeline/optics/defringe_rows.h"

#include <cmath>
#include <span>

#include "sandrel/color/color.h"
#include "sandrel/pipeline/optics/min_filter.h"
#include "sandrel/pipeline/rows.h"

namespace sandrel_pipeline::optics {

void defringe_min_max_rows_a(Plane32f& dst, const Plane32f& src, std::size_t radius, bool max) {
  run_rows(std::span<float>(dst.data), dst.width, [&](std::span<float> row, std::size_t y) {
    min_filter(src.data.data() + y * src.width, row.size(), radius, max, row.data());
  });
}

void defringe_min_max_rows_b(Plane32f& dst, const Plane32f& transposed, std::size_t radius, bool max) {
  defringe_min_max_rows_a(dst, transposed, radius, max);
}

float hue_weight(float hue, float lo, float hi) {
  const float mid = (lo + hi) * 0.5f;
  const float half = (hi - lo) * 0.5f;
  float d = std::fmod(std::fabs(hue - mid), 360.0f);
  // Distances past 180 go the other way round: for the band 240..360 and hue 4, 296 becomes 64,
  // which is 4 beyond the half width of 60, so t is 0.5.
  if (d > 180.0f) d = 360.0f - d;
  const float t = (d - half) / ((half + 8.0f) - half);
  return 1.0f - smooth01(t);
}

namespace {

std::array<float, 3> times(const std::array<float, 9>& m, float a, float b, float c) {
  return {(m[0] * a + m[1] * b) + m[2] * c, (m[3] * a + m[4] * b) + m[5] * c,
          (m[6] * a + m[7] * b) + m[8] * c};
}

}  // namespace

void defringe_rows(Rgb32f& image, const Plane32f& min_l, const Plane32f& max_l,
                   const Rgb32f& oklab, const FringeBand& purple, const FringeBand& green) {
  const sandrel_color::OklabMatrices& ok = sandrel_color::oklab_matrices();
  const std::size_t W = image.width;
  run_rows(std::span<float>(image.data), 3 * W, [&](std::span<float> row, std::size_t y) {
    for (std::size_t x = 0; 3 * x + 2 < row.size(); ++x) {
      const std::size_t i = y * W + x;
      // The edge weight starts at a lightness range of 0.08 and is full at 0.25; the negated test
      // below also skips NaN.
      const float edge = smooth01((max_l.data[i] - min_l.data[i] - 0.08f) / 0.17f);
      if (!(edge > 0.0f)) continue;
      const float L = oklab.data[3 * i], A = oklab.data[3 * i + 1], B = oklab.data[3 * i + 2];
      const float chroma = smooth01((std::hypot(A, B) - 0.015f) / 0.035f);
      if (!(chroma > 0.0f)) continue;
      float hue = std::fmod(std::atan2(B, A) * 57.29578f, 360.0f);
      if (hue < 0.0f) hue += 360.0f;
      const float pw = purple.strength * hue_weight(hue, purple.lo, purple.hi);
      const float gw = green.strength * hue_weight(hue, green.lo, green.hi);
      // The stronger band wins instead of the two adding up, so overlapping bands do not remove
      // more than either alone.
      const float k = chroma * (edge * max_skip_nan(gw, pw));
      if (!(k > 0.0f)) continue;
      // Scaling A and B by the same factor keeps hue and lightness; k of 0.25 leaves three
      // quarters of the chroma.
      const float f = 1.0f - (k < 1.0f ? k : 1.0f);
      std::array<float, 3> lms = times(ok.from_lab, L, A * f, B * f);
      // Cubing undoes the cube root taken when the OkLab values were made.
      for (float& v : lms) v = v * v * v;
      const std::array<float, 3> rgb = times(ok.from_lms, lms[0], lms[1], lms[2]);
      float* px = row.data() + 3 * x;
      for (std::size_t c = 0; c < 3; ++c) px[c] = rgb[c] > 0.0f ? rgb[c] : 0.0f;
    }
  });
}

}  // namespace sandrel_pipeline::optics
