/*
 * Fills a lookup table by walking the codes upward once, advancing a segment index and
 * interpolating linearly inside the current segment.
 */
#include "tovira/raw/curves.h"

#include <algorithm>
#include <cmath>

namespace tovira_raw::arw {
namespace {

constexpr double kK1 = 655.646;
constexpr double kK2 = 356.89;

double lower_bound_of(int a) { return a <= 11 ? 128.0 * a : kK1 * std::log(a - 6.0) + kK2; }
double upper_bound_of(int a) { return a <= 10 ? 128.0 * (a + 1) : kK1 * std::log(a - 5.0) + kK2; }

CodeCurve build() {
  CodeCurve curve{};
  int a = 0;
  for (int i = 0; i < 4096; ++i) {
    while (i > upper_bound_of(a)) ++a;
    const double lo = lower_bound_of(a), hi = upper_bound_of(a);
    // Code 100 lies in segment 0 and stays 100; code 1600 lies in segment 12, about 1531.65 to
    // 1632.72, and becomes 1623.
    const double v = std::floor((i - lo) * 128.0 / (hi - lo) + 128.0 * a + 0.5);
    curve[std::size_t(i)] = std::uint16_t(std::clamp(v, 0.0, 65535.0));
  }
  return curve;
}

}  // namespace

const CodeCurve& arw6_code_curve() {
  static const CodeCurve curve = build();  // thread-safe one-time initialisation
  return curve;
}

}  // namespace tovira_raw::arw
