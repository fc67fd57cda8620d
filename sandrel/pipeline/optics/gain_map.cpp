#include "sandrel/pipeline/optics/gain_map.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "sandrel/pipeline/geometry/rows.h"
#include "sandrel/pipeline/rows.h"

namespace sandrel_pipeline::optics {

using sandrel_develop::Point;

Point orient_unit(std::uint8_t code, Point p) {
  switch (code) {
    case 1: return {1.0 - p.x, p.y};
    case 2: return {1.0 - p.x, 1.0 - p.y};
    case 3: return {p.x, 1.0 - p.y};
    case 4: return {p.y, p.x};
    case 5: return {1.0 - p.y, p.x};
    case 6: return {1.0 - p.y, 1.0 - p.x};
    case 7: return {p.y, 1.0 - p.x};
    default: return p;
  }
}

namespace {

struct GridPos {
  std::uint64_t i0 = 0, i1 = 0;
  float frac = 0.0f;
};

GridPos grid_pos(double p, const GridIndex& g) {
  if (g.reciprocal == 0.0 || g.last == 0) return {};
  double t = (p - g.origin) * g.reciprocal;
  t = std::isnan(t) ? 0.0 : std::clamp(t, 0.0, static_cast<double>(g.last));
  const auto i0 = static_cast<std::uint64_t>(t);
  return {i0, std::min(i0 + 1, g.last), static_cast<float>(t - static_cast<double>(i0))};
}

}  // namespace

void gain_map_rows(sandrel_raster::Rgb32f& image, const GainMapK& k) {
  if (!k.map) return;
  const GainTableMap& map = *k.map;
  const std::uint64_t n = map.table_points;
  if (n == 0) return;
  const std::array<float, 9>& m = k.to_prophoto;
  const auto table = [&](std::uint64_t r, std::uint64_t c, std::uint64_t idx) {
    const std::uint64_t i = (r * map.points_h + c) * n + idx;
    return i < map.gains.size() ? map.gains[i] : 1.0f;
  };
  run_rows(std::span<float>(image.data), 3 * image.width, [&](std::span<float> row, std::size_t y) {
    const double cy = static_cast<double>(y) + 0.5;
    for (std::size_t x = 0; 3 * x + 2 < row.size(); ++x) {
      Point s = geometry::apply(k.affine, static_cast<double>(x) + 0.5, cy);
      if (k.warp) {
        const Point c = k.warp->to_corrected(s);
        s = k.warp->corrected_to_source(c.x, c.y, 1);
        if (!(s.x >= -0.5 && s.x <= k.warp->w + 0.5 && s.y >= -0.5 && s.y <= k.warp->h + 0.5)) continue;
      }
      Point p = orient_unit(k.orientation, {s.x / k.ws, s.y / k.hs});
      const Point q = orient_unit(map.orientation == 5 ? 7 : map.orientation == 7 ? 5 : map.orientation, p);
      p = {map.offset[0] + map.scale[0] * q.x, map.offset[1] + map.scale[1] * q.y};
      const GridPos r = grid_pos(p.y, k.rows);
      const GridPos c = grid_pos(p.x, k.cols);

      float* px = row.data() + 3 * x;
      const float a = (m[0] * px[0] + m[1] * px[1]) + m[2] * px[2];
      const float b = (m[3] * px[0] + m[4] * px[1]) + m[5] * px[2];
      const float cc = (m[6] * px[0] + m[7] * px[1]) + m[8] * px[2];
      const float lo = min_skip_nan(min_skip_nan(a, b), cc);
      const float hi = max_skip_nan(max_skip_nan(a, b), cc);
      const std::array<float, 5>& w = map.weights;
      float wgt = (((w[0] * a + w[1] * b) + w[2] * cc) + w[3] * lo) + w[4] * hi;
      wgt = std::isnan(wgt) ? 0.0f : std::clamp(wgt, 0.0f, 1.0f);
      if (map.gamma != 1.0f) wgt = std::pow(wgt, map.gamma);
      const auto top = static_cast<float>(n - 1);
      const float z = std::min(wgt * static_cast<float>(n), top);
      const std::uint64_t k0 = std::min<std::uint64_t>(z > 0.0f ? static_cast<std::uint64_t>(z) : 0, n - 1);
      const std::uint64_t k1 = std::min(k0 + 1, n - 1);
      const float fk = z - static_cast<float>(k0);
      const auto along_k = [&](std::uint64_t ri, std::uint64_t ci) {
        const float v0 = table(ri, ci, k0);
        return v0 + fk * (table(ri, ci, k1) - v0);
      };
      const auto along_c = [&](std::uint64_t ri) {
        const float g0 = along_k(ri, c.i0);
        return g0 + c.frac * (along_k(ri, c.i1) - g0);
      };
      const float e0 = along_c(r.i0);
      float gain = e0 + r.frac * (along_c(r.i1) - e0);
      if (!std::isfinite(gain)) gain = 1.0f;
      if (gain < 0.0f) gain = 0.0f;
      px[0] = px[0] * gain, px[1] = px[1] * gain, px[2] = px[2] * gain;
    }
  });
}

}  // namespace sandrel_pipeline::optics
