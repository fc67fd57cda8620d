/*
 * Turns loose control points into knots with limited tangents and evaluates the resulting cubic
 * Hermite curve. make filters, sorts and merges the points, takes one secant per span, then
 * derives the slopes from the secants. eval relies on what make leaves behind: at least two knots,
 * strictly increasing, with one slope each.
 */
#include "sandrel/color/spline.h"

#include <algorithm>
#include <cmath>
#include <compare>

namespace sandrel_color::spline {
namespace {

// The IEEE total order, so that sorting and searching are well defined for -0.0 and +0.0 alike.
bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

constexpr double kMinGap = 1e-9;

}  // namespace

Spline Spline::make(std::span<const std::pair<double, double>> points) {
  std::vector<std::pair<double, double>> kept;
  kept.reserve(points.size());
  for (const auto& p : points) {
    if (std::isfinite(p.first) && std::isfinite(p.second)) kept.push_back(p);
  }
  // Stability matters: of points with the same x, the one given first stays first and survives the
  // merge below.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return total_less(a.first, b.first); });

  Spline s;
  s.xs.clear();
  s.ys.clear();
  for (const auto& p : kept) {
    // The gap is measured from the last kept knot, so a run of close points cannot creep forward
    // unnoticed.
    if (s.xs.empty() || std::fabs(p.first - s.xs.back()) >= kMinGap) {
      s.xs.push_back(p.first);
      s.ys.push_back(p.second);
    }
  }
  if (s.xs.size() < 2) {
    s.xs = {0.0, 1.0};
    s.ys = {0.0, 1.0};
  }

  const std::size_t n = s.xs.size();
  std::vector<double> d(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    d[i] = (s.ys[i + 1] - s.ys[i]) / (s.xs[i + 1] - s.xs[i]);
  }

  std::vector<double>& m = s.slopes;
  m.assign(n, 0.0);
  m[0] = d[0];
  m[n - 1] = d[n - 2];
  for (std::size_t i = 1; i + 1 < n; ++i) {
    m[i] = d[i - 1] * d[i] <= 0.0 ? 0.0 : (d[i - 1] + d[i]) / 2.0;
  }

  // Each step sees the slopes as the previous one left them.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (d[i] == 0.0) {
      m[i] = 0.0;
      m[i + 1] = 0.0;
      continue;
    }
    const double a = m[i] / d[i];
    const double b = m[i + 1] / d[i];
    const double sum = a * a + b * b;
    // Slopes outside the circle of radius 3 are scaled back onto it. With d = 0.5 and slopes 4.75
    // and 0.28125, a = 9.5 and b = 0.5625, so t is about 0.315 and the slopes become about 1.50
    // and 0.089.
    if (sum > 9.0) {
      const double t = 3.0 / std::sqrt(sum);
      m[i] = t * a * d[i];
      m[i + 1] = t * b * d[i];
    }
  }
  return s;
}

double Spline::eval(double x) const {
  if (std::isnan(x)) return x;
  if (x <= xs.front()) return ys.front();
  if (x >= xs.back()) return ys.back();

  // x lies strictly between the end knots here, so k is within 1..n-1 and both neighbours exist.
  const auto it = std::upper_bound(xs.begin(), xs.end(), x, total_less);
  const auto k = static_cast<std::size_t>(it - xs.begin());
  const std::size_t i = k - 1;
  if (std::strong_order(xs[i], x) == 0) return ys[i];

  const double h = xs[k] - xs[i];
  const double t = (x - xs[i]) / h;
  const double t2 = t * t;
  const double t3 = t2 * t;
  return ys[i] * (2.0 * t3 - 3.0 * t2 + 1.0) + ys[k] * (3.0 * t2 - 2.0 * t3) +
         slopes[i] * h * (t3 - 2.0 * t2 + t) + slopes[k] * h * (t3 - t2);
}

}  // namespace sandrel_color::spline
