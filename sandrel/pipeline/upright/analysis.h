// Lines and vanishing points of the upright correction, in centred coordinates of the oriented,
// lens-corrected photo: origin at its centre, unit half its longer side, y downwards.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace sandrel_pipeline::upright {

// A homogeneous 3-vector (x, y, w); (x / w, y / w) is the point when w != 0.
using Vec3 = std::array<double, 3>;

struct LineSegment {
  double x1 = 0.0;
  double y1 = 0.0;
  double x2 = 0.0;
  double y2 = 0.0;

  double length() const;
  // The homogeneous line through both endpoints, divided by the length (floored at 1e-12).
  Vec3 line() const;
  friend bool operator==(const LineSegment&, const LineSegment&) = default;
};

// What the analysis of a photo found: a vanishing point per family (unit vectors; absent when
// the photo does not support one) and the merged lines of each family.
struct UprightAnalysis {
  std::optional<Vec3> vertical;
  std::optional<Vec3> horizontal;
  std::vector<LineSegment> vertical_lines;
  std::vector<LineSegment> horizontal_lines;
};

// The point lying best on all lines, weighted by their lengths (least squares through the
// smallest eigenvector of the lines' scatter matrix), as a unit vector.
Vec3 fit_vanishing_point(std::span<const LineSegment> lines);

}  // namespace sandrel_pipeline::upright
