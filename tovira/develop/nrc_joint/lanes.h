// The per-pixel arithmetic of the joint filter's row kernels, written once so that every kernel
// built from it (each in its instruction-set clones) does the same operations in the same order.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/exp_lanes.h"
#include "tovira/develop/nrc_joint/nrc_joint.h"

namespace tovira_develop::nrc_joint::lanes {

// JointNoise::var with the brightness cap `top` (ymax, or +infinity where ymax is NaN, so that
// it caps nothing). The same for every brightness but NaN, where the distance is NaN whatever
// the variance.
struct VarTerms {
  float alpha[3], beta[3], top[3];
  float tol3;
};

inline VarTerms var_terms(const JointNoise& m) {
  VarTerms k{};
  for (std::size_t c = 0; c < 3; ++c) {
    k.alpha[c] = m.alpha[c];
    k.beta[c] = m.beta[c];
    k.top[c] = std::isnan(m.ymax[c]) ? std::numeric_limits<float>::infinity() : m.ymax[c];
  }
  k.tol3 = 3.0f * m.tolerance;
  return k;
}

[[gnu::always_inline]] inline float var_of(const VarTerms& k, std::size_t c, float y) {
  float t = k.top[c] < y ? k.top[c] : y;
  t = t < 0.0f ? 0.0f : t;
  const float v = k.alpha[c] * t + k.beta[c];
  return v > 1e-14f ? v : 1e-14f;
}

// distance() of the pixels (ay, au, av) and (by, bu, bv), the same operations in the same order.
[[gnu::always_inline]] inline float distance_of(const VarTerms& k, float ay, float au, float av,
                                                float by, float bu, float bv) {
  const float y = 0.5f * (ay + by);
  const float allow = 0.025f * (y < 0.0f ? 0.0f : y);
  const float allowance = allow * allow;
  const float d0 = ay - by, d1 = au - bu, d2 = av - bv;
  const float v0 = var_of(k, 0, y), v1 = var_of(k, 1, y), v2 = var_of(k, 2, y);
  const float e0 = d0 * d0 - v0, e1 = d1 * d1 - v1, e2 = d2 * d2 - v2;
  float sum = 0.0f;
  sum = sum + (e0 < 0.0f ? 0.0f : e0) / (k.tol3 * v0 + allowance);
  sum = sum + (e1 < 0.0f ? 0.0f : e1) / (k.tol3 * v1 + allowance);
  sum = sum + (e2 < 0.0f ? 0.0f : e2) / (k.tol3 * v2 + allowance);
  return sum;
}

// exp(-d) as std::exp gives it, in double lanes: k the integer nearest 64 (-d) / ln 2 and
// r = -d - k ln 2 / 64 (ln 2 in two parts, the first exact in products with k), then 2^(k / 64) e^r
// as base/exp_lanes.h gives it, `table` being its sixty_fourths(). Above 104 the result is +0, as
// std::exp gives it for every float there (its results reach 0 at 103.97). Doubtful results, NaNs,
// d from 87 to 104 (results below the normal floats) and d below 0 come out NaN, and the caller
// takes std::exp for them. (Every float d from 0 to 90 was checked against std::exp in every
// instruction-set clone of the kernels built on it: the same bits, 0.23 % handed over.)
[[gnu::always_inline]] inline float exp_neg_of(float d, const double* __restrict table) {
  constexpr double kLog2e64 = 1.4426950408889634 * 64.0;
  constexpr double kLn2Hi64 = 6.93147180369123816490e-01 / 64.0;
  constexpr double kLn2Lo64 = 1.90821492927058770002e-10 / 64.0;
  using base::exp_lanes::kShift;
  const double x = -static_cast<double>(d);
  const double shifted = x * kLog2e64 + kShift;
  const double k = shifted - kShift;
  const double r = (x - k * kLn2Hi64) - k * kLn2Lo64;
  const float f = static_cast<float>(base::exp_lanes::scaled(shifted, k, r, table));
  const float below = x < -104.0 ? 0.0f : std::numeric_limits<float>::quiet_NaN();
  const float in_range = x >= -87.0 ? f : below;
  return x <= 0.0 ? in_range : std::numeric_limits<float>::quiet_NaN();
}

// A row of w pixels of an interleaved three-sample image into three rows (the Y, U, V rows of
// the speck search on an interleaved image): in the processor's vector registers, where the
// baseline build takes a value at a time.
void split_row(const float* __restrict src, std::size_t w, float* __restrict a,
               float* __restrict b, float* __restrict c);

inline constexpr std::size_t kNanBlock = 16;

// The first block of kNanBlock pixels from pixel `from` on (n pixels, three values each) that
// holds a NaN; n where none does. In the processor's vector registers: the look goes over every
// pixel of a run, and almost never finds one.
std::size_t nan_block(const float* values, std::size_t n, std::size_t from);

// Calls redo(x) for each of the n pixels (three values each) at `values` that holds a NaN. Which
// of two NaN operands a vectorised sum carries depends on the order the compiler gave its
// operands, so the kernels take such pixels again one at a time; the NaNs are looked for a block
// of pixels at a time (few blocks hold one).
template <class Redo>
void redo_nan_pixels(const float* values, std::size_t n, Redo&& redo) {
  for (std::size_t from = nan_block(values, n, 0); from < n;
       from = nan_block(values, n, from + kNanBlock)) {
    const std::size_t to = from + kNanBlock < n ? from + kNanBlock : n;
    for (std::size_t x = from; x < to; ++x) {
      const float* o = values + 3 * x;
      if (o[0] != o[0] || o[1] != o[1] || o[2] != o[2]) redo(x);
    }
  }
}

}  // namespace tovira_develop::nrc_joint::lanes
