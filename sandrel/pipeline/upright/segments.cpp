#include "sandrel/pipeline/upright/segments.h"

#include <algorithm>
#include <cmath>

namespace sandrel_pipeline::upright {

std::vector<Segment> off_radial_segments(std::span<const Segment> segments, double cx, double cy,
                                         double scale, double threshold) {
  std::vector<Segment> out;
  for (const Segment& s : segments) {
    const double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
    const double mx = s.x0 + 0.5 * dx, my = s.y0 + 0.5 * dy;
    const double vx = cx - scale * mx, vy = cy - scale * my;
    const double vlen = std::hypot(vx, vy);
    double angle = 0.0;
    if (!(vlen < 1e-12)) {
      const double q = std::fabs(vx * dx + vy * dy) / (vlen * std::max(std::hypot(dx, dy), 1e-12));
      angle = std::isnan(q) ? 0.0 : std::acos(std::min(q, 1.0));
    }
    if (angle >= threshold) out.push_back(s);
  }
  return out;
}

}  // namespace sandrel_pipeline::upright
