// The monotone curve through user-given control points that the develop settings and the tone
// curves evaluate: a piecewise cubic Hermite curve whose slopes are limited (Fritsch-Carlson) so
// that it never overshoots between knots. Any list of points makes a usable curve: non-finite
// points are dropped, near-duplicate x values merged, and too few points give the identity.
#pragma once

#include <span>
#include <utility>
#include <vector>

namespace sandrel_color::spline {

struct Spline {
  // Equal lengths n >= 2; xs strictly increasing with neighbours at least 1e-9 apart. A
  // default-made spline is the identity, so that no instance is ever without knots.
  std::vector<double> xs{0.0, 1.0};
  std::vector<double> ys{0.0, 1.0};
  std::vector<double> slopes{1.0, 1.0};  // Hermite tangent dy/dx at each knot

  // Builds the curve through the (x, y) points, in any order. Never fails.
  static Spline make(std::span<const std::pair<double, double>> points);

  // The curve at x: flat outside the knot range, NaN for NaN.
  double eval(double x) const;
};

}  // namespace sandrel_color::spline
