/*
 * Evaluates tone curves forward and backward. Curve::eval and Curve::eval_inverse branch on the
 * kind: gamma curves use a power mirrored through the origin, parametric ones go through
 * eval_parametric_curve and invert_parametric_curve, and tables are interpolated or searched. When
 * a parametric curve has no closed-form inverse, eval_inverse bisects on eval instead. Table
 * inversion first finds the flat runs at both ends, as an InverseHint that callers can compute
 * once and pass in again. The searches assume monotone data.
 */
#include "tovira/cms/curve.h"

#include <algorithm>
#include <cmath>

namespace tovira_cms {
namespace {

// Mirrors the power through the origin, since std::pow gives NaN for a negative base with a
// fractional exponent.
double odd_pow(double x, double g) { return x < 0.0 ? -std::pow(-x, g) : std::pow(x, g); }

bool flat_with(float v, float end) {
  return std::fabs(static_cast<double>(v) - static_cast<double>(end)) <= 1e-7;
}

// Index of the last entry of the leading run equal to values[0]; the run is assumed to be a
// prefix, so a bisection finds its edge.
std::size_t leading_run_end(std::span<const float> values) {
  std::size_t lo = 0;  // flat
  std::size_t hi = values.size();  // one past the searched range
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (flat_with(values[mid], values[0])) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Index of the first entry of the trailing run equal to the last entry.
std::size_t trailing_run_start(std::span<const float> values) {
  // Needs a non-empty table, or the subtraction wraps; sampled_curve_hint lets in no table below
  // two samples.
  const std::size_t last = values.size() - 1;
  std::size_t lo = 0;     // candidate range [lo, hi], hi is flat
  std::size_t hi = last;
  // The loop below relies on entry 0 lying outside the run, so a table whose ends are equal is
  // settled here.
  if (flat_with(values[0], values[last])) return 0;
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (flat_with(values[mid], values[last])) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

}  // namespace

double eval_parametric_curve(std::uint16_t type, const CurveParams& p, double x) {
  const double g = p[0], a = p[1], b = p[2], c = p[3], d = p[4], e = p[5], f = p[6];
  const double s = a * x + b;
  // A base at or below zero counts as 0, which keeps NaN out of the power segments.
  const double powered = s > 0.0 ? std::pow(s, g) : 0.0;
  switch (type) {
    case 0:
      return odd_pow(x, g);
    case 1:
      return (a != 0.0 && x >= -b / a && s > 0.0) ? std::pow(s, g) : 0.0;
    case 2:
      if (a == 0.0 || x < -b / a) return c;
      return c + powered;
    case 3:
      // With no offset and no linear part the curve is extended to negative inputs by symmetry.
      // The recursion ends after one step because -x is positive.
      if (x < 0.0 && b == 0.0 && d == 0.0) return -eval_parametric_curve(3, p, -x);
      return x >= d ? powered : c * x;
    default:
      return x >= d ? powered + e : c * x + f;
  }
}

std::optional<double> invert_parametric_curve(std::uint16_t type, const CurveParams& p, double y) {
  const double g = p[0], a = p[1], b = p[2], c = p[3], d = p[4], e = p[5], f = p[6];
  if (std::fabs(g) < 1e-12) return std::nullopt;
  if (type == 0) return odd_pow(y, 1.0 / g);
  if (a == 0.0) return std::nullopt;
  switch (type) {
    case 1:
      // The curve is 0 for all inputs up to -b / a (for positive a), so the edge of that flat part
      // is returned.
      if (y <= 0.0) return -b / a;
      return (std::pow(y, 1.0 / g) - b) / a;
    case 2:
      if (y <= c) return -b / a;
      return (std::pow(y - c, 1.0 / g) - b) / a;
    case 3: {
      if (y < 0.0 && b == 0.0 && d == 0.0) {
        // The dereference holds because g and a have already passed the checks above, and they are
        // the same in the nested call.
        return -*invert_parametric_curve(3, p, -y);
      }
      // The power segment's value at the breakpoint d decides which segment to invert. For the
      // sRGB curve it is about 0.0031, so y = 0.002 takes the linear branch and gives 0.002 *
      // 12.92 = 0.02584.
      const double s = a * d + b;
      const double threshold = s > 0.0 ? std::pow(s, g) : 0.0;
      if (y >= threshold) {
        if (y <= 0.0) return -b / a;
        return (std::pow(y, 1.0 / g) - b) / a;
      }
      return c == 0.0 ? 0.0 : y / c;
    }
    default: {
      const double s = a * d + b;
      const double threshold = (s > 0.0 ? std::pow(s, g) : 0.0) + e;
      if (y >= threshold) {
        if (y - e <= 0.0) return -b / a;
        return (std::pow(y - e, 1.0 / g) - b) / a;
      }
      // A linear segment with zero slope has no unique inverse; 0 stands in for it.
      return c == 0.0 ? 0.0 : (y - f) / c;
    }
  }
}

double Curve::eval(double x) const {
  switch (kind) {
    case Kind::Identity:
      return x;
    case Kind::Gamma:
      return odd_pow(x, params[0]);
    case Kind::Parametric:
      return eval_parametric_curve(function_type, params, x);
    case Kind::Table:
      break;
  }
  const std::size_t n = table.size();
  // An empty table acts as the identity, rounded to float like other table results; a single
  // sample is a constant.
  if (n == 0) return static_cast<double>(static_cast<float>(x));
  if (n == 1) return table[0];
  // NaN stays NaN through the clamp and then takes index 0.
  const float v = std::clamp(static_cast<float>(x), 0.0f, 1.0f);
  const float t = v * static_cast<float>(n - 1);
  std::size_t i = t > 0.0f ? static_cast<std::size_t>(t) : 0;
  // Keeps i + 1 inside the table at x = 1. For {0, 0.25, 1} and x = 0.75, t is 1.5 and i is 1,
  // which gives 0.25 + 0.75 * 0.5 = 0.625.
  i = std::min(i, n - 2);
  return table[i] + (table[i + 1] - table[i]) * (t - static_cast<float>(i));
}

double Curve::eval_inverse(double y) const {
  switch (kind) {
    case Kind::Identity:
      return y;
    case Kind::Gamma:
      if (std::fabs(params[0]) < 1e-12) return y;
      return odd_pow(y, 1.0 / params[0]);
    case Kind::Table:
      return invert_sampled_curve(table, static_cast<float>(y));
    case Kind::Parametric:
      break;
  }
  if (auto x = invert_parametric_curve(function_type, params, y)) return *x;
  // The end values decide the direction of the search. A y outside the curve's range converges to
  // one end of [0, 1].
  const bool rising = eval(0.0) <= eval(1.0);
  double lo = 0.0;
  double hi = 1.0;
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2.0;
    const double v = eval(mid);
    if (rising ? v >= y : v < y) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return (lo + hi) / 2.0;
}

std::vector<float> Curve::to_table(std::size_t n) const {
  std::vector<float> out(n);
  // The divisor is at least 1, so a single sample is taken at 0 instead of at 0 / 0.
  const double step = static_cast<double>(std::max<std::size_t>(n, 2) - 1);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(eval(static_cast<double>(i) / step));
  return out;
}

std::optional<InverseHint> sampled_curve_hint(std::span<const float> values) {
  const std::size_t n = values.size();
  if (n < 2) return std::nullopt;
  const float last = static_cast<float>(n - 1);
  // For {0, 0, 0.5, 1, 1} the runs end at index 1 and start at index 3, which gives 0.25 and 0.75.
  return InverseHint{static_cast<float>(leading_run_end(values)) / last,
                     static_cast<float>(trailing_run_start(values)) / last};
}

float invert_sampled_curve(std::span<const float> values, const InverseHint& hint, float y) {
  const std::size_t n = values.size();
  if (n < 2) return y;
  const float first = values[0];
  const float last = values[n - 1];
  const bool increasing = last >= first;
  const float lower = increasing ? first : last;
  const float upper = increasing ? last : first;
  // Values at or beyond the ends map to the inner edge of the flat run there; in a falling table
  // the low end is on the right.
  if (y <= lower) return increasing ? hint.lo : hint.hi;
  if (y >= upper) return increasing ? hint.hi : hint.lo;
  std::size_t lo = 0;
  std::size_t hi = n - 1;
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    // One test serves both directions: lo stays on the side of the first entry. For {0, 0.2, 1}
    // and y = 0.6 the search ends at entries 1 and 2, f is 0.5 and the result is 1.5 / 2 = 0.75.
    if ((values[mid] < y) == increasing) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const float span = values[hi] - values[lo];
  // A segment too flat to divide by yields its midpoint.
  const float f = std::fabs(span) <= 1e-12f ? 0.5f : (y - values[lo]) / span;
  return (static_cast<float>(lo) + f) / static_cast<float>(n - 1);
}

float invert_sampled_curve(std::span<const float> values, float y) {
  const auto hint = sampled_curve_hint(values);
  if (!hint) return y;
  return invert_sampled_curve(values, *hint, y);
}

}  // namespace tovira_cms
