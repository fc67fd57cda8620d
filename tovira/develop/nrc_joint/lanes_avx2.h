// lanes.h's distance and exp(-d), eight pixels at a time in AVX2 registers, for processors with
// AVX2 but not AVX-512. The compiler's own AVX2 form of the links' kernel spills its constants,
// fetches the exponential's table entries through the integer registers and waits on its long
// chain of dependent steps, which bound it there rather than its divisions. The distance is
// lanes.h's operations in their order, so each lane gives that pixel's bits; the exponential is
// one of its own that hands the same doubtful results to std::exp.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <limits>

#include "base/exp_lanes.h"
#include "tovira/develop/nrc_joint/lanes.h"

namespace tovira_develop::nrc_joint::lanes_avx2 {

// The kernels built on these take AVX2 and FMA; the fused steps serve the exponential alone,
// whose decision does not rest on its operations (the build does not fuse the distance's own
// products and sums).
#define NRC_AVX2_INLINE [[gnu::target("avx2,fma"), gnu::always_inline]] inline

// VarTerms in registers.
struct Terms {
  __m256 alpha[3], beta[3], top[3];
  __m256 tol3;
};

NRC_AVX2_INLINE Terms terms_of(const lanes::VarTerms& k) {
  Terms t;
  for (int c = 0; c < 3; ++c) {
    t.alpha[c] = _mm256_set1_ps(k.alpha[c]);
    t.beta[c] = _mm256_set1_ps(k.beta[c]);
    t.top[c] = _mm256_set1_ps(k.top[c]);
  }
  t.tol3 = _mm256_set1_ps(k.tol3);
  return t;
}

// The selects of lanes.h as the instructions that give the same operand on every input, NaNs and
// zeros' signs included: min_ps(a, b) is a < b ? a : b and max_ps(a, b) is a > b ? a : b.
NRC_AVX2_INLINE __m256 var_of(const Terms& k, int c, __m256 y) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 t = _mm256_max_ps(zero, _mm256_min_ps(k.top[c], y));
  const __m256 v = _mm256_add_ps(_mm256_mul_ps(k.alpha[c], t), k.beta[c]);
  return _mm256_max_ps(v, _mm256_set1_ps(1e-14f));
}

// lanes::distance_of of eight pairs.
NRC_AVX2_INLINE __m256 distance_of(const Terms& k, __m256 ay, __m256 au, __m256 av, __m256 by,
                                   __m256 bu, __m256 bv) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 y = _mm256_mul_ps(_mm256_set1_ps(0.5f), _mm256_add_ps(ay, by));
  const __m256 allow = _mm256_mul_ps(_mm256_set1_ps(0.025f), _mm256_max_ps(zero, y));
  const __m256 allowance = _mm256_mul_ps(allow, allow);
  const __m256 a[3] = {ay, au, av}, b[3] = {by, bu, bv};
  __m256 sum = zero;
  for (int c = 0; c < 3; ++c) {
    const __m256 v = var_of(k, c, y);
    const __m256 d = _mm256_sub_ps(a[c], b[c]);
    const __m256 e = _mm256_sub_ps(_mm256_mul_ps(d, d), v);
    const __m256 q = _mm256_add_ps(_mm256_mul_ps(k.tol3, v), allowance);
    sum = _mm256_add_ps(sum, _mm256_div_ps(_mm256_max_ps(zero, e), q));
  }
  return sum;
}

// a + b r, two terms of a series.
NRC_AVX2_INLINE __m256d terms(__m256d r, double a, double b) {
  return _mm256_fmadd_pd(r, _mm256_set1_pd(b), _mm256_set1_pd(a));
}

// exp(-d) of four distances widened to double, or NaN where its float could differ from
// std::exp's. Not lanes.h's operations, but the same decision on a result as near the exact one:
// k the integer nearest -d / ln 2 and r = -d - k ln 2 (|r| <= ln 2 / 2, each a fused step: an
// error of 2^-47 in r at most, from ln 2's rounding, d being at most 104 where the result counts),
// e^r its Taylor series to r^9 (relative error below 2^-37), 2^k added to the exponent's bits.
// With the rounding of the steps, that is within 2^17 units of the double of the exact value;
// the float is the nearest one unless the double lies within 2^21 units of a point halfway between
// two floats, which base/exp_lanes.h hands back for the library's (whose error is below 0.502
// units of the float, 2^20 units of the double) as before. Every float d was checked against
// std::exp once: wherever the lanes give a number, it is std::exp's.
NRC_AVX2_INLINE __m256d exp_neg4(__m256d d) {
  using base::exp_lanes::kShift;
  const __m256d shift = _mm256_set1_pd(kShift);
  const __m256d shifted = _mm256_fmadd_pd(d, _mm256_set1_pd(-1.4426950408889634), shift);
  const __m256d k = _mm256_sub_pd(shifted, shift);
  const __m256d r = _mm256_fnmsub_pd(k, _mm256_set1_pd(0.6931471805599453), d);
  // The series in pairs of terms, which makes its chain of dependent steps short.
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d r4 = _mm256_mul_pd(r2, r2);
  const __m256d t01 = terms(r, 1.0, 1.0), t23 = terms(r, 1.0 / 2, 1.0 / 6);
  const __m256d t45 = terms(r, 1.0 / 24, 1.0 / 120), t67 = terms(r, 1.0 / 720, 1.0 / 5040);
  const __m256d t89 = terms(r, 1.0 / 40320, 1.0 / 362880);
  const __m256d low4 = _mm256_fmadd_pd(t23, r2, t01);
  const __m256d high = _mm256_fmadd_pd(t89, r4, _mm256_fmadd_pd(t67, r2, t45));
  const __m256d p = _mm256_fmadd_pd(high, r4, low4);
  // k sits in shifted's low bits (k + 2^51 there), so shifted's bits moved up 52 are k's exponent
  // step modulo 2^64.
  const __m256i step = _mm256_slli_epi64(_mm256_castpd_si256(shifted), 52);
  const __m256d v = _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(p), step));
  // |low 29 bits - 2^28| >= 2^21, as (low - (2^28 - 2^21 + 1)) mod 2^29 > 2^22 - 2.
  const __m256i low = _mm256_and_si256(
      _mm256_sub_epi64(_mm256_castpd_si256(v), _mm256_set1_epi64x((1ll << 28) - (1ll << 21) + 1)),
      _mm256_set1_epi64x((1ll << 29) - 1));
  const __m256i keep = _mm256_cmpgt_epi64(low, _mm256_set1_epi64x((1ll << 22) - 2));
  return _mm256_blendv_pd(_mm256_set1_pd(std::numeric_limits<double>::quiet_NaN()), v,
                          _mm256_castsi256_pd(keep));
}

// lanes::exp_neg_of of eight distances: NaN where std::exp must decide.
NRC_AVX2_INLINE __m256 exp_neg_of(__m256 d) {
  const __m128 lo = _mm256_cvtpd_ps(exp_neg4(_mm256_cvtps_pd(_mm256_castps256_ps128(d))));
  const __m128 hi = _mm256_cvtpd_ps(exp_neg4(_mm256_cvtps_pd(_mm256_extractf128_ps(d, 1))));
  const __m256 f = _mm256_set_m128(hi, lo);
  // -d >= -87, -d < -104 and -d <= 0 of the plain form, on d itself (the widening is exact).
  const __m256 nan = _mm256_set1_ps(std::numeric_limits<float>::quiet_NaN());
  const __m256 below = _mm256_andnot_ps(_mm256_cmp_ps(d, _mm256_set1_ps(104.0f), _CMP_GT_OQ), nan);
  const __m256 in_range = _mm256_blendv_ps(below, f, _mm256_cmp_ps(d, _mm256_set1_ps(87.0f), _CMP_LE_OQ));
  return _mm256_blendv_ps(nan, in_range, _mm256_cmp_ps(d, _mm256_setzero_ps(), _CMP_GE_OQ));
}

#undef NRC_AVX2_INLINE

}  // namespace tovira_develop::nrc_joint::lanes_avx2
