// Line segments of the upright analysis filtered by their direction against a reference centre.
#pragma once

#include <span>
#include <vector>

#include "sandrel/pipeline/upright/analysis.h"

namespace sandrel_pipeline::upright {

// The threshold the upright analysis uses: 3 degrees.
inline constexpr double kRadialThreshold = 0.05235987755982989;

// The segments, in order, whose direction makes at least `threshold` radians with the line from
// their midpoint (scaled by `scale`) to the centre (cx, cy); a NaN angle counts as 0.
std::vector<LineSegment> off_radial_segments(std::span<const LineSegment> segments, double cx, double cy,
                                         double scale, double threshold);

}  // namespace sandrel_pipeline::upright
