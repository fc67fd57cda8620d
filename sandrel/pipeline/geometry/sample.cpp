#include "sandrel/pipeline/geometry/sample.h"

#include <algorithm>
#include <cmath>

namespace sandrel_pipeline::geometry {

SampleGeometry geom_warp_params(const Frame& frame, std::uint64_t src_w, std::uint64_t src_h,
                                std::uint64_t w, std::uint64_t h) {
  SampleGeometry g;
  const bool swap = frame.orient >= 4;
  g.base_w = swap ? src_h : src_w;
  g.base_h = swap ? src_w : src_h;
  const double W = static_cast<double>(w), H = static_cast<double>(h);
  const sandrel_develop::Rect& r = frame.crop.rect;
  const double sx = (r.x1 - r.x0) * frame.ow / W;
  const double sy = (r.y1 - r.y0) * frame.oh / H;
  const double f = std::isnan(sy) ? sx : std::max(sx, sy);
  const double threshold = frame.downscale == sandrel_raster::ResampleFilter::Lanczos3 ? 1.0 : 1.25;
  g.pre_w = g.base_w;
  g.pre_h = g.base_h;
  if (f > threshold) {
    const auto reduced = [f](std::uint64_t n) {
      return std::max<std::uint64_t>(static_cast<std::uint64_t>(std::round(static_cast<double>(n) / f)), 1);
    };
    g.pre_reduce = true;
    g.pre_w = reduced(g.base_w);
    g.pre_h = reduced(g.base_h);
  }
  const auto ratio = [](std::uint64_t a, std::uint64_t b) {
    return b == 0 ? 1.0 : static_cast<double>(a) / static_cast<double>(b);
  };
  const double kx = ratio(g.pre_w, g.base_w);
  const double ky = ratio(g.pre_h, g.base_h);
  const Affine map = frame.output_map(W, H);
  if (frame.warp) {
    g.kind = SampleKind::Warp;
    g.affine = map;
    g.sx = kx;
    g.sy = ky;
    return g;
  }
  const bool whole = r.x0 == 0.0 && r.y0 == 0.0 && r.x1 == 1.0 && r.y1 == 1.0;
  if (frame.crop.angle == 0.0 && whole && !frame.flip_h && !frame.flip_v && w == g.pre_w && h == g.pre_h) {
    g.kind = SampleKind::Copy;
    return g;
  }
  g.kind = SampleKind::Affine;
  g.affine = {map[0] * kx, map[1] * ky, map[2] * kx, map[3] * ky, map[4] * kx, map[5] * ky};
  return g;
}

}  // namespace sandrel_pipeline::geometry
