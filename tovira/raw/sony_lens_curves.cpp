/*
 * Evaluates a radial distortion table by linear interpolation and rescales any radial function to
 * a new unit radius; both are stateless.
 */
#include "tovira/raw/sony_lens_curves.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tovira_raw::arw_lens {

double table_distortion(std::span<const double> t, double d, double h, double b, double x) {
  const double c = x / b;
  const double e = c / d;
  const std::size_t n = t.size();
  std::uint64_t k = 0;
  if (e > 0) {
    // Converting a double of 2^64 or more to an integer would be undefined, so the index saturates
    // first.
    k = e >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                    : std::uint64_t(e);
    // Beyond the table the last segment keeps being extended: with 5 entries and e = 7.5, k
    // becomes 3.
    const std::uint64_t cap = n >= 2 ? n - 2 : 0;
    if (k > cap) k = cap;
  }
  if (k + 1 >= n) return std::numeric_limits<double>::quiet_NaN();
  const double g = t[k] + (e - double(k)) * (t[k + 1] - t[k]);
  return c * (1.0 + g / h);
}

double normalised_curve(base::FunctionRef<double(double)> inner, double s, double x) {
  return inner(x * s) / s;
}

}  // namespace tovira_raw::arw_lens
