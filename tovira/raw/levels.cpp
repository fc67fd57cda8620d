/*
 * Measures black and white levels from raw samples, thins sample data for statistics, and fits odd
 * polynomials to radial curves. The level functions work on histograms or sums, and return a
 * fallback or zero levels when the data gives no clear answer. tabulate_polynomial inverts a
 * distortion numerically and passes the inverse to tabulate_curve, which does the fitting and
 * refuses a poor result. No state is shared between calls.
 */
#include "tovira/raw/levels.h"

#include <algorithm>
#include <cmath>

namespace tovira_raw::shared {

// Looks for a pile-up of samples near the top of the range and returns the lower edge of that
// pile. The result is the full-range maximum, marked as fallback, unless the pile is dense,
// sharply bounded and in the upper half of the range.
std::pair<std::uint8_t, float> estimate_white_level(Samples16 samples, std::uint32_t bits) {
  const std::size_t bins = bits == 0 ? 2 : std::size_t{1} << std::min<std::uint32_t>(bits, 16);
  const std::size_t n = samples.size();
  // Large images are sampled with a stride and the counts scaled back by q: 24,000,000 samples
  // give q = 12, so 2,000,000 are visited.
  const std::uint64_t q = std::max<std::uint64_t>(1, n / 2'000'000);
  std::vector<std::uint64_t> hist(bins);
  for (std::size_t i = 0; i < n; i += q)
    if (samples[i] < bins) ++hist[samples[i]];
  const std::uint64_t e = std::max<std::uint64_t>(16, n / 20'000);
  const std::pair<std::uint8_t, float> fallback{kLevelFallback, float(bins - 1)};
  std::uint64_t running = 0;
  std::size_t v = bins;
  // Scans down from the top until more than e / 2 samples have been passed, so a few hot pixels do
  // not set the level. With 24,000,000 samples e is 1,200, and the scan stops once the scaled
  // count exceeds 600.
  for (std::size_t b = bins; b-- > 0;) {
    running += q * hist[b];
    if (running > e / 2) {
      v = b;
      break;
    }
  }
  if (v == bins) return fallback;
  // Two neighbouring windows are compared, one from a upwards and one of equal width just below a.
  // For v = 16383, w is 63, a is 16320 and the lower window starts at 16257. The min calls stop
  // the subtractions from wrapping near zero.
  const std::size_t w = std::max<std::size_t>(1, v / 256);
  const std::size_t a = v - std::min(w, v);
  const std::size_t w2 = std::min(w, a);
  std::uint64_t upper = 0, lower = 0;
  for (std::size_t b = a; b < bins; ++b) upper += hist[b];
  for (std::size_t b = a - w2; b < a; ++b) lower += hist[b];
  // The pile must hold at least four times the lower window plus four sampled values; a smooth
  // highlight roll-off fails this.
  if (upper < 4 * lower + 4 || q * upper < e || v <= (bins - 1) / 2) return fallback;
  return {kLevelEstimated, float(a)};
}

std::pair<CellLevels, std::uint8_t> masked_area_levels(Samples16 samples, std::size_t width,
                                                       std::size_t x0, std::size_t x1,
                                                       std::size_t y0, std::size_t y1,
                                                       std::size_t column_origin,
                                                       std::size_t row_origin) {
  const std::size_t row_length = width == 0 ? 1 : width;
  // Counts complete rows only, so a short final row is never indexed.
  const std::size_t rows = std::min(y1, samples.size() / row_length);
  const std::size_t cols = std::min(x1, width);
  double sum[4] = {};
  std::uint64_t count[4] = {};
  for (std::size_t y = y0; y < rows; ++y) {
    // The XOR shifts the parity so that cell 0 falls on the given origin: with row_origin 1, row 1
    // belongs to cell row 0.
    const std::size_t cell_row = ((y ^ row_origin) & 1) * 2;
    for (std::size_t x = x0; x < cols; ++x) {
      const std::size_t cell = cell_row + ((x ^ column_origin) & 1);
      sum[cell] += samples[y * row_length + x];
      ++count[cell];
    }
  }
  for (auto c : count)
    if (c == 0) return {CellLevels::zero(), kLevelFallback};
  CellLevels levels;
  levels.repeat_width = 2;
  levels.repeat_height = 2;
  for (int c = 0; c < 4; ++c) levels.values.push_back(float(sum[c] / double(count[c])));
  return {levels, kLevelMeasuredMasked};
}

// Takes a low quantile for each cell, so a few stray dark samples in a large image do not decide
// the level. A width of 0 is treated as 1, which leaves the odd columns empty and yields zero
// levels.
CellLevels dark_cell_levels(Samples16 samples, std::size_t width) {
  constexpr std::size_t kBins = 4096;
  const std::size_t row_length = width == 0 ? 1 : width;
  std::vector<std::uint32_t> hist(4 * kBins);
  std::uint64_t count[4] = {};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::size_t cell = (i % row_length & 1) + 2 * ((i / row_length) & 1);
    ++hist[cell * kBins + std::min<std::size_t>(samples[i], kBins - 1)];
    ++count[cell];
  }
  for (auto c : count)
    if (c == 0) return CellLevels::zero();
  CellLevels levels;
  levels.repeat_width = 2;
  levels.repeat_height = 2;
  for (std::size_t cell = 0; cell < 4; ++cell) {
    const std::uint64_t need = (count[cell] + 9'999) / 10'000;
    std::uint64_t cumulative = 0;
    std::size_t level = 0;
    for (std::size_t b = 0; b < kBins; ++b) {
      cumulative += hist[cell * kBins + b];
      if (cumulative >= need) {
        level = b;
        break;
      }
    }
    levels.values.push_back(float(level));
  }
  return levels;
}

std::vector<std::uint16_t> sample_rows(Samples16 samples, std::size_t width, std::size_t x,
                                       std::size_t y, std::size_t w, std::size_t h) {
  std::vector<std::uint16_t> out;
  std::size_t end_row = 0;
  if (__builtin_add_overflow(y, h, &end_row)) return out;
  // The step is forced odd so that successive rows alternate in parity and both CFA row phases are
  // sampled: h = 1024 gives 2 | 1 = 3.
  const std::size_t step = (h / 512) | 1;
  for (std::size_t row = y; row < end_row; row += step) {
    std::size_t start = 0, end = 0;
    // A row whose range overflows or ends past the samples is dropped whole, so the result may
    // hold fewer rows than asked for.
    if (__builtin_mul_overflow(row, width, &start) || __builtin_add_overflow(start, x, &start) ||
        __builtin_add_overflow(start, w, &end) || end > samples.size())
      continue;
    out.insert(out.end(), samples.begin() + std::ptrdiff_t(start),
               samples.begin() + std::ptrdiff_t(end));
    if (end_row - row <= step) break;
  }
  return out;
}

// Counts visited samples that are not multiples of 16: 0x1234 counts, 0x1230 does not. A k of 0
// visits every sample, since a zero step would never end.
std::size_t count_low_nibble(Samples16 samples, std::size_t k) {
  const std::size_t step = k == 0 ? 1 : k;
  std::size_t count = 0;
  for (std::size_t i = 0; i < samples.size(); i += step) count += (samples[i] & 0xF) != 0;
  return count;
}

// Least-squares fit over 65 evenly spaced radii from 0 to 1. Having only odd powers, the
// polynomial is always 0 at radius 0.
std::optional<OddPolynomial> tabulate_curve(base::FunctionRef<double(double)> f, double tolerance,
                                            double radius_limit) {
  double r[65], y[65];
  for (int i = 0; i <= 64; ++i) {
    r[i] = i == 64 ? 1.0 : i / 64.0;
    y[i] = f(r[i]);
    if (!std::isfinite(y[i])) return std::nullopt;
  }
  // Normal equations of p(r) = sum_j k_j r^(2j+1).
  double a[4][5] = {};
  for (int i = 0; i <= 64; ++i) {
    double pw[4];
    for (int j = 0; j < 4; ++j) pw[j] = std::pow(r[i], 2 * j + 1);
    for (int j = 0; j < 4; ++j) {
      for (int k = 0; k < 4; ++k) a[j][k] += pw[j] * pw[k];
      a[j][4] += y[i] * pw[j];
    }
  }
  // Gaussian elimination with row pivoting; a pivot that is NaN or practically zero ends the fit
  // before it is divided by.
  for (int col = 0; col < 4; ++col) {
    int pivot = col;
    for (int row = col; row < 4; ++row)
      if (std::fabs(a[row][col]) >= std::fabs(a[pivot][col])) pivot = row;
    if (std::isnan(a[pivot][col]) || std::fabs(a[pivot][col]) <= 1e-300) return std::nullopt;
    if (pivot != col)
      for (int k = 0; k < 5; ++k) std::swap(a[col][k], a[pivot][k]);
    for (int row = col + 1; row < 4; ++row) {
      const double factor = a[row][col] / a[col][col];
      for (int k = col; k < 5; ++k) a[row][k] -= factor * a[col][k];
    }
  }
  OddPolynomial k{};
  for (int row = 3; row >= 0; --row) {
    double v = a[row][4];
    for (int c = row + 1; c < 4; ++c) v -= a[row][c] * k[std::size_t(c)];
    k[std::size_t(row)] = v / a[row][row];
  }
  for (double c : k)
    if (!std::isfinite(c)) return std::nullopt;
  // The limit is rounded up to a node, so 0.7 becomes 45/64. Nodes beyond it still shape the fit
  // but are not held to the tolerance.
  const double limit = std::min(std::ceil(64.0 * radius_limit), 64.0) / 64.0;
  double worst = 0.0;
  for (int i = 0; i <= 64; ++i) {
    if (r[i] > limit) continue;
    const double r2 = r[i] * r[i];
    const double p = r[i] * (k[0] + r2 * (k[1] + r2 * (k[2] + r2 * k[3])));
    const double err = std::fabs(p - y[i]);
    if (!std::isnan(err)) worst = std::max(worst, err);
  }
  if (worst > tolerance) return std::nullopt;
  return k;
}

std::optional<OddPolynomial> tabulate_polynomial(double k1, double k2, double k3, double scale,
                                                 double target) {
  if (!(target > 0.0) || !std::isfinite(target)) return std::nullopt;
  auto distort = [&](double t) {
    const double u = t / scale, u2 = u * u;
    return t * (1.0 + k1 * u2 + k2 * u2 * u2 + k3 * u2 * u2 * u2);
  };
  double previous = 0.0, reach = 0.0;
  bool reached = false;
  // Walks outwards to three times target for the first radius that distorts to at least target.
  // Each step must increase, because the bisection below relies on a rising curve. With all
  // coefficients 0 and target 1, it stops at i = 1366, just above 1.
  for (int i = 1; i <= 4096; ++i) {
    const double g = 3.0 * target * i / 4096.0;
    const double d = distort(g);
    if (std::isnan(d) || !(d > previous)) return std::nullopt;
    if (d >= target) {
      reach = g;
      reached = true;
      break;
    }
    previous = d;
  }
  if (!reached) return std::nullopt;
  // Finds the undistorted radius for a fraction r of target by 60 halvings of 0..reach. The result
  // is in the units of target, not normalised, and so is the 0.001 tolerance of the fit.
  auto inverse = [&](double r) {
    const double want = r * target;
    double lo = 0.0, hi = reach;
    for (int i = 0; i < 60; ++i) {
      const double mid = (lo + hi) / 2.0;
      if (distort(mid) < want) lo = mid;
      else hi = mid;
    }
    return (lo + hi) / 2.0;
  };
  return tabulate_curve(inverse, 0.001, 1.0);
}

}  // namespace tovira_raw::shared
