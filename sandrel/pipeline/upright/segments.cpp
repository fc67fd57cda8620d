/*
 * Drops segments that run nearly along the line from their scaled midpoint to the centre, keeping
 * the rest unchanged.
 */
#include "sandrel/pipeline/upright/segments.h"

#include <algorithm>
#include <cmath>

namespace sandrel_pipeline::upright {

std::vector<LineSegment> off_radial_segments(std::span<const LineSegment> segments, double cx,
                                             double cy, double scale, double threshold) {
  std::vector<LineSegment> out;
  for (const LineSegment& s : segments) {
    const double dx = s.x2 - s.x1, dy = s.y2 - s.y1;
    const double mx = s.x1 + 0.5 * dx, my = s.y1 + 0.5 * dy;
    const double vx = cx - scale * mx, vy = cy - scale * my;
    const double vlen = std::hypot(vx, vy);
    double angle = 0.0;
    // A midpoint on the centre has no radial direction; its angle stays 0, so a positive threshold
    // drops it.
    if (!(vlen < 1e-12)) {
      const double q = std::fabs(vx * dx + vy * dy) / (vlen * std::max(std::hypot(dx, dy), 1e-12));
      angle = std::isnan(q) ? 0.0 : std::acos(std::min(q, 1.0));
    }
    if (angle >= threshold) out.push_back(s);
  }
  return out;
}

}  // namespace sandrel_pipeline::upright
