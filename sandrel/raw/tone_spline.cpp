/*
 * Checks a knot list once, then evaluates the cubic Hermite segment around x, deriving the slopes
 * at its two ends from neighbouring secants on each call. secant and eval divide by knot spacing
 * without a test of their own, relying on from_knots having refused equal or falling x.
 */
#include "sandrel/raw/tone_spline.h"

#include <algorithm>
#include <cmath>

namespace sandrel_raw::profile {
namespace {

float secant(const ToneSpline::Knot& a, const ToneSpline::Knot& b) {
  return (b.second - a.second) / (b.first - a.first);
}

}  // namespace

std::optional<ToneSpline> ToneSpline::from_knots(std::vector<Knot> knots) {
  if (knots.size() < 2) return std::nullopt;
  for (std::size_t i = 0; i < knots.size(); ++i) {
    if (!std::isfinite(knots[i].first)) return std::nullopt;
    if (i > 0 && !(knots[i].first > knots[i - 1].first)) return std::nullopt;
  }
  return ToneSpline(std::move(knots));
}

float ToneSpline::slope(std::size_t i) const {
  const std::size_t n = knots_.size();
  if (i == 0) return secant(knots_[0], knots_[1]);
  if (i >= n - 1) return secant(knots_[n - 2], knots_[n - 1]);
  const float a = secant(knots_[i - 1], knots_[i]);
  const float b = secant(knots_[i], knots_[i + 1]);
  // A product of zero or below means a flat neighbour or a turn. Returning here also keeps a zero
  // secant out of the reciprocals below.
  if (!(a * b > 0.0f)) return 0.0f;
  return 2.0f / (1.0f / a + 1.0f / b);
}

float ToneSpline::eval(float x) const {
  if (std::isnan(x)) return x;
  const std::size_t n = knots_.size();
  x = std::clamp(x, knots_.front().first, knots_.back().first);
  const auto above = std::upper_bound(knots_.begin(), knots_.end(), x,
                                      [](float v, const Knot& k) { return v < k.first; });
  const auto d = static_cast<std::size_t>(above - knots_.begin());
  // At the last knot upper_bound returns the end, so the index is pulled back to the final segment
  // and t becomes 1.
  const std::size_t k = d == 0 ? 1 : std::min(d, n - 1);
  const Knot& p0 = knots_[k - 1];
  const Knot& p1 = knots_[k];
  const float h = p1.first - p0.first;
  const float t = (x - p0.first) / h;
  const float t2 = t * t;
  const float t3 = t2 * t;
  const float h00 = 2.0f * t3 - 3.0f * t2 + 1.0f;
  const float h10 = t3 - 2.0f * t2 + t;
  const float h01 = 3.0f * t2 - 2.0f * t3;
  const float h11 = t3 - t2;
  // Slopes are per unit of x while t runs over 0..1, hence the factor h.
  const float y = h00 * p0.second + h10 * h * slope(k - 1) + h01 * p1.second + h11 * h * slope(k);
  return std::clamp(y, 0.0f, 1.0f);
}

}  // namespace sandrel_raw::profile
