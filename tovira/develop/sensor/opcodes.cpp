/*
 * Resamples an RGB image through a lens model, working backwards: for each destination pixel and
 * plane a warp computes the source position to read, so the result has no holes. warp_frame
 * supplies the centre and the normaliser, a lambda in each warp turns a pixel into a position, and
 * warp_rows samples the unchanged source there.
 */
#include "tovira/develop/sensor/opcodes.h"

#include <algorithm>
#include <cmath>

#include "base/parallel.h"
#include "tovira/develop/raster/sample.h"

namespace tovira_develop::sensor::opcodes {
namespace {

using sandrel_raster::Rgb32f;

// Runs position(plane, x, y, &u, &v) for every destination pixel and plane and samples that plane
// of the source there, rows in parallel.
template <class Position>
Rgb32f warp_rows(const Rgb32f& source, Position position) {
  Rgb32f out;
  out.width = source.width;
  out.height = source.height;
  out.data.assign(source.data.size(), 0.0f);
  const std::size_t w = source.width;
  base::parallel::for_each(source.height, [&](std::size_t y) {
    float* row = out.data.data() + 3 * y * w;
    for (std::size_t x = 0; x < w; ++x) {
      // The planes may map one pixel to three different positions, so each takes its own sample
      // and keeps one channel of it.
      for (std::size_t p = 0; p < 3; ++p) {
        double u = 0, v = 0;
        position(p, static_cast<double>(x), static_cast<double>(y), u, v);
        // Positions count whole pixels from 0; the added half means an identity warp samples at
        // 4.5 for x = 4.
        const float su = static_cast<float>(u) + 0.5f;
        const float sv = static_cast<float>(v) + 0.5f;
        row[3 * x + p] = raster::sample_bilinear(source, su, sv)[p];
      }
    }
  });
  return out;
}

}  // namespace

WarpFrame warp_frame(std::size_t width, std::size_t height, double cx, double cy) {
  WarpFrame f;
  f.cx = cx * (static_cast<double>(width) - 1.0);
  f.cy = cy * (static_cast<double>(height) - 1.0);
  const double xs[2] = {0.0, static_cast<double>(width) - 1.0};
  const double ys[2] = {0.0, static_cast<double>(height) - 1.0};
  double m = 0.0;
  for (double x : xs)
    for (double y : ys) m = std::max(m, std::hypot(x - f.cx, y - f.cy));
  // A 1 x 1 image gives distance 0, and the callers divide by m.
  f.m = m > 1e-9 ? m : 1e-9;
  return f;
}

Rgb32f warp_rectilinear(const Rgb32f& source, const tovira_raw::opcode::WarpRectilinear& warp) {
  if (warp.planes.empty() || source.width == 0 || source.height == 0) return source;
  const WarpFrame f = warp_frame(source.width, source.height, warp.cx, warp.cy);
  const std::size_t last = warp.planes.size() - 1;
  return warp_rows(source, [&](std::size_t p, double x, double y, double& u, double& v) {
    const auto& k = warp.planes[std::min(p, last)];
    const double dx = (x - f.cx) / f.m, dy = (y - f.cy) / f.m;
    const double r2 = dx * dx + dy * dy;
    // With kr0 = 1, kr1 = -0.1 and the rest 0, the corner (6, 8) of that 7 x 9 frame has r2 = 1
    // and factor 0.9, so it reads the source at (5.7, 7.6).
    const double fr = ((k.kr3 * r2 + k.kr2) * r2 + k.kr1) * r2 + k.kr0;
    const double ddx = dx * fr + 2.0 * k.kt0 * dx * dy + k.kt1 * (r2 + 2.0 * dx * dx);
    const double ddy = dy * fr + 2.0 * k.kt1 * dx * dy + k.kt0 * (r2 + 2.0 * dy * dy);
    u = f.cx + f.m * ddx;
    v = f.cy + f.m * ddy;
  });
}

Rgb32f warp_rectilinear2(const Rgb32f& source, const tovira_raw::opcode::WarpRectilinear2& warp) {
  if (warp.planes.empty() || source.width == 0 || source.height == 0) return source;
  const WarpFrame f = warp_frame(source.width, source.height, warp.cx, warp.cy);
  const std::size_t last = warp.planes.size() - 1;
  return warp_rows(source, [&](std::size_t p, double x, double y, double& u, double& v) {
    const tovira_raw::Polynomial& k = warp.planes[std::min(p, last)];
    const double dx = (x - f.cx) / f.m, dy = (y - f.cy) / f.m;
    const double r2 = dx * dx + dy * dy;
    // This polynomial takes the radius itself, not its square as above.
    const auto [finite, fr] = k.eval_clamped(warp.reciprocal, std::sqrt(r2));
    // These defaults lead back to u = x and v = y, with the tangential terms left out too.
    double ddx = dx, ddy = dy;
    if (finite) {
      ddx = dx * fr + 2.0 * k.kt0 * dx * dy + k.kt1 * (r2 + 2.0 * dx * dx);
      ddy = dy * fr + 2.0 * k.kt1 * dx * dy + k.kt0 * (r2 + 2.0 * dy * dy);
    }
    u = f.cx + f.m * ddx;
    v = f.cy + f.m * ddy;
  });
}

}  // namespace tovira_develop::sensor::opcodes
