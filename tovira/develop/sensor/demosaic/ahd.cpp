#include "tovira/develop/sensor/demosaic/ahd.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "base/cpu.h"
#include "base/cube_root.h"
#include "base/fminmax.h"
#include "base/memory.h"
#include "base/parallel.h"
#include "tovira/develop/sensor/cell_colours.h"
#include "tovira/develop/sensor/demosaic/demosaic.h"

// The row kernels' 512-bit versions. g++ takes the vector width as a target option; clang takes it
// only from its command line (and warns the whole attribute away), so there the versions get the
// instruction set alone: the same results, in the vector width clang prefers.
#if defined(__clang__)
#define AHD_WIDE_TARGET gnu::target("arch=x86-64-v4")
#else
#define AHD_WIDE_TARGET gnu::target("arch=x86-64-v4", "prefer-vector-width=512")
#endif

namespace tovira_develop::sensor::demosaic::ahd {
namespace {

using sandrel_raster::Rgb32f;

// The working planes of one tile, reused by the thread that computes it. Every position a step
// reads was written by an earlier step of the same tile, so the planes need no clearing.
struct TileBuffers {
  std::vector<float> raw, green_h, green_v, rgb_h, rgb_v, lab_h, lab_v;
  std::vector<std::uint8_t> colour, hom_h, hom_v;
  // Each position's three bytes across of hom_h less those of hom_v.
  std::vector<std::int16_t> across;

  void resize(std::size_t n) {
    for (auto* v : {&raw, &green_h, &green_v}) v->resize(n);
    for (auto* v : {&rgb_h, &rgb_v}) v->resize(3 * n);
    // L, a and b: three planes of n, one after another.
    for (auto* v : {&lab_h, &lab_v}) v->resize(3 * n);
    for (auto* v : {&colour, &hom_h, &hom_v}) v->resize(n);
    across.resize(n);
  }
};

float lab_f(float t) { return t > 0.008856f ? base::cube_root(t) : 7.787f * t + 0.13793103f; }

using base::bit_select;
using base::fmax_select;
using base::fmin_select;

// lab_f of x with base::cube_root's arithmetic for every x, a factor picked in place of its
// table; `beyond` is set where base::cube_root would call the library.
// The root's factor 2^(q/3) for the exponent's remainder q = -2 .. 2, at q + 2.
constexpr double kFactor[5] = {1.0 / 1.5874010519681994748, 1.0 / 1.2599210498948731648, 1.0,
                               1.2599210498948731648, 1.5874010519681994748};

[[gnu::always_inline]] inline float lab_value(float x, int& beyond) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  const int e = static_cast<int>(bits >> 23) - 126;
  const float m = std::bit_cast<float>((bits & 0x007FFFFFu) | 0x3F000000u);
  const float u = static_cast<float>(0.492659620528969547 +
                                     (0.697570460207922770 - 0.191502161678719066 * m) * m);
  const float u3 = u * u * u;
  const int q = e % 3;
  double factor = bit_select(q == -2, kFactor[0], kFactor[1]);
  factor = bit_select(q == 0, kFactor[2], factor);
  factor = bit_select(q == 1, kFactor[3], factor);
  factor = bit_select(q == 2, kFactor[4], factor);
  const auto y = static_cast<float>(u * (u3 + 2.0 * m) / (2.0 * u3 + m) * factor);
  const float root = y * std::bit_cast<float>(static_cast<std::uint32_t>(e / 3 + 127) << 23);
  const bool cube = x > 0.008856f;
  beyond |= static_cast<int>(cube) & static_cast<int>(!(x < 1.8446744e19f));
  return bit_select(cube, root, 7.787f * x + 0.13793103f);
}

// Whether the processor runs the kernels' AVX-512 versions, which work in 512 bits where the
// compiler's own clones for it would still work in halves of 256.
bool wide_lanes() {
  return base::cpu::has_avx512();
}

// Whether the processor runs the kernels' hand-written AVX2 versions (where wide_lanes does not).
bool avx2_lanes() {
  return base::cpu::has_avx2();
}

// Vectors of eight floats, ints, doubles and 64-bit ints.
using LabF8 = float __attribute__((vector_size(32)));
using LabI8 = std::int32_t __attribute__((vector_size(32)));
using LabU8 = std::uint32_t __attribute__((vector_size(32)));
using LabD8 = double __attribute__((vector_size(64)));
using LabL8 = std::int64_t __attribute__((vector_size(64)));

// Eight values a step: every lane the same steps as lab_value, the ?: as lane selects.
[[gnu::always_inline]] inline bool lab_values_body(float* __restrict v, std::size_t n) {
  int beyond = 0;
  std::size_t i = 0;
  LabI8 beyond8 = LabI8{};
  for (; i + 8 <= n; i += 8) {
    LabF8 x;
    std::memcpy(&x, v + i, sizeof x);
    const LabU8 bits = __builtin_bit_cast(LabU8, x);
    const LabI8 e = __builtin_bit_cast(LabI8, bits >> 23) - 126;
    const LabF8 m = __builtin_bit_cast(LabF8, (bits & 0x007FFFFFu) | 0x3F000000u);
    // In double, as lab_value: the float m widened in every step. Eight doubles are one
    // register with AVX-512 and two without.
    const LabD8 dm = __builtin_convertvector(m, LabD8);
    const LabF8 u = __builtin_convertvector(
        0.492659620528969547 + (0.697570460207922770 - 0.191502161678719066 * dm) * dm, LabF8);
    const LabF8 u3 = u * u * u;
    // e / 3 as the truncated product of e and the float just above 1/3: for every |e| below
    // 2^20 the product lies in the same unit interval as e / 3, short of its far end.
    const LabI8 third =
        __builtin_convertvector(__builtin_convertvector(e, LabF8) * 0.33333334f, LabI8);
    const LabI8 q = e - third * 3;
    const LabD8 du = __builtin_convertvector(u, LabD8);
    const LabD8 du3 = __builtin_convertvector(u3, LabD8);
    const LabL8 dq = __builtin_convertvector(q, LabL8);
    LabD8 factor =
        dq == -2 ? LabD8{} + 1.0 / 1.5874010519681994748 : LabD8{} + 1.0 / 1.2599210498948731648;
    factor = dq == 0 ? LabD8{} + 1.0 : factor;
    factor = dq == 1 ? LabD8{} + 1.2599210498948731648 : factor;
    factor = dq == 2 ? LabD8{} + 1.5874010519681994748 : factor;
    const LabF8 y =
        __builtin_convertvector(du * (du3 + 2.0 * dm) / (2.0 * du3 + dm) * factor, LabF8);
    const LabF8 scale = __builtin_bit_cast(LabF8, __builtin_bit_cast(LabU8, third + 127) << 23);
    const LabF8 root = y * scale;
    const LabI8 cube = x > 0.008856f;
    beyond8 |= cube & ~(x < 1.8446744e19f);
    const LabF8 line = 7.787f * x + 0.13793103f;
    const LabF8 out = cube ? root : line;
    std::memcpy(v + i, &out, sizeof out);
  }
  for (int k = 0; k < 8; ++k) beyond |= beyond8[k] != 0;
  for (; i < n; ++i) v[i] = lab_value(v[i], beyond);
  return beyond != 0;
}

[[gnu::target_clones("avx2", "default")]] bool lab_values_lanes(float* __restrict v,
                                                                std::size_t n) {
  return lab_values_body(v, n);
}

// The eight doubles in one register, converted there and back at once.
[[AHD_WIDE_TARGET]] bool lab_values_avx512(
    float* __restrict v, std::size_t n) {
  return lab_values_body(v, n);
}

// lab_values_body's step over W vectors of eight floats at v, their doubles in halves of four:
// the same operations lane by lane, the factor's selects on 64-bit lanes. The vectors go side by
// side through every stage, so that the long chain of one (its doubles, the division) overlaps
// the other's.
template <int W>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void lab_values_step(float* __restrict v,
                                                                            __m256& beyond8) {
  const __m256d two = _mm256_set1_pd(2.0);
  __m256 x[W];
  __m256i e[W], third[W];
  __m256d dm[2 * W], du[2 * W], du3[2 * W], factor[2 * W];
  const auto word = [](int i, bool high) {
    return static_cast<int>(std::bit_cast<std::uint64_t>(kFactor[i]) >> (high ? 32 : 0));
  };
  const __m256i factor_lo = _mm256_setr_epi32(word(0, false), word(1, false), word(2, false),
                                              word(3, false), word(4, false), 0, 0, 0);
  const __m256i factor_hi = _mm256_setr_epi32(word(0, true), word(1, true), word(2, true),
                                              word(3, true), word(4, true), 0, 0, 0);
  for (int w = 0; w < W; ++w) {
    x[w] = _mm256_loadu_ps(v + 8 * w);
    const __m256i bits = _mm256_castps_si256(x[w]);
    e[w] = _mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(126));
    const __m256 m = _mm256_castsi256_ps(_mm256_or_si256(
        _mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(0x3F000000)));
    dm[2 * w] = _mm256_cvtps_pd(_mm256_castps256_ps128(m));
    dm[2 * w + 1] = _mm256_cvtps_pd(_mm256_extractf128_ps(m, 1));
  }
  for (int w = 0; w < W; ++w) {
    __m128 half[2];
    // The first guess in two fused multiply-adds: their double differs from the three roundings'
    // in the last bits at most, and rounded to float it is the same u for every one of the 2^23
    // mantissas (the tests try them all).
    for (int h = 0; h < 2; ++h)
      half[h] = _mm256_cvtpd_ps(_mm256_fmadd_pd(
          _mm256_fnmadd_pd(_mm256_set1_pd(0.191502161678719066), dm[2 * w + h],
                           _mm256_set1_pd(0.697570460207922770)),
          dm[2 * w + h], _mm256_set1_pd(0.492659620528969547)));
    const __m256 u = _mm256_set_m128(half[1], half[0]);
    const __m256 u3 = _mm256_mul_ps(_mm256_mul_ps(u, u), u);
    third[w] =
        _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(e[w]), _mm256_set1_ps(0.33333334f)));
    const __m256i q = _mm256_sub_epi32(e[w], _mm256_mullo_epi32(third[w], _mm256_set1_epi32(3)));
    du[2 * w] = _mm256_cvtps_pd(_mm256_castps256_ps128(u));
    du[2 * w + 1] = _mm256_cvtps_pd(_mm256_extractf128_ps(u, 1));
    du3[2 * w] = _mm256_cvtps_pd(_mm256_castps256_ps128(u3));
    du3[2 * w + 1] = _mm256_cvtps_pd(_mm256_extractf128_ps(u3, 1));
    // kFactor[q + 2], its low and high halves picked apart: q (always -2 .. 2) reordered so that
    // the halves' interleaving puts lanes 0-3 in the first vector of doubles and 4-7 in the second.
    const __m256i at = _mm256_permutevar8x32_epi32(_mm256_add_epi32(q, _mm256_set1_epi32(2)),
                                                   _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
    const __m256i lo = _mm256_permutevar8x32_epi32(factor_lo, at);
    const __m256i hi = _mm256_permutevar8x32_epi32(factor_hi, at);
    factor[2 * w] = _mm256_castsi256_pd(_mm256_unpacklo_epi32(lo, hi));
    factor[2 * w + 1] = _mm256_castsi256_pd(_mm256_unpackhi_epi32(lo, hi));
  }
  __m128 y[2 * W];
  for (int h = 0; h < 2 * W; ++h) {
    const __m256d num = _mm256_mul_pd(du[h], _mm256_add_pd(du3[h], _mm256_mul_pd(two, dm[h])));
    const __m256d den = _mm256_add_pd(_mm256_mul_pd(two, du3[h]), dm[h]);
    y[h] = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_div_pd(num, den), factor[h]));
  }
  for (int w = 0; w < W; ++w) {
    const __m256 scale = _mm256_castsi256_ps(
        _mm256_slli_epi32(_mm256_add_epi32(third[w], _mm256_set1_epi32(127)), 23));
    const __m256 root = _mm256_mul_ps(_mm256_set_m128(y[2 * w + 1], y[2 * w]), scale);
    const __m256 cube = _mm256_cmp_ps(x[w], _mm256_set1_ps(0.008856f), _CMP_GT_OQ);
    beyond8 = _mm256_or_ps(
        beyond8,
        _mm256_andnot_ps(_mm256_cmp_ps(x[w], _mm256_set1_ps(1.8446744e19f), _CMP_LT_OQ), cube));
    const __m256 line =
        _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(7.787f), x[w]), _mm256_set1_ps(0.13793103f));
    _mm256_storeu_ps(v + 8 * w, _mm256_blendv_ps(line, root, cube));
  }
}

// lab_values_body in 256-bit vectors (the compiler's own AVX2 clone picks each lane's factor with
// branches), four vectors a step where the run is long enough: the division's long chain of one
// vector overlaps the others'. A run's last values short of a step go with the seven before them
// in one more step, taken from a copy made before the run's steps change those seven in place and
// written back after them (the same values: every lane is its own).
[[gnu::target("avx2,fma")]] bool lab_values_avx2(float* __restrict v, std::size_t n) {
  __m256 beyond8 = _mm256_setzero_ps();
  const std::size_t steps = n / 8 * 8;
  float tail[8];
  if (steps != n && n >= 8) {
    std::memcpy(tail, v + n - 8, sizeof tail);
    lab_values_step<1>(tail, beyond8);
  }
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) lab_values_step<4>(v + i, beyond8);
  for (; i + 16 <= n; i += 16) lab_values_step<2>(v + i, beyond8);
  for (; i + 8 <= n; i += 8) lab_values_step<1>(v + i, beyond8);
  int beyond = _mm256_movemask_ps(beyond8) != 0;
  if (steps != n && n >= 8) {
    std::memcpy(v + n - 8, tail, sizeof tail);
  } else {
    for (; i < n; ++i) v[i] = lab_value(v[i], beyond);
  }
  return beyond != 0;
}

}  // namespace

bool lab_values(float* v, std::size_t n) {
  if (wide_lanes()) return lab_values_avx512(v, n);
  return base::cpu::has_avx2_fma() ? lab_values_avx2(v, n) : lab_values_lanes(v, n);
}

namespace {

// Eight RGB pixels (24 interleaved floats) as one vector a channel, and back.
struct Planes8 {
  __m256 r, g, b;
};

[[gnu::target("avx2"), gnu::always_inline]] inline Planes8 load_planes8(const float* p) {
  const __m256 v0 = _mm256_loadu_ps(p), v1 = _mm256_loadu_ps(p + 8), v2 = _mm256_loadu_ps(p + 16);
  // Each channel's three places of every vector are blended into one vector, then put in order.
  const __m256 r = _mm256_blend_ps(_mm256_blend_ps(v0, v1, 0x92), v2, 0x24);
  const __m256 g = _mm256_blend_ps(_mm256_blend_ps(v0, v1, 0x24), v2, 0x49);
  const __m256 b = _mm256_blend_ps(_mm256_blend_ps(v0, v1, 0x49), v2, 0x92);
  return {_mm256_permutevar8x32_ps(r, _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5)),
          _mm256_permutevar8x32_ps(g, _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6)),
          _mm256_permutevar8x32_ps(b, _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7))};
}

[[gnu::target("avx2"), gnu::always_inline]] inline void store_planes8(const Planes8& c, float* p) {
  const __m256 r = _mm256_permutevar8x32_ps(c.r, _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
  const __m256 g = _mm256_permutevar8x32_ps(c.g, _mm256_setr_epi32(5, 0, 3, 6, 1, 4, 7, 2));
  const __m256 b = _mm256_permutevar8x32_ps(c.b, _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7));
  _mm256_storeu_ps(p, _mm256_blend_ps(_mm256_blend_ps(r, g, 0x92), b, 0x24));
  _mm256_storeu_ps(p + 8, _mm256_blend_ps(_mm256_blend_ps(r, g, 0x24), b, 0x49));
  _mm256_storeu_ps(p + 16, _mm256_blend_ps(_mm256_blend_ps(r, g, 0x49), b, 0x92));
}

// One row of a direction's interpolation over n positions from the row's first (raw, colour and
// green there, rows `s` apart): the RGB written three floats a position, and lab_f of x, y and z
// (CIE XYZ over the white) in a row of their own each. A value whose cube root base::cube_root
// leaves to the library (at or above 2^64) makes the call return true, and the row is then done
// by direction_row_exact. Every candidate is computed and the
// position's colours pick among them, the same operations in the same order as one pixel at a
// time.
[[gnu::always_inline]] inline bool direction_row_body(const float* __restrict raw,
                                                      const std::uint8_t* __restrict colour,
                                                      const float* __restrict green,
                                                      std::ptrdiff_t s, std::size_t n,
                                                      float* __restrict rgb,
                                                      float* __restrict xyz) {
  float* __restrict fx_row = xyz;
  float* __restrict fy_row = xyz + n;
  float* __restrict fz_row = xyz + 2 * n;
  for (std::size_t k = 0; k < n; ++k) {
    // Signed: the neighbours before the row's first position lie before `raw`.
    const auto d = [&, i = static_cast<std::ptrdiff_t>(k)](std::ptrdiff_t o) {
      return raw[i + o] - green[i + o];
    };
    const float g = green[k];
    const std::uint8_t own = colour[k], right = colour[k + 1], below = colour[k + s];
    const float across = g + (d(1) + d(-1)) * 0.5f;
    const float down = g + (d(s) + d(-s)) * 0.5f;
    const float diagonal = g + (((d(-s - 1) + d(-s + 1)) + d(s - 1)) + d(s + 1)) * 0.25f;
    const float r = raw[k];
    const bool green_site = own == 1, red_site = own == 0, blue_site = own == 2;
    const bool red_or_blue = red_site | blue_site;
    // The sites exclude each other.
    const bool across_red = green_site & (right == 0), down_red = green_site & (below == 0);
    const bool across_green = green_site & (right == 1), down_green = green_site & (below == 1);
    const bool across_blue = green_site & (right == 2), down_blue = green_site & (below == 2);
    float c0 = bit_select(blue_site, diagonal, 0.0f);
    c0 = bit_select(red_site, r, c0);
    c0 = bit_select(across_red, across, c0);
    c0 = bit_select(down_red, down, c0);
    float c1 = bit_select(green_site | red_or_blue, g, 0.0f);
    c1 = bit_select(across_green, across, c1);
    c1 = bit_select(down_green, down, c1);
    float c2 = bit_select(red_site, diagonal, 0.0f);
    c2 = bit_select(blue_site, r, c2);
    c2 = bit_select(across_blue, across, c2);
    c2 = bit_select(down_blue, down, c2);
    rgb[3 * k] = c0;
    rgb[3 * k + 1] = c1;
    rgb[3 * k + 2] = c2;
    const float t[3] = {(0.4124f * c0 + 0.3576f * c1 + 0.1805f * c2) / 0.95047f,
                        0.2126f * c0 + 0.7152f * c1 + 0.0722f * c2,
                        (0.0193f * c0 + 0.1192f * c1 + 0.9505f * c2) / 1.08883f};
    fx_row[k] = t[0];
    fy_row[k] = t[1];
    fz_row[k] = t[2];
  }
  return lab_values(xyz, 3 * n);
}

[[gnu::target_clones("avx2", "default")]] bool direction_row_lanes(
    const float* __restrict raw, const std::uint8_t* __restrict colour,
    const float* __restrict green, std::ptrdiff_t s, std::size_t n, float* __restrict rgb,
    float* __restrict xyz) {
  return direction_row_body(raw, colour, green, s, n, rgb, xyz);
}

[[AHD_WIDE_TARGET]] bool direction_row_avx512(
    const float* __restrict raw, const std::uint8_t* __restrict colour,
    const float* __restrict green, std::ptrdiff_t s, std::size_t n, float* __restrict rgb,
    float* __restrict xyz) {
  return direction_row_body(raw, colour, green, s, n, rgb, xyz);
}

// Eight colour bytes as 32-bit lanes.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i colours8(const std::uint8_t* c) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c)));
}

// raw - green at i, eight positions.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 diff8(const float* raw,
                                                                const float* green,
                                                                std::ptrdiff_t i) {
  return _mm256_sub_ps(_mm256_loadu_ps(raw + i), _mm256_loadu_ps(green + i));
}

// All ones where a equals b.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 equal8(__m256i a, __m256i b) {
  return _mm256_castsi256_ps(_mm256_cmpeq_epi32(a, b));
}

// kr r + kg g + kb b, summed in that order.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 mix8(const Planes8& c, float kr, float kg,
                                                               float kb) {
  return _mm256_add_ps(
      _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(kr), c.r), _mm256_mul_ps(_mm256_set1_ps(kg), c.g)),
      _mm256_mul_ps(_mm256_set1_ps(kb), c.b));
}

// The colour masks of eight positions from k: each site's own colour and those of its neighbours
// across and below.
struct Sites8 {
  __m256 green_site, red_site, blue_site, any_site;
  __m256 across_red, down_red, across_green, down_green, across_blue, down_blue;
};

[[gnu::target("avx2"), gnu::always_inline]] inline Sites8 sites8(
    const std::uint8_t* __restrict colour, std::ptrdiff_t s, std::ptrdiff_t k) {
  const __m256i own = colours8(colour + k), right = colours8(colour + k + 1),
                below = colours8(colour + k + s);
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1),
                two = _mm256_set1_epi32(2);
  Sites8 c;
  c.green_site = equal8(own, one), c.red_site = equal8(own, zero), c.blue_site = equal8(own, two);
  c.any_site = _mm256_or_ps(c.green_site, _mm256_or_ps(c.red_site, c.blue_site));
  c.across_red = _mm256_and_ps(c.green_site, equal8(right, zero));
  c.down_red = _mm256_and_ps(c.green_site, equal8(below, zero));
  c.across_green = _mm256_and_ps(c.green_site, equal8(right, one));
  c.down_green = _mm256_and_ps(c.green_site, equal8(below, one));
  c.across_blue = _mm256_and_ps(c.green_site, equal8(right, two));
  c.down_blue = _mm256_and_ps(c.green_site, equal8(below, two));
  return c;
}

// direction_row_body's RGB and XYZ of eight positions from k, with their colour masks.
[[gnu::target("avx2"), gnu::always_inline]] inline void direction8(
    const float* __restrict raw, const Sites8& at, const float* __restrict green,
    std::ptrdiff_t s, std::ptrdiff_t k, std::size_t n, float* __restrict rgb,
    float* __restrict xyz) {
  const __m256 g = _mm256_loadu_ps(green + k);
  const __m256 across = _mm256_add_ps(
      g, _mm256_mul_ps(_mm256_add_ps(diff8(raw, green, k + 1), diff8(raw, green, k - 1)),
                       _mm256_set1_ps(0.5f)));
  const __m256 down = _mm256_add_ps(
      g, _mm256_mul_ps(_mm256_add_ps(diff8(raw, green, k + s), diff8(raw, green, k - s)),
                       _mm256_set1_ps(0.5f)));
  const __m256 diagonal = _mm256_add_ps(
      g, _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(diff8(raw, green, k - s - 1),
                                                                 diff8(raw, green, k - s + 1)),
                                                   diff8(raw, green, k + s - 1)),
                                     diff8(raw, green, k + s + 1)),
                       _mm256_set1_ps(0.25f)));
  const __m256 r = _mm256_loadu_ps(raw + k);
  Planes8 c;
  c.r = _mm256_and_ps(at.blue_site, diagonal);
  c.r = _mm256_blendv_ps(c.r, r, at.red_site);
  c.r = _mm256_blendv_ps(c.r, across, at.across_red);
  c.r = _mm256_blendv_ps(c.r, down, at.down_red);
  c.g = _mm256_and_ps(at.any_site, g);
  c.g = _mm256_blendv_ps(c.g, across, at.across_green);
  c.g = _mm256_blendv_ps(c.g, down, at.down_green);
  c.b = _mm256_and_ps(at.red_site, diagonal);
  c.b = _mm256_blendv_ps(c.b, r, at.blue_site);
  c.b = _mm256_blendv_ps(c.b, across, at.across_blue);
  c.b = _mm256_blendv_ps(c.b, down, at.down_blue);
  store_planes8(c, rgb + 3 * k);
  _mm256_storeu_ps(xyz + k,
                   _mm256_div_ps(mix8(c, 0.4124f, 0.3576f, 0.1805f), _mm256_set1_ps(0.95047f)));
  _mm256_storeu_ps(xyz + n + k, mix8(c, 0.2126f, 0.7152f, 0.0722f));
  _mm256_storeu_ps(xyz + 2 * n + k,
                   _mm256_div_ps(mix8(c, 0.0193f, 0.1192f, 0.9505f), _mm256_set1_ps(1.08883f)));
}

// direction_row_body eight positions a step in 256-bit vectors (the compiler's own AVX2 clone
// leaves every row's last positions to scalar code): the same operations lane by lane. A row's
// last step ends at its end, over positions a step before it computed already, which it writes
// again with the same values; a row shorter than a step goes to direction_row_lanes.
[[gnu::target("avx2")]] bool direction_row_avx2(const float* __restrict raw,
                                                const std::uint8_t* __restrict colour,
                                                const float* __restrict green, std::ptrdiff_t s,
                                                std::size_t n, float* __restrict rgb,
                                                float* __restrict xyz) {
  if (n < 8) return direction_row_lanes(raw, colour, green, s, n, rgb, xyz);
  const auto last = static_cast<std::ptrdiff_t>(n - 8);
  // A mosaic whose pattern repeats every eight columns or less (a 2 x 2 one) gives every step at a
  // multiple of eight the masks of the first: where the row and the one below it repeat so over
  // the steps' bytes, those masks are worked out once.
  const bool repeats = n > 8 && std::memcmp(colour, colour + 8, n - 8) == 0 &&
                       std::memcmp(colour + s, colour + s + 8, n - 8) == 0;
  std::ptrdiff_t k = 0;
  if (repeats) {
    const Sites8 first = sites8(colour, s, 0);
    for (; k < last; k += 8) direction8(raw, first, green, s, k, n, rgb, xyz);
  } else {
    for (; k < last; k += 8) direction8(raw, sites8(colour, s, k), green, s, k, n, rgb, xyz);
  }
  direction8(raw, sites8(colour, s, last), green, s, last, n, rgb, xyz);
  return lab_values(xyz, 3 * n);
}

bool direction_row(const float* raw, const std::uint8_t* colour, const float* green,
                   std::ptrdiff_t s, std::size_t n, float* rgb, float* xyz) {
  if (wide_lanes()) return direction_row_avx512(raw, colour, green, s, n, rgb, xyz);
  return avx2_lanes() ? direction_row_avx2(raw, colour, green, s, n, rgb, xyz)
                      : direction_row_lanes(raw, colour, green, s, n, rgb, xyz);
}

// One row as one pixel at a time (the row of direction_row), cube roots and all: the road of the
// rows whose values leave base::cube_root's own range.
void direction_row_exact(const float* raw, const std::uint8_t* colour, const float* green,
                         std::ptrdiff_t s, std::size_t n, float* rgb, float* lab,
                         std::size_t plane) {
  for (std::size_t k = 0; k < n; ++k) {
    auto d = [&, i = static_cast<std::ptrdiff_t>(k)](std::ptrdiff_t o) {
      return raw[i + o] - green[i + o];
    };
    const float g = green[k];
    float c[3] = {0.0f, 0.0f, 0.0f};
    const std::uint8_t own = colour[k];
    if (own == 1) {
      c[1] = g;
      const std::uint8_t right = colour[k + 1], below = colour[k + s];
      if (right <= 2) c[right] = g + (d(1) + d(-1)) * 0.5f;
      if (below <= 2) c[below] = g + (d(s) + d(-s)) * 0.5f;
    } else if (own == 0 || own == 2) {
      c[own] = raw[k];
      c[1] = g;
      c[2 - own] = g + (((d(-s - 1) + d(-s + 1)) + d(s - 1)) + d(s + 1)) * 0.25f;
    }
    float* o = rgb + 3 * k;
    o[0] = c[0], o[1] = c[1], o[2] = c[2];
    const float x = (0.4124f * c[0] + 0.3576f * c[1] + 0.1805f * c[2]) / 0.95047f;
    const float y = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
    const float z = (0.0193f * c[0] + 0.1192f * c[1] + 0.9505f * c[2]) / 1.08883f;
    const float fx = lab_f(x), fy = lab_f(y), fz = lab_f(z);
    lab[k] = 116.0f * fy - 16.0f;
    lab[plane + k] = 500.0f * (fx - fy);
    lab[2 * plane + k] = 200.0f * (fy - fz);
  }
}

// L, a and b of a row into their three planes (`plane` floats apart).
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void lab_row(const float* __restrict f,
                                                                         std::size_t n,
                                                                         std::size_t plane,
                                                                         float* __restrict lab) {
  const float* fx = f;
  const float* fy = f + n;
  const float* fz = f + 2 * n;
  float* __restrict l_row = lab;
  float* __restrict a_row = lab + plane;
  float* __restrict b_row = lab + 2 * plane;
  for (std::size_t k = 0; k < n; ++k) {
    l_row[k] = 116.0f * fy[k] - 16.0f;
    a_row[k] = 500.0f * (fx[k] - fy[k]);
    b_row[k] = 200.0f * (fy[k] - fz[k]);
  }
}

// Green along one axis of one row, n positions from the row's first (`step` between the
// neighbours in the plane), as selects.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void green_row_lanes(
    const float* __restrict raw, const std::uint8_t* __restrict colour, std::ptrdiff_t step,
    std::size_t n, float* __restrict out) {
  for (std::size_t k = 0; k < n; ++k) {
    const float c = raw[k];
    // Signed: the neighbours before the row's first position lie before `raw`.
    const auto i = static_cast<std::ptrdiff_t>(k);
    const float l = raw[i - step], r = raw[i + step];
    const float ll = raw[i - 2 * step], rr = raw[i + 2 * step];
    const float e = (l + r) * 0.5f + (2.0f * c - ll - rr) * 0.25f;
    const float lo = bit_select(l < r, l, r), hi = bit_select(l < r, r, l);
    const float clamped = bit_select(e < lo, lo, bit_select(e > hi, hi, e));
    const float v = bit_select((l != l) | (r != r), e, clamped);
    out[k] = bit_select(colour[k] == 1, c, v);
  }
}

// green_row eight positions a step in 256-bit vectors (the compiler's own AVX2 clone leaves every
// row's last positions to scalar code): the same operations lane by lane, the ?: as blends. A row's
// last step ends at its end, as in direction_row_avx2; a row shorter than a step goes to
// green_row_lanes.
[[gnu::target("avx2")]] void green_row_avx2(const float* __restrict raw,
                                            const std::uint8_t* __restrict colour,
                                            std::ptrdiff_t step, std::size_t n,
                                            float* __restrict out) {
  if (n < 8) return green_row_lanes(raw, colour, step, n, out);
  const auto last = static_cast<std::ptrdiff_t>(n - 8);
  for (std::ptrdiff_t k = 0;; k += 8) {
    k = std::min(k, last);
    const __m256 c = _mm256_loadu_ps(raw + k);
    const __m256 l = _mm256_loadu_ps(raw + k - step), r = _mm256_loadu_ps(raw + k + step);
    const __m256 ll = _mm256_loadu_ps(raw + k - 2 * step);
    const __m256 rr = _mm256_loadu_ps(raw + k + 2 * step);
    const __m256 e = _mm256_add_ps(
        _mm256_mul_ps(_mm256_add_ps(l, r), _mm256_set1_ps(0.5f)),
        _mm256_mul_ps(_mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(2.0f), c), ll), rr),
                      _mm256_set1_ps(0.25f)));
    const __m256 below = _mm256_cmp_ps(l, r, _CMP_LT_OQ);
    const __m256 lo = _mm256_blendv_ps(r, l, below), hi = _mm256_blendv_ps(l, r, below);
    const __m256 clamped = _mm256_blendv_ps(
        _mm256_blendv_ps(e, hi, _mm256_cmp_ps(e, hi, _CMP_GT_OQ)), lo,
        _mm256_cmp_ps(e, lo, _CMP_LT_OQ));
    const __m256 unordered = _mm256_cmp_ps(l, r, _CMP_UNORD_Q);
    const __m256 v = _mm256_blendv_ps(clamped, e, unordered);
    const __m256 green_site =
        _mm256_castsi256_ps(_mm256_cmpeq_epi32(colours8(colour + k), _mm256_set1_epi32(1)));
    _mm256_storeu_ps(out + k, _mm256_blendv_ps(v, c, green_site));
    if (k == last) break;
  }
}

void green_row(const float* raw, const std::uint8_t* colour, std::ptrdiff_t step, std::size_t n,
               float* out) {
  if (!wide_lanes() && avx2_lanes())
    green_row_avx2(raw, colour, step, n, out);
  else
    green_row_lanes(raw, colour, step, n, out);
}

// Green along one axis (step between the neighbours in the plane) for rows and columns [3, n + 9).
void green_direction(const TileBuffers& b, std::size_t stride, std::size_t rows,
                     std::ptrdiff_t step, std::vector<float>& out) {
  if (stride <= 6) return;
  for (std::size_t i = 3; i + 3 < rows + 6 + 6; ++i) {
    const std::size_t p = i * stride + 3;
    green_row(b.raw.data() + p, b.colour.data() + p, step, stride - 6, out.data() + p);
  }
}

// The homogeneity of one row, n positions from the row's first (plane index p), as selects: L, a
// and b of each direction in planes of their own.
[[gnu::always_inline]] inline void homogeneity_row_body(
    const float* __restrict hl, const float* __restrict ha, const float* __restrict hb,
    const float* __restrict vl, const float* __restrict va, const float* __restrict vb,
    std::size_t stride, std::size_t p, std::size_t n, std::uint8_t* __restrict hom_h,
    std::uint8_t* __restrict hom_v) {
  for (std::size_t k = p; k < p + n; ++k) {
    const std::size_t at[4] = {k - 1, k + 1, k - stride, k + stride};
    const auto dl = [&](const float* l, int o) { return std::fabs(l[k] - l[at[o]]); };
    const auto dab = [&](const float* a, const float* b, int o) {
      const float da = a[k] - a[at[o]];
      const float db = b[k] - b[at[o]];
      return da * da + db * db;
    };
    const float lh[4] = {dl(hl, 0), dl(hl, 1), dl(hl, 2), dl(hl, 3)};
    const float lv[4] = {dl(vl, 0), dl(vl, 1), dl(vl, 2), dl(vl, 3)};
    const float ch[4] = {dab(ha, hb, 0), dab(ha, hb, 1), dab(ha, hb, 2), dab(ha, hb, 3)};
    const float cv[4] = {dab(va, vb, 0), dab(va, vb, 1), dab(va, vb, 2), dab(va, vb, 3)};
    const float eps_l = fmin_select(fmax_select(lh[0], lh[1]), fmax_select(lv[2], lv[3]));
    const float eps_c = fmin_select(fmax_select(ch[0], ch[1]), fmax_select(cv[2], cv[3]));
    int nh = 0, nv = 0;
    for (int o = 0; o < 4; ++o) {
      nh += static_cast<int>((lh[o] <= eps_l) & (ch[o] <= eps_c));
      nv += static_cast<int>((lv[o] <= eps_l) & (cv[o] <= eps_c));
    }
    hom_h[k] = static_cast<std::uint8_t>(nh);
    hom_v[k] = static_cast<std::uint8_t>(nv);
  }
}

[[gnu::target_clones("avx2", "default")]] void homogeneity_row_lanes(
    const float* __restrict hl, const float* __restrict ha, const float* __restrict hb,
    const float* __restrict vl, const float* __restrict va, const float* __restrict vb,
    std::size_t stride, std::size_t p, std::size_t n, std::uint8_t* __restrict hom_h,
    std::uint8_t* __restrict hom_v) {
  homogeneity_row_body(hl, ha, hb, vl, va, vb, stride, p, n, hom_h, hom_v);
}

[[AHD_WIDE_TARGET]] void homogeneity_row_avx512(
    const float* __restrict hl, const float* __restrict ha, const float* __restrict hb,
    const float* __restrict vl, const float* __restrict va, const float* __restrict vb,
    std::size_t stride, std::size_t p, std::size_t n, std::uint8_t* __restrict hom_h,
    std::uint8_t* __restrict hom_v) {
  homogeneity_row_body(hl, ha, hb, vl, va, vb, stride, p, n, hom_h, hom_v);
}

// base::fmax_select and base::fmin_select lane by lane as far as the homogeneity's thresholds go:
// the same value, NaN where both are NaN, else the other where one is. Only the compares with the
// thresholds read them, so the choice between equal values (a zero's sign) or between two NaNs
// cannot show; vmaxps and vminps already give b where a is NaN, leaving one select for b.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 fmax8(__m256 a, __m256 b) {
  return _mm256_blendv_ps(_mm256_max_ps(a, b), a, _mm256_cmp_ps(b, b, _CMP_UNORD_Q));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256 fmin8(__m256 a, __m256 b) {
  return _mm256_blendv_ps(_mm256_min_ps(a, b), a, _mm256_cmp_ps(b, b, _CMP_UNORD_Q));
}

// |l[k] - l[k + o]| of eight positions.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 lightness_step8(const float* l,
                                                                          std::ptrdiff_t o) {
  const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(l), _mm256_loadu_ps(l + o));
  return _mm256_and_ps(d, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
}

// da * da + db * db of eight positions, d the difference to the neighbour o positions on.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 colour_step8(const float* a,
                                                                       const float* b,
                                                                       std::ptrdiff_t o) {
  const __m256 da = _mm256_sub_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(a + o));
  const __m256 db = _mm256_sub_ps(_mm256_loadu_ps(b), _mm256_loadu_ps(b + o));
  return _mm256_add_ps(_mm256_mul_ps(da, da), _mm256_mul_ps(db, db));
}

// homogeneity_row_body eight positions a step in 256-bit vectors (the compiler's own AVX2 clone
// leaves every row's last positions to scalar code): the same operations lane by lane, the counts
// as sums of compare masks. A row's last step ends at its end, as in direction_row_avx2; a row
// shorter than a step goes to homogeneity_row_lanes.
[[gnu::target("avx2")]] void homogeneity_row_avx2(
    const float* __restrict hl, const float* __restrict ha, const float* __restrict hb,
    const float* __restrict vl, const float* __restrict va, const float* __restrict vb,
    std::size_t stride, std::size_t p, std::size_t n, std::uint8_t* __restrict hom_h,
    std::uint8_t* __restrict hom_v) {
  if (n < 8) return homogeneity_row_lanes(hl, ha, hb, vl, va, vb, stride, p, n, hom_h, hom_v);
  const auto s = static_cast<std::ptrdiff_t>(stride);
  const std::ptrdiff_t at[4] = {-1, 1, -s, s};
  const std::size_t last = p + n - 8;
  for (std::size_t k = p;; k += 8) {
    k = std::min(k, last);
    __m256 lh[4], lv[4], ch[4], cv[4];
    for (int o = 0; o < 4; ++o) {
      lh[o] = lightness_step8(hl + k, at[o]);
      lv[o] = lightness_step8(vl + k, at[o]);
      ch[o] = colour_step8(ha + k, hb + k, at[o]);
      cv[o] = colour_step8(va + k, vb + k, at[o]);
    }
    const __m256 eps_l = fmin8(fmax8(lh[0], lh[1]), fmax8(lv[2], lv[3]));
    const __m256 eps_c = fmin8(fmax8(ch[0], ch[1]), fmax8(cv[2], cv[3]));
    // Each holding neighbour adds a mask of all ones, -1.
    __m256i nh = _mm256_setzero_si256(), nv = _mm256_setzero_si256();
    for (int o = 0; o < 4; ++o) {
      nh = _mm256_sub_epi32(
          nh, _mm256_castps_si256(_mm256_and_ps(_mm256_cmp_ps(lh[o], eps_l, _CMP_LE_OQ),
                                                _mm256_cmp_ps(ch[o], eps_c, _CMP_LE_OQ))));
      nv = _mm256_sub_epi32(
          nv, _mm256_castps_si256(_mm256_and_ps(_mm256_cmp_ps(lv[o], eps_l, _CMP_LE_OQ),
                                                _mm256_cmp_ps(cv[o], eps_c, _CMP_LE_OQ))));
    }
    // To bytes: per 128-bit half, four of nh then four of nv, put in order h 0-7, v 0-7.
    const __m256i words = _mm256_packs_epi32(nh, nv);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words),
                                                      _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0));
    const __m128i both = _mm256_castsi256_si128(bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(hom_h + k), both);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(hom_v + k), _mm_unpackhi_epi64(both, both));
    if (k == last) break;
  }
}

void homogeneity_row(const float* hl, const float* ha, const float* hb, const float* vl,
                     const float* va, const float* vb, std::size_t stride, std::size_t p,
                     std::size_t n, std::uint8_t* hom_h, std::uint8_t* hom_v) {
  if (wide_lanes())
    homogeneity_row_avx512(hl, ha, hb, vl, va, vb, stride, p, n, hom_h, hom_v);
  else if (avx2_lanes())
    homogeneity_row_avx2(hl, ha, hb, vl, va, vb, stride, p, n, hom_h, hom_v);
  else
    homogeneity_row_lanes(hl, ha, hb, vl, va, vb, stride, p, n, hom_h, hom_v);
}

// Homogeneity maps for rows and columns [5, n + 7).
void homogeneity(TileBuffers& b, std::size_t stride, std::size_t rows) {
  if (stride <= 10) return;
  const std::size_t plane = stride * (rows + 2 * kMargin);
  for (std::size_t i = 5; i < rows + 7; ++i) {
    const float* h = b.lab_h.data();
    const float* v = b.lab_v.data();
    homogeneity_row(h, h + plane, h + 2 * plane, v, v + plane, v + 2 * plane, stride,
                    i * stride + 5, stride - 10, b.hom_h.data(), b.hom_v.data());
  }
}

// Whether all three values are finite (none has an all-ones exponent), on their bits.
bool finite3_bits(const float* p) {
  constexpr std::uint32_t kExponent = 0x7F800000u;
  const std::uint32_t e0 = std::bit_cast<std::uint32_t>(p[0]) & kExponent;
  const std::uint32_t e1 = std::bit_cast<std::uint32_t>(p[1]) & kExponent;
  const std::uint32_t e2 = std::bit_cast<std::uint32_t>(p[2]) & kExponent;
  return std::max(std::max(e0, e1), e2) != kExponent;
}

// One output pixel, plane index k, written to o: its direction by the homogeneity around it,
// blended where the two are close, as selects; with `divide`, red and blue are then divided by
// div_r and div_b.
[[gnu::always_inline]] inline void blend_pixel(const std::uint8_t* __restrict hom_h,
                                               const std::uint8_t* __restrict hom_v,
                                               const float* __restrict rgb_h,
                                               const float* __restrict rgb_v, std::size_t stride,
                                               std::size_t k, bool divide, float div_r, float div_b,
                                               float* __restrict o) {
  const auto around = [&](const std::uint8_t* hom) {
    const std::uint8_t* up = hom + k - stride;
    const std::uint8_t* at = hom + k;
    const std::uint8_t* down = hom + k + stride;
    return int{up[-1]} + int{up[0]} + int{up[1]} + int{at[-1]} + int{at[0]} + int{at[1]} +
           int{down[-1]} + int{down[0]} + int{down[1]};
  };
  const int sh = around(hom_h), sv = around(hom_v);
  const float w0 = static_cast<float>(sh - sv) / 24.0f + 0.5f;
  const float wgt = bit_select(w0 < 0.0f, 0.0f, bit_select(1.0f < w0, 1.0f, w0));
  const float* hz = rgb_h + 3 * k;
  const float* vt = rgb_v + 3 * k;
  const bool hz_finite = finite3_bits(hz);
  const bool vt_finite = finite3_bits(vt);
  const bool take_h = (wgt >= 1.0f) | !vt_finite;
  const bool take_v = (!take_h) & ((wgt <= 0.0f) | !hz_finite);
  float c3[3];
  for (int c = 0; c < 3; ++c) {
    const float mixed = vt[c] * (1.0f - wgt) + hz[c] * wgt;
    c3[c] = bit_select(take_h, hz[c], bit_select(take_v, vt[c], mixed));
  }
  if (divide) {
    c3[0] = c3[0] / div_r;
    c3[2] = c3[2] / div_b;
  }
  o[0] = c3[0], o[1] = c3[1], o[2] = c3[2];
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void blend_row_lanes(
    const std::uint8_t* __restrict hom_h, const std::uint8_t* __restrict hom_v,
    const float* __restrict rgb_h, const float* __restrict rgb_v, std::size_t stride, std::size_t p,
    std::size_t n, bool divide, float div_r, float div_b, float* __restrict dst) {
  for (std::size_t k = p; k < p + n; ++k)
    blend_pixel(hom_h, hom_v, rgb_h, rgb_v, stride, k, divide, div_r, div_b, dst + 3 * (k - p));
}

// The sum of the 3 x 3 bytes around each of eight positions, in 16 bits (up to 9 x 255).
[[gnu::target("avx2"), gnu::always_inline]] inline __m128i bytes8(const std::uint8_t* q) {
  return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m128i around8(const std::uint8_t* hom,
                                                                   std::size_t k,
                                                                   std::size_t stride) {
  __m128i sum = _mm_setzero_si128();
  for (const std::uint8_t* row : {hom + k - stride, hom + k, hom + k + stride})
    sum = _mm_add_epi16(
        sum, _mm_add_epi16(_mm_add_epi16(bytes8(row - 1), bytes8(row)), bytes8(row + 1)));
  return sum;
}

// All ones in the lanes of the pixels with a channel whose exponent is all ones.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 non_finite8(const Planes8& c) {
  const __m256i exponent = _mm256_set1_epi32(0x7F800000);
  const __m256i er = _mm256_and_si256(_mm256_castps_si256(c.r), exponent);
  const __m256i eg = _mm256_and_si256(_mm256_castps_si256(c.g), exponent);
  const __m256i eb = _mm256_and_si256(_mm256_castps_si256(c.b), exponent);
  return _mm256_castsi256_ps(
      _mm256_cmpeq_epi32(_mm256_max_epu32(_mm256_max_epu32(er, eg), eb), exponent));
}

// One channel of blend_pixel: h where take_h, else v where take_v, else the blend.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 pick8(__m256 h, __m256 v, __m256 wgt,
                                                                __m256 rest, __m256 take_h,
                                                                __m256 take_v) {
  const __m256 mixed = _mm256_add_ps(_mm256_mul_ps(v, rest), _mm256_mul_ps(h, wgt));
  return _mm256_blendv_ps(_mm256_blendv_ps(mixed, v, take_v), h, take_h);
}

// blend_row eight pixels a step in 256-bit vectors, the pixels' channels de-interleaved into a
// vector each: every lane the same operations as blend_pixel (the compiler's own AVX2 clone of
// the loop stays scalar). The byte sums are exact in any order, and the blend creates no NaN (a
// pixel with a non-finite value takes one side whole), so the bits are blend_pixel's.
// With `across` (three bytes across of hom_h less those of hom_v at each position, as
// across_row gives them), the difference of the 3 x 3 sums is the sum of three of those, one a
// row: the same integer, as the sums never pass 16 bits.
template <bool kAcross>
[[gnu::target("avx2"), gnu::always_inline]] inline void blend_row_avx2_body(
    const std::uint8_t* __restrict hom_h, const std::uint8_t* __restrict hom_v,
    const std::int16_t* __restrict across, const float* __restrict rgb_h,
    const float* __restrict rgb_v, std::size_t stride, std::size_t p, std::size_t n, bool divide,
    float div_r, float div_b, float* __restrict dst) {
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  std::size_t k = p;
  for (; k + 8 <= p + n; k += 8) {
    __m128i d;
    if constexpr (kAcross) {
      const auto row = [&](std::size_t at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(across + at));
      };
      d = _mm_add_epi16(_mm_add_epi16(row(k - stride), row(k)), row(k + stride));
    } else {
      d = _mm_sub_epi16(around8(hom_h, k, stride), around8(hom_v, k, stride));
    }
    const __m256 w0 = _mm256_add_ps(
        _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(d)), _mm256_set1_ps(24.0f)),
        _mm256_set1_ps(0.5f));
    __m256 wgt = _mm256_blendv_ps(w0, one, _mm256_cmp_ps(one, w0, _CMP_LT_OQ));
    wgt = _mm256_blendv_ps(wgt, zero, _mm256_cmp_ps(w0, zero, _CMP_LT_OQ));
    const Planes8 hz = load_planes8(rgb_h + 3 * k);
    const Planes8 vt = load_planes8(rgb_v + 3 * k);
    const __m256 take_h = _mm256_or_ps(_mm256_cmp_ps(wgt, one, _CMP_GE_OQ), non_finite8(vt));
    const __m256 take_v = _mm256_andnot_ps(
        take_h, _mm256_or_ps(_mm256_cmp_ps(wgt, zero, _CMP_LE_OQ), non_finite8(hz)));
    const __m256 rest = _mm256_sub_ps(one, wgt);
    Planes8 c{pick8(hz.r, vt.r, wgt, rest, take_h, take_v),
              pick8(hz.g, vt.g, wgt, rest, take_h, take_v),
              pick8(hz.b, vt.b, wgt, rest, take_h, take_v)};
    if (divide) {
      c.r = _mm256_div_ps(c.r, _mm256_set1_ps(div_r));
      c.b = _mm256_div_ps(c.b, _mm256_set1_ps(div_b));
    }
    store_planes8(c, dst + 3 * (k - p));
  }
  for (; k < p + n; ++k)
    blend_pixel(hom_h, hom_v, rgb_h, rgb_v, stride, k, divide, div_r, div_b, dst + 3 * (k - p));
}

[[gnu::target("avx2")]] void blend_row_avx2(const std::uint8_t* __restrict hom_h,
                                            const std::uint8_t* __restrict hom_v,
                                            const float* __restrict rgb_h,
                                            const float* __restrict rgb_v, std::size_t stride,
                                            std::size_t p, std::size_t n, bool divide, float div_r,
                                            float div_b, float* __restrict dst) {
  blend_row_avx2_body<false>(hom_h, hom_v, nullptr, rgb_h, rgb_v, stride, p, n, divide, div_r,
                             div_b, dst);
}

// blend_row_avx2 from the rows of `across` above, at and below each position.
[[gnu::target("avx2")]] void blend_row_across_avx2(
    const std::uint8_t* __restrict hom_h, const std::uint8_t* __restrict hom_v,
    const std::int16_t* __restrict across, const float* __restrict rgb_h,
    const float* __restrict rgb_v, std::size_t stride, std::size_t p, std::size_t n, bool divide,
    float div_r, float div_b, float* __restrict dst) {
  blend_row_avx2_body<true>(hom_h, hom_v, across, rgb_h, rgb_v, stride, p, n, divide, div_r,
                            div_b, dst);
}

// The three bytes across of hom_h less those of hom_v at each of n positions from p, into out:
// computed once a row, for the three output rows that sum them.
[[gnu::target("avx2")]] void across_row_avx2(const std::uint8_t* __restrict hom_h,
                                             const std::uint8_t* __restrict hom_v, std::size_t p,
                                             std::size_t n, std::int16_t* __restrict out) {
  std::size_t k = p;
  for (; k + 8 <= p + n; k += 8) {
    const __m128i h =
        _mm_add_epi16(_mm_add_epi16(bytes8(hom_h + k - 1), bytes8(hom_h + k)), bytes8(hom_h + k + 1));
    const __m128i v =
        _mm_add_epi16(_mm_add_epi16(bytes8(hom_v + k - 1), bytes8(hom_v + k)), bytes8(hom_v + k + 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_sub_epi16(h, v));
  }
  for (; k < p + n; ++k)
    out[k] = static_cast<std::int16_t>(int{hom_h[k - 1]} + int{hom_h[k]} + int{hom_h[k + 1]} -
                                       int{hom_v[k - 1]} - int{hom_v[k]} - int{hom_v[k + 1]});
}

}  // namespace

void blend_row(const std::uint8_t* hom_h, const std::uint8_t* hom_v, const float* rgb_h,
               const float* rgb_v, std::size_t stride, std::size_t p, std::size_t n, bool divide,
               float div_r, float div_b, float* dst) {
  if (!wide_lanes() && avx2_lanes())
    blend_row_avx2(hom_h, hom_v, rgb_h, rgb_v, stride, p, n, divide, div_r, div_b, dst);
  else
    blend_row_lanes(hom_h, hom_v, rgb_h, rgb_v, stride, p, n, divide, div_r, div_b, dst);
}

namespace {

// Each of n samples multiplied by the gain of its colour (0, 1 or 2), as selects.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void gain_row(
    float* __restrict raw, const std::uint8_t* __restrict colour, std::size_t n, float g0, float g1,
    float g2) {
  for (std::size_t j = 0; j < n; ++j)
    raw[j] = raw[j] * bit_select(colour[j] == 0, g0, bit_select(colour[j] == 1, g1, g2));
}

// Loads the tile's buffer: position (i, j) is mosaic pixel (tx - 6 + j, ty - 6 + i), mirrored, and
// with gains, multiplied by the gain of its colour.
void load(const SensorData& m, const CellColours& colours, std::size_t tx, std::size_t ty,
          std::size_t stride, std::size_t brows, const float* gains, TileBuffers& b) {
  const auto left = static_cast<std::int64_t>(tx) - static_cast<std::int64_t>(kMargin);
  const bool whole_rows = left >= 0 && static_cast<std::size_t>(left) + stride <= m.width;
  // A tile at the mosaic's left or right end mirrors its columns the same way in every row: each
  // column's source and its position in the pattern's row, found once for the tile.
  thread_local std::vector<std::size_t> source, cell;
  if (!whole_rows) {
    source.resize(stride);
    cell.resize(stride);
    for (std::size_t j = 0; j < stride; ++j) {
      source[j] = mirror_index(left + static_cast<std::int64_t>(j), m.width);
      cell[j] = source[j] % colours.width();
    }
  }
  for (std::size_t i = 0; i < brows; ++i) {
    const std::size_t y = mirror_index(static_cast<std::int64_t>(ty + i) - 6, m.height);
    const float* src = m.samples.data() + y * m.width;
    float* raw = b.raw.data() + i * stride;
    std::uint8_t* col = b.colour.data() + i * stride;
    if (whole_rows) {
      std::memcpy(raw, src + left, stride * sizeof(float));
      colours.row(static_cast<std::size_t>(left), y, stride, col);
    } else {
      // colours.at(x, y) is the pattern row's entry x mod its width.
      std::uint8_t line[256];
      const std::size_t cw = std::min<std::size_t>(colours.width(), sizeof line);
      colours.row(0, y, cw, line);
      for (std::size_t j = 0; j < stride; ++j) {
        raw[j] = src[source[j]];
        col[j] = cw == colours.width() ? line[cell[j]] : colours.at(source[j], y);
      }
    }
    if (gains) gain_row(raw, col, stride, gains[0], gains[1], gains[2]);
  }
}

// The tile kernel: one tile of band rows [ty, ty + rows) and mosaic columns [tx, tx + tw),
// written straight into the output at (ox, oy); with gains, the samples are read multiplied by the
// gain of their colour and the red and blue written divided by gains[0] and gains[2].
void demosaic_ahd(const SensorData& m, const CellColours& colours, std::size_t tx, std::size_t ty,
                  std::size_t tw, std::size_t rows, const float* gains, Rgb32f& out, std::size_t ox,
                  std::size_t oy) {
  thread_local TileBuffers b;
  const std::size_t stride = tw + 2 * kMargin, brows = rows + 2 * kMargin;
  b.resize(stride * brows);
  load(m, colours, tx, ty, stride, brows, gains, b);
  green_direction(b, stride, rows, 1, b.green_h);
  green_direction(b, stride, rows, static_cast<std::ptrdiff_t>(stride), b.green_v);
  interpolate_direction(b.raw.data(), b.colour.data(), b.green_h.data(), stride, rows,
                        b.rgb_h.data(), b.lab_h.data());
  interpolate_direction(b.raw.data(), b.colour.data(), b.green_v.data(), stride, rows,
                        b.rgb_v.data(), b.lab_v.data());
  homogeneity(b, stride, rows);
  const bool across = !wide_lanes() && avx2_lanes();
  if (across)
    for (std::size_t i = kMargin - 1; i < rows + kMargin + 1; ++i)
      across_row_avx2(b.hom_h.data(), b.hom_v.data(), i * stride + kMargin, tw, b.across.data());
  for (std::size_t i = kMargin; i < rows + kMargin; ++i) {
    float* dst = out.data.data() + 3 * ((oy + i - kMargin) * out.width + ox);
    if (across)
      blend_row_across_avx2(b.hom_h.data(), b.hom_v.data(), b.across.data(), b.rgb_h.data(),
                            b.rgb_v.data(), stride, i * stride + kMargin, tw, gains != nullptr,
                            gains ? gains[0] : 1.0f, gains ? gains[2] : 1.0f, dst);
    else
      blend_row(b.hom_h.data(), b.hom_v.data(), b.rgb_h.data(), b.rgb_v.data(), stride,
                i * stride + kMargin, tw, gains != nullptr, gains ? gains[0] : 1.0f,
                gains ? gains[2] : 1.0f, dst);
  }
}

// Band k of the rectangle: its tiles in parallel, each writing its own columns of the band.
void fill_band(const SensorData& m, const CellColours& colours, std::size_t x0, std::size_t y0,
               std::size_t w, std::size_t h, std::size_t k, const float* gains, Rgb32f& out) {
  const std::size_t rows = std::min(kTile, h - kTile * k);
  const std::size_t tiles = (w + kTile - 1) / kTile;
  base::parallel::for_each(tiles, [&](std::size_t t) {
    const std::size_t tw = std::min(kTile, w - kTile * t);
    demosaic_ahd(m, colours, x0 + kTile * t, y0 + kTile * k, tw, rows, gains, out, kTile * t,
                 kTile * k);
  });
}

Rgb32f rect_with_gains(const SensorData& m, std::size_t x0, std::size_t y0, std::size_t w,
                       std::size_t h, const float* gains) {
  Rgb32f out;
  out.width = w;
  out.height = h;
  // Every pixel is written by the tile that holds it: the bands cover the rows and each band's
  // tiles its columns.
  out.data = base::large_uninit_vector<float>(3 * w * h);
  if (w == 0 || h == 0) return out;
  const CellColours colours(*m.cfa);
  const std::size_t bands = (h + kTile - 1) / kTile;
  base::parallel::for_each(
      bands, [&](std::size_t k) { fill_band(m, colours, x0, y0, w, h, k, gains, out); });
  return out;
}

}  // namespace

void interpolate_direction(const float* raw, const std::uint8_t* colour, const float* green,
                           std::size_t stride, std::size_t rows, float* rgb, float* lab) {
  if (stride <= 8) return;
  const std::size_t n = stride - 8;
  const std::size_t plane = stride * (rows + 2 * kMargin);
  thread_local std::vector<float> xyz;
  xyz.resize(3 * n);
  for (std::size_t i = 4; i < rows + 8; ++i) {
    const std::size_t p = i * stride + 4;
    const auto s = static_cast<std::ptrdiff_t>(stride);
    if (direction_row(raw + p, colour + p, green + p, s, n, rgb + 3 * p, xyz.data())) {
      direction_row_exact(raw + p, colour + p, green + p, s, n, rgb + 3 * p, lab + p, plane);
    } else {
      lab_row(xyz.data(), n, plane, lab + p);
    }
  }
}

Rgb32f demosaic_rect(const SensorData& m, std::size_t x0, std::size_t y0, std::size_t w,
                     std::size_t h) {
  return rect_with_gains(m, x0, y0, w, h, nullptr);
}

Rgb32f demosaic_rect_balanced(const SensorData& m, std::size_t x0, std::size_t y0, std::size_t w,
                              std::size_t h, const std::array<float, 3>& gains) {
  return rect_with_gains(m, x0, y0, w, h, gains.data());
}

}  // namespace tovira_develop::sensor::demosaic::ahd
