// log2 of floats in vector lanes with the C library's log2f bits, for the row kernels that take
// the log of every pixel: glibc's log2f (the same since 2.28; the variant it takes on a processor
// with FMA and AVX2 fuses its products as below, and the plain one gives the same bits for every
// float), with its constants and its operations in its order. x = 2^k z with z from 0x1.66p-1 to
// twice that, in one of 16 intervals by its leading fraction bits, each with a c near its middle
// held as 1/c and log2 c; r = z / c - 1 and log2 x = k + log2 c + a polynomial of r to r^4 in
// double precision, rounded to float once.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <immintrin.h>

namespace base::log2_lanes {

// Whether eight() runs here and gives the library's bits: the processor has AVX2 and FMA, and the
// lanes agree with the library on floats it does not round to nearest (where a correctly rounded
// or otherwise changed log2f would part from it) and on a sweep of the positive floats. Checked
// once.
bool usable();

// log2(x) as std::log2 gives it for float x; NaN where the caller is to take std::log2 itself:
// every x that is not a positive normal float, and every x where usable() is false. `out` may be
// `x`.
void log2_run(const float* x, std::size_t n, float* out);

// log2(max(L, 1e-7) / 0.18) for the luminance L = (0.2627 r + 0.678 g) + 0.0593 b of n
// interleaved RGB pixels, 1e-7 for a NaN L: the log exposure against middle grey, each value
// std::log2's bits (the library's own call for what the lanes leave to it).
void log_luminance_run(const float* rgb, std::size_t n, float* out);

inline constexpr double kInvC[16] = {
    0x1.661ec79f8f3bep+0, 0x1.571ed4aaf883dp+0, 0x1.49539f0f010b0p+0, 0x1.3c995b0b80385p+0,
    0x1.30d190c8864a5p+0, 0x1.25e227b0b8ea0p+0, 0x1.1bb4a4a1a343fp+0, 0x1.12358f08ae5bap+0,
    0x1.0953f419900a7p+0, 0x1.0000000000000p+0, 0x1.e608cfd9a47acp-1, 0x1.ca4b31f026aa0p-1,
    0x1.b2036576afce6p-1, 0x1.9c2d163a1aa2dp-1, 0x1.886e6037841edp-1, 0x1.767dcf5534862p-1};
inline constexpr double kLogC[16] = {
    -0x1.efec65b963019p-2, -0x1.b0b6832d4fca4p-2, -0x1.7418b0a1fb77bp-2, -0x1.39de91a6dcf7bp-2,
    -0x1.01d9bf3f2b631p-2, -0x1.97c1d1b3b7af0p-3, -0x1.2f9e393af3c9fp-3, -0x1.960cbbf788d5cp-4,
    -0x1.a6f9db6475fcep-5, 0.0,                   0x1.338ca9f24f53dp-4,  0x1.476a9543891bap-3,
    0x1.e840b4ac4e4d2p-3,  0x1.40645f0c6651cp-2,  0x1.88e9c2c1b9ff8p-2,  0x1.ce0a44eb17bccp-2};
inline constexpr double kP0 = -0x1.712b6f70a7e4dp-2;
inline constexpr double kP1 = 0x1.ecabf496832e0p-2;
inline constexpr double kP2 = -0x1.715479ffae3dep-1;
inline constexpr double kP3 = 0x1.715475f35c8b8p+0;

// A table of 16 doubles as the high and the low 32 bits of each, for the look-ups below.
struct Halves {
  alignas(32) std::uint32_t hi[16];
  alignas(32) std::uint32_t lo[16];
};

constexpr Halves halves(const double (&table)[16]) {
  Halves h{};
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(table[i]);
    h.hi[i] = static_cast<std::uint32_t>(bits >> 32);
    h.lo[i] = static_cast<std::uint32_t>(bits);
  }
  return h;
}

inline constexpr Halves kInvCHalves = halves(kInvC);
inline constexpr Halves kLogCHalves = halves(kLogC);

// words[j] for eight j from 0 to 15 (`upper` has the sign bit set where j >= 8): two in-register
// permutes and a blend, where a gather is slower.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256 look_up(const std::uint32_t* words,
                                                                      __m256i j, __m256 upper) {
  const __m256 low =
      _mm256_permutevar8x32_ps(_mm256_load_ps(reinterpret_cast<const float*>(words)), j);
  const __m256 high =
      _mm256_permutevar8x32_ps(_mm256_load_ps(reinterpret_cast<const float*>(words) + 8), j);
  return _mm256_blendv_ps(low, high, upper);
}

// table[j] for eight j as two vectors of four doubles, lanes 0-3 and 4-7.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void look_up(const Halves& table, __m256i j,
                                                                    __m256 upper, __m256d& first,
                                                                    __m256d& second) {
  const __m256i hi = _mm256_castps_si256(look_up(table.hi, j, upper));
  const __m256i lo = _mm256_castps_si256(look_up(table.lo, j, upper));
  // Lanes 0, 1 | 4, 5 and 2, 3 | 6, 7.
  const __m256i a = _mm256_unpacklo_epi32(lo, hi);
  const __m256i b = _mm256_unpackhi_epi32(lo, hi);
  first = _mm256_castsi256_pd(_mm256_permute2x128_si256(a, b, 0x20));
  second = _mm256_castsi256_pd(_mm256_permute2x128_si256(a, b, 0x31));
}

// The polynomial's part in four lanes: z and k of each, 1/c and log2 c of its interval.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m128 quarter(__m128 z32, __m128i k32,
                                                                      __m256d invc, __m256d logc) {
  const __m256d z = _mm256_cvtps_pd(z32);
  const __m256d y0 = _mm256_add_pd(_mm256_cvtepi32_pd(k32), logc);
  const __m256d r = _mm256_fmadd_pd(z, invc, _mm256_set1_pd(-1.0));
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d p = _mm256_fmadd_pd(r, _mm256_set1_pd(kP3), y0);
  __m256d y = _mm256_fmadd_pd(r, _mm256_set1_pd(kP1), _mm256_set1_pd(kP2));
  y = _mm256_fmadd_pd(r2, _mm256_set1_pd(kP0), y);
  return _mm256_cvtpd_ps(_mm256_fmadd_pd(r2, y, p));
}

// Eight lanes of log2, NaN where x is not a positive normal float. Only where usable().
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256 eight(__m256 x) {
  const __m256i ix = _mm256_castps_si256(x);
  const __m256i tmp = _mm256_sub_epi32(ix, _mm256_set1_epi32(0x3f330000));
  // The interval j is tmp's bits 19-22: the permutes read the low three, and bit 22 shifted to
  // the sign picks the table's upper half.
  const __m256i j = _mm256_srli_epi32(tmp, 19);
  const __m256 upper = _mm256_castsi256_ps(_mm256_slli_epi32(tmp, 9));
  const __m256i top = _mm256_and_si256(tmp, _mm256_set1_epi32(static_cast<int>(0xff800000u)));
  const __m256 z = _mm256_castsi256_ps(_mm256_sub_epi32(ix, top));
  const __m256i k = _mm256_srai_epi32(tmp, 23);
  __m256d invc0, invc1, logc0, logc1;
  look_up(kInvCHalves, j, upper, invc0, invc1);
  look_up(kLogCHalves, j, upper, logc0, logc1);
  const __m128 lo = quarter(_mm256_castps256_ps128(z), _mm256_castsi256_si128(k), invc0, logc0);
  const __m128 hi =
      quarter(_mm256_extractf128_ps(z, 1), _mm256_extracti128_si256(k, 1), invc1, logc1);
  const __m256 v = _mm256_set_m128(hi, lo);
  // Positive normal floats only: NaN fails both comparisons.
  const __m256 normal = _mm256_and_ps(
      _mm256_cmp_ps(x, _mm256_set1_ps(std::numeric_limits<float>::min()), _CMP_GE_OQ),
      _mm256_cmp_ps(x, _mm256_set1_ps(std::numeric_limits<float>::max()), _CMP_LE_OQ));
  return _mm256_blendv_ps(_mm256_set1_ps(std::numeric_limits<float>::quiet_NaN()), v, normal);
}

}  // namespace base::log2_lanes
