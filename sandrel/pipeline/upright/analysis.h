// Lines and vanishing points of the upright correction, in centred coordinates of the oriented,
// lens-corrected photo: origin at its centre, unit half its longer side, y downwards.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "sandrel/raster/image.h"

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

Vec3 cross(const Vec3& a, const Vec3& b);
// The sum of the lines' lengths.
double total_length(std::span<const LineSegment> lines);

// Straight segments of a grey plane (values about 0..1.5), in centred coordinates of the plane;
// none for a plane of 15 pixels or fewer on a side or with too little gradient.
std::vector<LineSegment> detect_segments(const sandrel_raster::Plane32f& plane);

// The segments sorted into a near-vertical and a near-horizontal family, merged, each with its
// vanishing point when the lines support one.
UprightAnalysis analyse_segments(std::span<const LineSegment> segments);

// Collinear pieces merged into single lines (longest first; a piece joins the first line it is
// parallel to within 1.5 degrees, lies within 0.006 of and continues within 0.25).
std::vector<LineSegment> merge_collinear(std::span<const LineSegment> segments);

// Whether the line points at v within `tolerance` radians (always when v sits on its midpoint).
bool points_at(const LineSegment& line, const Vec3& v, double tolerance);
// Near: finite and within 2 units of the centre.
bool is_near(const Vec3& v);

struct Support {
  Vec3 point;
  double support;
};
// The best-supported intersection of the lines, refined over its inliers.
std::optional<Support> vanishing_point(std::span<const LineSegment> lines);

enum class Verdict { Accepted, Weak, Refused };
// Whether a family's lines (vertical or horizontal) give enough evidence for v.
Verdict validate_vanishing_point(std::span<const LineSegment> lines, const Vec3& v, bool vertical);
// The vanishing point of one family, far points preferred; none when the lines do not support
// one.
std::optional<Vec3> family_vanishing_point(std::span<const LineSegment> lines, bool vertical);
// The angle in degrees between the camera's vertical axis and the direction of v.
double vertical_tilt(const Vec3& v);

// The point lying best on all lines, weighted by their lengths (least squares through the
// smallest eigenvector of the lines' scatter matrix), as a unit vector.
Vec3 fit_vanishing_point(std::span<const LineSegment> lines);

}  // namespace sandrel_pipeline::upright
