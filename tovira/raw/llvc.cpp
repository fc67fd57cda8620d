// tovira/raw/llvc.cpp -- LLVC inverse lifting kernels (see llvc.h).
#include "tovira/raw/llvc.h"

#include <algorithm>
#include <limits>

#include "base/parallel.h"

namespace tovira_raw::llvc {

namespace {

// Undoes the integer lifting in two steps: update takes from each low sample the rounded quarter
// of its two high neighbours, then predict adds to each high sample the floor mean of its two
// updated neighbours. Predict reads updated samples on both sides, so the update has to be
// complete first. Vertically the steps are separate calls that share the plane e; along a row
// horizontal_inverse does both. Work is spread over output rows, each written by one task.
std::int32_t sat(std::int64_t x) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(x, std::numeric_limits<std::int32_t>::min(),
                                                           std::numeric_limits<std::int32_t>::max()));
}

// x - floor((a + b + 2) / 4), saturated.
std::int32_t update(std::int32_t x, std::int32_t a, std::int32_t b) {
  return sat(std::int64_t{x} - ((std::int64_t{a} + b + 2) >> 2));
}

// h + floor((a + b) / 2), saturated; the mean is formed without widening.
std::int32_t predict(std::int32_t h, std::int32_t a, std::int32_t b) {
  // Shared bits plus half the differing bits give the mean; the arithmetic shift rounds down, so 7
  // and 4 give 4 + 1 = 5, and -3 and 0 give -2.
  const std::int32_t mean = (a & b) + ((a ^ b) >> 1);
  return sat(std::int64_t{h} + mean);
}

// Indexes off either end land on the border sample. n must be at least 1, so callers test for an
// empty band first.
std::size_t clamp_index(std::int64_t k, std::size_t n) {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(k, 0, static_cast<std::int64_t>(n) - 1));
}

}  // namespace

void vertical_update(Plane& e_out, const Plane& low, const Plane& high, unsigned phase,
                     std::span<const std::int32_t> zero_row) {
  const std::size_t nl = low.height, nh = high.height;
  base::parallel::for_each(std::min(nl, e_out.height), [&](std::size_t k) {
    // Low row k lies at output row 2k + phase, so its high neighbours are k - 1 and k for phase 0,
    // k and k + 1 for phase 1.
    const auto a = nh == 0 ? zero_row : high.row(clamp_index(std::int64_t(k) + phase - 1, nh));
    const auto b = nh == 0 ? zero_row : high.row(clamp_index(std::int64_t(k) + phase, nh));
    const auto l = low.row(k);
    const auto e = e_out.row(k);
    const std::size_t n = std::min({l.size(), a.size(), b.size(), e.size()});
    for (std::size_t c = 0; c < n; ++c) e[c] = update(l[c], a[c], b[c]);
  });
}

void vertical_predict(Plane& out, const Plane& e, const Plane& high, unsigned phase,
                      std::span<const std::int32_t> zero_row) {
  const std::size_t nl = e.height, nh = high.height;
  base::parallel::for_each(std::min(out.height, nl + nh), [&](std::size_t r) {
    const auto o = out.row(r);
    if (r % 2 == phase) {
      const std::size_t k = (r - phase) / 2;
      if (k >= nl) return;
      const auto src = e.row(k);
      std::copy_n(src.begin(), std::min(src.size(), o.size()), o.begin());
      return;
    }
    const std::size_t j = (r - (1 - phase)) / 2;
    if (j >= nh) return;
    const auto h = high.row(j);
    // High row j lies at 2j + 1 - phase, between e rows j and j + 1 for phase 0, j - 1 and j for
    // phase 1.
    const auto e1 = nl == 0 ? zero_row : e.row(clamp_index(std::int64_t(j) - phase, nl));
    const auto e2 = nl == 0 ? zero_row : e.row(clamp_index(std::int64_t(j) - phase + 1, nl));
    const std::size_t n = std::min({o.size(), h.size(), e1.size(), e2.size()});
    for (std::size_t c = 0; c < n; ++c) o[c] = predict(h[c], e1[c], e2[c]);
  });
}

void horizontal_inverse(std::span<std::int32_t> out, std::span<const std::int32_t> low,
                        std::span<const std::int32_t> high, unsigned phase) {
  const std::size_t nl = low.size(), nh = high.size();
  // One scratch row per thread, reused from row to row.
  thread_local std::vector<std::int32_t> e;
  e.assign(low.begin(), low.end());
  // With no high samples e stays equal to low, as an update with zeros would leave it: (0 + 0 + 2)
  // >> 2 is 0.
  if (nh != 0) {
    for (std::size_t k = 0; k < nl; ++k) {
      const std::size_t m = k + phase;
      // m is unsigned, so m - 1 would wrap at 0.
      const std::size_t a = m == 0 ? 0 : std::min(m - 1, nh - 1), b = std::min(m, nh - 1);
      e[k] = update(low[k], high[a], high[b]);
    }
  }
  for (std::size_t k = 0; k < nl && 2 * k + phase < out.size(); ++k) out[2 * k + phase] = e[k];
  for (std::size_t j = 0; j < nh && 2 * j + 1 - phase < out.size(); ++j) {
    out[2 * j + 1 - phase] =
        nl == 0 ? high[j]
                : predict(high[j], e[clamp_index(std::int64_t(j) - phase, nl)], e[clamp_index(std::int64_t(j) - phase + 1, nl)]);
  }
}

void horizontal_rows(Plane& out, const Plane& low, const Plane& high, unsigned phase) {
  const std::size_t rows = std::min({out.height, low.height, high.height});
  base::parallel::for_each(rows, [&](std::size_t r) { horizontal_inverse(out.row(r), low.row(r), high.row(r), phase); });
}

}  // namespace tovira_raw::llvc
