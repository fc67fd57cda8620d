/*
 * Fills an output image row by row through run_rows: each pixel centre goes through an affine, and
 * for a warp on through the lens and perspective mapping, to a position that is sampled
 * bilinearly. A row is 3 * dst.width interleaved RGB floats, so `dst` must have its final size
 * before the call.
 */
#include "sandrel/pipeline/geometry/rows.h"

#include <span>
#include <vector>

#include "sandrel/pipeline/rows.h"

namespace sandrel_pipeline::geometry {

void sample_affine_rows(Rgb32f& dst, const Rgb32f& src, const Affine& affine) {
  // Without shear along x (a1 = 0, as for a crop or a scale) a1 x is the same signed zero at
  // every pixel, so a row's source y is the same for all its pixels and is worked out once.
  const bool level_rows = affine[1] == 0.0;
  run_rows(std::span<float>(dst.data), 3 * dst.width, [&](std::span<float> row, std::size_t y) {
    const double cy = static_cast<double>(y) + 0.5;
    if (level_rows) {
      const std::size_t n = row.size() / 3;
      // Kept per thread, so later rows on the same thread reuse the allocation.
      thread_local std::vector<float> xs;
      xs.resize(n);
      for (std::size_t x = 0; x < n; ++x)
        xs[x] = static_cast<float>(apply(affine, static_cast<double>(x) + 0.5, cy).x);
      src.sample_bilinear_row(xs.data(), n, static_cast<float>(apply(affine, 0.5, cy).y), row.data());
      return;
    }
    for (std::size_t x = 0; 3 * x + 2 < row.size(); ++x) {
      const Point p = apply(affine, static_cast<double>(x) + 0.5, cy);
      const std::array<float, 3> c = src.sample_bilinear(static_cast<float>(p.x), static_cast<float>(p.y));
      row[3 * x] = c[0], row[3 * x + 1] = c[1], row[3 * x + 2] = c[2];
    }
  });
}

void sample_warp_rows(Rgb32f& dst, const optics::Warp& warp, const Affine& affine, const Rgb32f& src,
                      const WarpSampling& how) {
  const auto at = [&](Point p) {
    return src.sample_bilinear(static_cast<float>(p.x * how.kx), static_cast<float>(p.y * how.ky));
  };
  run_rows(std::span<float>(dst.data), 3 * dst.width, [&](std::span<float> row, std::size_t y) {
    const double cy = static_cast<double>(y) + 0.5;
    for (std::size_t x = 0; 3 * x + 2 < row.size(); ++x) {
      float* out = row.data() + 3 * x;
      const Point t = warp.to_corrected(apply(affine, static_cast<double>(x) + 0.5, cy));
      const Point s = warp.corrected_to_source(t.x, t.y, 1);
      // Written as a negated inside test so that a NaN position fails it and turns grey. The
      // half-pixel margin is inclusive: with warp.w = 4, x = 4.5 is still sampled.
      if (!(s.x >= -0.5 && s.x <= warp.w + 0.5 && s.y >= -0.5 && s.y <= warp.h + 0.5)) {
        out[0] = out[1] = out[2] = kOutsideGrey;
        continue;
      }
      std::array<float, 3> c = at(s);
      if (how.chromatic) {
        // Red and blue have their own positions but no inside test: green's alone decides, and
        // theirs are clamped.
        c[0] = at(warp.corrected_to_source(t.x, t.y, 0))[0];
        c[2] = at(warp.corrected_to_source(t.x, t.y, 2))[2];
      }
      if (how.gain) {
        // The gain is taken at the unscaled position, since the warp works in full-size source
        // pixels.
        const auto g = static_cast<float>(optics::warp_gain(warp, s));
        for (float& v : c) v = v * g;
      }
      out[0] = c[0], out[1] = c[1], out[2] = c[2];
    }
  });
}

}  // namespace sandrel_pipeline::geometry
