// A camera tone curve given as a few knots (scene value, display value), both in 0..1: the DNG
// profile tone curve of a raw or a fitted camera curve, evaluated anywhere as a cubic Hermite
// spline whose knot slopes keep every segment monotone. A spline is built only from a usable
// knot list, so evaluation has no failure of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace sandrel_raw::profile {

class ToneSpline {
 public:
  using Knot = std::pair<float, float>;  // (x, y)

  // None for fewer than two knots or an x that is not finite or not strictly rising.
  static std::optional<ToneSpline> from_knots(std::vector<Knot> knots);

  // The curve at x, x clamped to the knots' range and the result to [0, 1]; NaN gives NaN.
  float eval(float x) const;
  // The slope at knot i: the end segments' secants at the ends, inside the harmonic mean of the
  // two neighbouring secants, or 0 at a local extremum or beside a flat segment.
  float slope(std::size_t i) const;

  const std::vector<Knot>& knots() const { return knots_; }

 private:
  explicit ToneSpline(std::vector<Knot> knots) : knots_(std::move(knots)) {}

  std::vector<Knot> knots_;
};

}  // namespace sandrel_raw::profile
