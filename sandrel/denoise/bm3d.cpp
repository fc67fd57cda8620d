#include "sandrel/denoise/bm3d.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>

#include <immintrin.h>

#include "base/cpu.h"
#include "base/memory.h"

namespace sandrel_denoise::bm3d {

namespace {

// The modified Bessel function of the first kind of order 0, by its power series.
double bessel_i0(double z) {
  const double q = z * z / 4.0;
  double term = 1.0, sum = 1.0;
  for (int k = 1; k < 30; ++k) {
    term *= q / (static_cast<double>(k) * static_cast<double>(k));
    sum += term;
  }
  return sum;
}

bool is_tile(std::span<const std::vector<float>> planes, std::uint64_t t) {
  if (planes.size() != 4 || t == 0 || t > (std::uint64_t{1} << 16)) return false;
  return std::ranges::all_of(planes, [t](const std::vector<float>& p) { return p.size() == t * t; });
}

std::size_t power_of_two_below(std::size_t n) {
  std::size_t p = 1;
  while (p * 2 <= n) p *= 2;
  return p;
}

// out = op(l) op(r) for n x n row-major matrices, op transposing when asked; a non-zero Fixed
// is the side known when compiling.
template <bool TransposeLeft, bool TransposeRight, std::size_t Fixed = 0>
void product(const float* l, const float* r, float* out, std::size_t side) {
  const std::size_t n = Fixed != 0 ? Fixed : side;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      float s = 0.0f;
      for (std::size_t k = 0; k < n; ++k)
        s += (TransposeLeft ? l[k * n + i] : l[i * n + k]) *
             (TransposeRight ? r[j * n + k] : r[k * n + j]);
      out[i * n + j] = s;
    }
}

// Four floats in one vector register (a row of a 4 x 4 block); the vector operators work lane
// by lane with the scalar rounding of each lane.
using Row4 = float __attribute__((vector_size(16)));

Row4 load_row(const float* p) {
  Row4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store_row(float* p, Row4 v) { std::memcpy(p, &v, sizeof v); }
Row4 splat(float s) { return Row4{s, s, s, s}; }

// out = L R for 4 x 4 row-major matrices, row i of out being the rows of R scaled by L's row i
// and added from 0 in k order: every value is the sum `product` forms, term by term.
void product4(const float* l, const float* r, float* out) {
  const Row4 r0 = load_row(r), r1 = load_row(r + 4), r2 = load_row(r + 8), r3 = load_row(r + 12);
  for (std::size_t i = 0; i < 4; ++i) {
    Row4 s = Row4{};
    s += splat(l[4 * i]) * r0;
    s += splat(l[4 * i + 1]) * r1;
    s += splat(l[4 * i + 2]) * r2;
    s += splat(l[4 * i + 3]) * r3;
    store_row(out + 4 * i, s);
  }
}

// Eight floats: a row of each of two 4 x 4 blocks.
using Pair8 = float __attribute__((vector_size(32)));

// Loads and stores by reference: a 32-byte vector passed by value changes the calling
// convention with AVX.
[[gnu::always_inline]] inline void load_pair(Pair8& v, const float* lo, const float* hi) {
  std::memcpy(&v, lo, 4 * sizeof(float));
  std::memcpy(reinterpret_cast<char*>(&v) + 4 * sizeof(float), hi, 4 * sizeof(float));
}
[[gnu::always_inline]] inline void store_pair(float* lo, float* hi, const Pair8& v) {
  std::memcpy(lo, &v, 4 * sizeof(float));
  std::memcpy(hi, reinterpret_cast<const char*>(&v) + 4 * sizeof(float), 4 * sizeof(float));
}

using Quad16 = float __attribute__((vector_size(64)));

[[gnu::always_inline]] inline void load_quad(Quad16& v, const float* a, const float* b,
                                             const float* c, const float* d) {
  char* o = reinterpret_cast<char*>(&v);
  std::memcpy(o, a, 4 * sizeof(float));
  std::memcpy(o + 4 * sizeof(float), b, 4 * sizeof(float));
  std::memcpy(o + 8 * sizeof(float), c, 4 * sizeof(float));
  std::memcpy(o + 12 * sizeof(float), d, 4 * sizeof(float));
}
[[gnu::always_inline]] inline void store_quad(float* a, float* b, float* c, float* d,
                                              const Quad16& v) {
  const char* o = reinterpret_cast<const char*>(&v);
  std::memcpy(a, o, 4 * sizeof(float));
  std::memcpy(b, o + 4 * sizeof(float), 4 * sizeof(float));
  std::memcpy(c, o + 8 * sizeof(float), 4 * sizeof(float));
  std::memcpy(d, o + 12 * sizeof(float), 4 * sizeof(float));
}

// Whether the processor runs the AVX-512 clones.
bool wide_lanes() {
  return base::cpu::has_avx512();
}

// Row i of (L X) R for two 4 x 4 blocks X at once, xr holding X's rows (a row of each block a
// register) and rr R's rows on both halves: L X takes L's values on both halves, (L X) R each
// half's own values of L X, each product product4's, the four terms added from 0 in k order.
[[gnu::always_inline]] inline void pair_row(const Pair8 (&xr)[4], const float* __restrict l,
                                            const Pair8 (&rr)[4], std::size_t i, Pair8& o) {
  Pair8 a = Pair8{};
  a += l[4 * i] * xr[0];
  a += l[4 * i + 1] * xr[1];
  a += l[4 * i + 2] * xr[2];
  a += l[4 * i + 3] * xr[3];
  o = Pair8{};
  o += __builtin_shufflevector(a, a, 0, 0, 0, 0, 4, 4, 4, 4) * rr[0];
  o += __builtin_shufflevector(a, a, 1, 1, 1, 1, 5, 5, 5, 5) * rr[1];
  o += __builtin_shufflevector(a, a, 2, 2, 2, 2, 6, 6, 6, 6) * rr[2];
  o += __builtin_shufflevector(a, a, 3, 3, 3, 3, 7, 7, 7, 7) * rr[3];
}

// pair_row without the 0 that starts each sum: the first term itself where that sum is 0 + the
// first term. The two differ only where the first term is -0 (0 + -0 is +0), and then only in
// the sign of a zero: every sum, difference and product after it (with finite factors) keeps
// that, a comparison of magnitudes and the hard threshold's mask do not see it, and the
// aggregate's sums, which start at +0, never hold -0 and so come out the same. Only the
// four-channel step on AVX2 takes it, whose blocks end in those sums.
[[gnu::always_inline]] inline void pair_row_unstarted(const Pair8 (&xr)[4],
                                                      const float* __restrict l,
                                                      const Pair8 (&rr)[4], std::size_t i,
                                                      Pair8& o) {
  Pair8 a = l[4 * i] * xr[0];
  a += l[4 * i + 1] * xr[1];
  a += l[4 * i + 2] * xr[2];
  a += l[4 * i + 3] * xr[3];
  o = __builtin_shufflevector(a, a, 0, 0, 0, 0, 4, 4, 4, 4) * rr[0];
  o += __builtin_shufflevector(a, a, 1, 1, 1, 1, 5, 5, 5, 5) * rr[1];
  o += __builtin_shufflevector(a, a, 2, 2, 2, 2, 6, 6, 6, 6) * rr[2];
  o += __builtin_shufflevector(a, a, 3, 3, 3, 3, 7, 7, 7, 7) * rr[3];
}

// Every 4 x 4 block X of m blocks in a row becomes (L X) R, each product product4's: value by
// value the four terms added from 0 in k order. Two blocks a step, as pair_row forms them.
template <bool Quads>
[[gnu::always_inline]] inline void blocks4_body(float* __restrict x, std::size_t m,
                                                const float* __restrict l,
                                                const float* __restrict r) {
  std::size_t j = 0;
  if constexpr (Quads) {
    // Four blocks a step, a row of each in one register of sixteen (AVX-512's width; two or
    // four registers without): the same lanes' arithmetic as the pairs below.
    Quad16 rr[4];
    for (std::size_t k = 0; k < 4; ++k)
      load_quad(rr[k], r + 4 * k, r + 4 * k, r + 4 * k, r + 4 * k);
    for (; j + 4 <= m; j += 4) {
      float* p = x + 16 * j;
      Quad16 xr[4];
      for (std::size_t k = 0; k < 4; ++k)
        load_quad(xr[k], p + 4 * k, p + 16 + 4 * k, p + 32 + 4 * k, p + 48 + 4 * k);
      for (std::size_t i = 0; i < 4; ++i) {
        Quad16 a = Quad16{};
        a += l[4 * i] * xr[0];
        a += l[4 * i + 1] * xr[1];
        a += l[4 * i + 2] * xr[2];
        a += l[4 * i + 3] * xr[3];
        Quad16 o = Quad16{};
        o += __builtin_shufflevector(a, a, 0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12) *
             rr[0];
        o += __builtin_shufflevector(a, a, 1, 1, 1, 1, 5, 5, 5, 5, 9, 9, 9, 9, 13, 13, 13, 13) *
             rr[1];
        o += __builtin_shufflevector(a, a, 2, 2, 2, 2, 6, 6, 6, 6, 10, 10, 10, 10, 14, 14, 14, 14) *
             rr[2];
        o += __builtin_shufflevector(a, a, 3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15) *
             rr[3];
        store_quad(p + 4 * i, p + 16 + 4 * i, p + 32 + 4 * i, p + 48 + 4 * i, o);
      }
    }
  }
  Pair8 rr[4];
  for (std::size_t k = 0; k < 4; ++k) load_pair(rr[k], r + 4 * k, r + 4 * k);
  for (; j + 2 <= m; j += 2) {
    float* p = x + 16 * j;
    Pair8 xr[4];
    for (std::size_t k = 0; k < 4; ++k) load_pair(xr[k], p + 4 * k, p + 16 + 4 * k);
    for (std::size_t i = 0; i < 4; ++i) {
      Pair8 o;
      pair_row(xr, l, rr, i, o);
      store_pair(p + 4 * i, p + 16 + 4 * i, o);
    }
  }
  for (; j < m; ++j) {
    float a[16];
    product4(l, x + 16 * j, a);
    product4(a, r, x + 16 * j);
  }
}

// The four-block step only where registers of sixteen exist: with 256 bits the compiler keeps
// those vectors on the stack and moves their halves through general registers, slower than the
// pairs alone.
[[gnu::target_clones("arch=x86-64-v4", "default")]] void blocks4_quads(
    float* __restrict x, std::size_t m, const float* __restrict l, const float* __restrict r) {
  blocks4_body<true>(x, m, l, r);
}

[[gnu::target_clones("avx2", "default")]] void blocks4_pairs(
    float* __restrict x, std::size_t m, const float* __restrict l, const float* __restrict r) {
  blocks4_body<false>(x, m, l, r);
}

void blocks4(float* __restrict x, std::size_t m, const float* __restrict l,
             const float* __restrict r) {
  if (wide_lanes())
    blocks4_quads(x, m, l, r);
  else
    blocks4_pairs(x, m, l, r);
}

}  // namespace

std::optional<Params> derive_params(const Bm3dConfig& config, std::uint64_t t, float sigma) {
  Params p;
  p.block = static_cast<std::size_t>(std::clamp<std::uint64_t>(config.block, 2, 16));
  if (t < p.block) return std::nullopt;
  p.step = static_cast<std::size_t>(config.step);
  p.radius = static_cast<std::size_t>(std::min<std::uint64_t>(config.search, t));
  p.cap = config.cap == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(config.cap, 64));
  const auto& k = config.lambda_knots;
  p.lambda = k[0].lambda;
  if (std::isfinite(sigma) && sigma > k[0].sigma) {
    p.lambda = k[5].lambda;
    for (std::size_t i = 0; i + 1 < k.size(); ++i) {
      const float lo = k[i].sigma, hi = k[i + 1].sigma;
      if (!(lo > 0.0f) || !std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo)) continue;
      if (sigma > lo && sigma <= hi) {
        p.lambda = k[i].lambda +
                   (k[i + 1].lambda - k[i].lambda) * std::log(sigma / lo) / std::log(hi / lo);
        break;
      }
    }
  }
  p.tau_hard = config.tau_hard;
  p.tau_wiener = config.tau_wiener;
  p.strength = config.strength;
  p.wiener = config.wiener;
  return p;
}

Tables transforms(std::size_t n) {
  Tables t{n, std::vector<float>(n * n), std::vector<float>(n * n)};
  const float pi = 3.1415927f;
  const float nf = static_cast<float>(n);
  for (std::size_t k = 0; k < n; ++k) {
    const float alpha = k == 0 ? std::sqrt(1.0f / nf) : std::sqrt(2.0f / nf);
    for (std::size_t i = 0; i < n; ++i) {
      const float angle = pi * static_cast<float>(2 * i + 1) * static_cast<float>(k) / (2.0f * nf);
      t.dct[k * n + i] = alpha * std::cos(angle);
    }
  }
  std::vector<float> w(n, 1.0f);
  if (n > 1) {
    for (std::size_t i = 0; i < n; ++i) {
      const double x = 2.0 * static_cast<double>(i) / static_cast<double>(n - 1) - 1.0;
      w[i] = static_cast<float>(bessel_i0(2.0 * std::sqrt(std::max(1.0 - x * x, 0.0))) /
                                2.2795851);
    }
  }
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) t.window[r * n + c] = w[r] * w[c];
  return t;
}

std::vector<std::size_t> reference_positions(std::size_t d, std::size_t step) {
  if (step == 0) step = 1;
  std::vector<std::size_t> out;
  for (std::size_t p = 0; p < d; p += step) out.push_back(p);
  if (d > 0 && out.back() != d - 1) out.push_back(d - 1);
  return out;
}

namespace {

// hadamard4 of four planes of equal length, in place.
template <class Channels>
void hadamard4_in_place(Channels& p) {
  const std::size_t len = p[0].size();
  for (std::size_t i = 0; i < len; ++i) {
    const float p0 = p[0][i], p1 = p[1][i], p2 = p[2][i], p3 = p[3][i];
    p[0][i] = (p0 + p1 + p2 + p3) * 0.5f;
    p[1][i] = (p0 - p1 + p2 - p3) * 0.5f;
    p[2][i] = (p0 + p1 - p2 - p3) * 0.5f;
    p[3][i] = (p0 - p1 - p2 + p3) * 0.5f;
  }
}

}  // namespace

Planes hadamard4(std::span<const std::vector<float>> planes) {
  const std::size_t len = planes.empty() ? 0 : planes[0].size();
  Planes out(4, std::vector<float>(len));
  auto at = [&](std::size_t k, std::size_t i) {
    return k < planes.size() && i < planes[k].size() ? planes[k][i] : 0.0f;
  };
  for (std::size_t i = 0; i < len; ++i) {
    const float p0 = at(0, i), p1 = at(1, i), p2 = at(2, i), p3 = at(3, i);
    out[0][i] = (p0 + p1 + p2 + p3) * 0.5f;
    out[1][i] = (p0 - p1 + p2 - p3) * 0.5f;
    out[2][i] = (p0 + p1 - p2 - p3) * 0.5f;
    out[3][i] = (p0 - p1 - p2 + p3) * 0.5f;
  }
  return out;
}

namespace {

// The mean squared difference of the blocks at references [lo, hi) of one reference row: the
// column sums of its n plane rows (rows of nr values, from `sums`) added from 0 in row order and
// scaled, all references of the row at once.
[[gnu::target_clones("avx2", "default")]] void column_distances(const float* __restrict sums,
                                                                std::size_t nr, std::size_t n,
                                                                std::size_t lo, std::size_t hi,
                                                                float inv_area,
                                                                float* __restrict out) {
  for (std::size_t b = lo; b < hi; ++b) out[b] = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float* row = sums + i * nr;
    for (std::size_t b = lo; b < hi; ++b) out[b] += row[b];
  }
  for (std::size_t b = lo; b < hi; ++b) out[b] *= inv_area;
}

// Eight floats in one vector register.
using Vec8 = float __attribute__((vector_size(32)));

// Loads by reference: a 32-byte vector passed by value changes the calling convention with AVX.
[[gnu::always_inline]] inline void load8(Vec8& v, const float* p) { std::memcpy(&v, p, sizeof v); }

// Row y of the t x t plane src as four parts of w4 values, column c at ((4 y + c % 4) w4 + c / 4).
[[gnu::target_clones("avx2", "default")]] void split_columns(const float* __restrict src,
                                                             std::size_t t, std::size_t w4,
                                                             float* __restrict out) {
  for (std::size_t y = 0; y < t; ++y) {
    const float* const row = src + y * t;
    float* const part = out + 4 * y * w4;
    const std::size_t whole = t / 4;
    for (std::size_t k = 0; k < whole; ++k) {
      part[k] = row[4 * k];
      part[w4 + k] = row[4 * k + 1];
      part[2 * w4 + k] = row[4 * k + 2];
      part[3 * w4 + k] = row[4 * k + 3];
    }
    for (std::size_t c = 4 * whole; c < t; ++c) part[(c % 4) * w4 + c / 4] = row[c];
  }
}

// The squared differences of runs of four values summed, the four terms added from 0 in order,
// for `count` runs whose values lie in planes split by column: run k's at a[j][k] and b[j][k]
// (j = 0 .. 3), so that each register holds the same place of eight runs without a shuffle.
[[gnu::target_clones("avx2", "default")]] void block_sums4_split(const float* const* __restrict a,
                                                                 const float* const* __restrict b,
                                                                 std::size_t count,
                                                                 float* __restrict sums) {
  const float *const a0 = a[0], *const a1 = a[1], *const a2 = a[2], *const a3 = a[3];
  const float *const b0 = b[0], *const b1 = b[1], *const b2 = b[2], *const b3 = b[3];
  for (std::size_t k = 0; k < count; ++k) {
    const float e0 = a0[k] - b0[k], e1 = a1[k] - b1[k], e2 = a2[k] - b2[k], e3 = a3[k] - b3[k];
    // 0 + e0 e0 is e0 e0 itself: a square is never -0.
    sums[k] = ((e0 * e0 + e1 * e1) + e2 * e2) + e3 * e3;
  }
}

// The references of [lo, hi) whose distance may enter their list: within tau, and nearer than
// the bar of a full list (a tie with the farthest comes later in scan order and stays out).
// Their indexes go to `kept` in order; returns how many.
[[gnu::target_clones("avx2", "default")]] std::size_t screen_candidates(
    const float* __restrict distance, const float* __restrict bar, std::size_t lo,
    std::size_t hi, float tau, std::uint32_t* __restrict kept) {
  std::size_t k = 0;
  for (std::size_t b = lo; b < hi; ++b) {
    const float v = distance[b];
    kept[k] = static_cast<std::uint32_t>(b);
    k += static_cast<std::size_t>((v <= tau) & !(v >= bar[b]));
  }
  return k;
}

bool avx2_lanes() {
  return base::cpu::has_avx2();
}

// column_distances and then screen_candidates for blocks of four rows, in one pass of eight
// references a step: the same sums in the same order, the same test, and the references that
// pass taken from the bits of the test, so that a step where none passes (most of them, once
// the lists are full) costs no more than its sums.
[[gnu::target("avx2")]] std::size_t distances_and_candidates4(
    const float* __restrict sums, std::size_t nr, std::size_t lo, std::size_t hi, float inv_area,
    const float* __restrict bar, float tau, float* __restrict distance,
    std::uint32_t* __restrict kept) {
  const float* const r0 = sums;
  const float* const r1 = sums + nr;
  const float* const r2 = sums + 2 * nr;
  const float* const r3 = sums + 3 * nr;
  const __m256 scale = _mm256_set1_ps(inv_area), limit = _mm256_set1_ps(tau);
  std::size_t k = 0, b = lo;
  for (; b + 8 <= hi; b += 8) {
    __m256 v = _mm256_add_ps(_mm256_setzero_ps(), _mm256_loadu_ps(r0 + b));
    v = _mm256_add_ps(v, _mm256_loadu_ps(r1 + b));
    v = _mm256_add_ps(v, _mm256_loadu_ps(r2 + b));
    v = _mm256_add_ps(v, _mm256_loadu_ps(r3 + b));
    v = _mm256_mul_ps(v, scale);
    _mm256_storeu_ps(distance + b, v);
    const __m256 pass = _mm256_and_ps(_mm256_cmp_ps(v, limit, _CMP_LE_OQ),
                                      _mm256_cmp_ps(v, _mm256_loadu_ps(bar + b), _CMP_NGE_UQ));
    for (unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(pass)); bits != 0; bits &= bits - 1)
      kept[k++] = static_cast<std::uint32_t>(b + static_cast<std::size_t>(std::countr_zero(bits)));
  }
  for (; b < hi; ++b) {
    float v = 0.0f;
    v += r0[b];
    v += r1[b];
    v += r2[b];
    v += r3[b];
    v *= inv_area;
    distance[b] = v;
    kept[k] = static_cast<std::uint32_t>(b);
    k += static_cast<std::size_t>((v <= tau) & !(v >= bar[b]));
  }
  return k;
}

// Each kept candidate b (kept[0 .. nk)) enters list b of a reference row: lists of cap
// distances and positions from dist and pos, count and bar one a list. The candidate's position
// is origin + refs[b].
// The list is sorted and holds numbers only, so the place after its last distance at or below
// the candidate's (upper_bound's) is the count of those: counted without branches, which a
// search over so few values would mispredict half the time. Lists of eight (the default cap)
// are one register each: the place counted over the list's lanes, the values from it on moved
// up a lane by a shuffle (the last falling out of a full list; lanes past the count, which
// nothing reads, take any values).
[[gnu::target_clones("avx2", "default")]] void enter_candidates(
    const std::uint32_t* __restrict kept, std::size_t nk, const float* __restrict distance,
    const std::size_t* __restrict refs, std::int64_t origin, std::size_t cap,
    float* __restrict dist, std::uint32_t* __restrict pos, std::uint32_t* __restrict count,
    float* __restrict bar) {
  using Int8 = std::int32_t __attribute__((vector_size(32)));
  for (std::size_t k = 0; k < nk; ++k) {
    const std::size_t b = kept[k];
    const float d = distance[b];
    const std::uint32_t p = static_cast<std::uint32_t>(origin + static_cast<std::int64_t>(refs[b]));
    float* const ld = dist + b * cap;
    std::uint32_t* const lp = pos + b * cap;
    std::uint32_t& c = count[b];
    if (cap == 8) {
      constexpr Int8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
      Vec8 l;
      Int8 q;
      std::memcpy(&l, ld, sizeof l);
      std::memcpy(&q, lp, sizeof q);
      // Minus the count of live lanes at or below d, in every lane.
      Int8 at = (l <= d) & (lane < static_cast<std::int32_t>(c));
      at += __builtin_shufflevector(at, at, 4, 5, 6, 7, 0, 1, 2, 3);
      at += __builtin_shufflevector(at, at, 2, 3, 0, 1, 6, 7, 4, 5);
      at += __builtin_shufflevector(at, at, 1, 0, 3, 2, 5, 4, 7, 6);
      const Int8 keep = lane < -at, here = lane == -at;
      const Int8 lb = __builtin_bit_cast(Int8, l);
      const Int8 lm = __builtin_shufflevector(lb, lb, 0, 0, 1, 2, 3, 4, 5, 6);
      const Int8 qm = __builtin_shufflevector(q, q, 0, 0, 1, 2, 3, 4, 5, 6);
      const Int8 dl = Int8{} + std::bit_cast<std::int32_t>(d);
      const Int8 pl = Int8{} + static_cast<std::int32_t>(p);
      const Int8 lo = (lb & keep) | (dl & here) | (lm & ~(keep | here));
      const Int8 qo = (q & keep) | (pl & here) | (qm & ~(keep | here));
      std::memcpy(ld, &lo, sizeof lo);
      std::memcpy(lp, &qo, sizeof qo);
      if (c < 8) ++c;
      if (c >= 8) bar[b] = std::bit_cast<float>(lo[7]);
      continue;
    }
    std::size_t at = 0;
    for (std::size_t k2 = 0; k2 < c; ++k2) at += static_cast<std::size_t>(ld[k2] <= d);
    const std::size_t last = std::min<std::size_t>(c, cap - 1);
    for (std::size_t k2 = last; k2 > at; --k2) {
      ld[k2] = ld[k2 - 1];
      lp[k2] = lp[k2 - 1];
    }
    ld[at] = d;
    lp[at] = p;
    if (c < cap) ++c;
    if (c >= cap) bar[b] = ld[c - 1];
  }
}

}  // namespace

Groups match_blocks(std::span<const float> plane, std::size_t t, const Params& params, float tau) {
  const std::size_t n = params.block;
  Groups groups;
  if (n == 0 || t < n || plane.size() != t * t) return groups;
  const std::size_t d = t - n + 1;
  const std::vector<std::size_t> refs = reference_positions(d, params.step);
  const std::size_t nr = refs.size();
  const std::size_t cap = std::max<std::size_t>(params.cap, 1);
  const std::int64_t radius = static_cast<std::int64_t>(params.radius);
  const float inv_area = 1.0f / static_cast<float>(n * n);

  // Every reference's sorted list, bounded by cap, the reference itself first.
  std::vector<float> dist(nr * nr * cap);
  std::vector<std::uint32_t> pos(nr * nr * cap);
  std::vector<std::uint32_t> count(nr * nr, 1);
  for (std::size_t a = 0; a < nr; ++a) {
    for (std::size_t b = 0; b < nr; ++b) {
      const std::size_t r = a * nr + b;
      dist[r * cap] = 0.0f;
      pos[r * cap] = static_cast<std::uint32_t>(refs[a] * t + refs[b]);
    }
  }

  // Column sums of the squared-difference image at the reference columns, one row per plane row
  // (col_sums, below). Each sum adds its n terms from 0 in order, whichever way the loops run.
  std::vector<float> row_distance(nr);
  std::vector<std::uint32_t> kept(nr);
  // A reference's bar: the farthest distance of its full list, NaN while the list has room (no
  // distance is at or past NaN). A cap of one block is full with the reference alone, at 0.
  std::vector<float> bar(nr * nr, cap > 1 ? std::numeric_limits<float>::quiet_NaN() : 0.0f);
  // The references on the step's grid (refs[b] == b * step), whose blocks' sums the row kernel
  // forms eight at a time.
  std::size_t grid = 0;
  while (grid < nr && refs[grid] == grid * params.step) ++grid;
  const bool grid_rows = n == 4 && params.step == 4;
  // For those, the plane's columns split by their remainder mod 4, each row's four parts one
  // after another: column c of row y at ((4 y + c % 4) w4 + c / 4).
  // Kept by the thread, as the four-channel step's stack is: fresh pages for every tile cost
  // more than the split itself.
  const std::size_t w4 = (t + 3) / 4;
  thread_local std::vector<float> split;
  if (grid_rows && grid > 0) {
    if (split.size() < 4 * t * w4) split.resize(4 * t * w4);
    split_columns(plane.data(), t, w4, split.data());
  }
  const std::int64_t ti = static_cast<std::int64_t>(t), di = static_cast<std::int64_t>(d);
  // The references whose position moved by `delta` stays in [0, d): refs[lo, hi).
  const auto inside = [&](std::int64_t delta) {
    std::size_t lo = 0, hi = nr;
    while (lo < nr && static_cast<std::int64_t>(refs[lo]) + delta < 0) ++lo;
    while (hi > lo && static_cast<std::int64_t>(refs[hi - 1]) + delta >= di) --hi;
    return std::pair{lo, hi};
  };
  // inside(delta) for each displacement along an axis, -radius .. radius.
  std::vector<std::pair<std::size_t, std::size_t>> shifted;
  for (std::int64_t delta = -radius; delta <= radius; ++delta) shifted.push_back(inside(delta));
  // References at least a block apart take one reference row at a time through every
  // displacement, its n plane rows' sums (rows 0 .. n of col_sums) and its lists staying in the
  // first-level cache, where a displacement's sums of the whole plane did not; each list still
  // sees the displacements in scan order. Closer references share their rows: the whole plane a
  // displacement.
  const bool by_row = params.step >= n;
  std::vector<float> col_sums((by_row ? n : t) * nr);
  for (std::size_t band = 0; band < (by_row ? nr : 1); ++band) {
    for (std::int64_t dy = -radius; dy <= radius; ++dy) {
      auto [a_lo, a_hi] = shifted[static_cast<std::size_t>(dy + radius)];
      if (by_row) {
        if (band < a_lo || band >= a_hi) continue;
        a_lo = band;
        a_hi = band + 1;
      }
      for (std::int64_t dx = -radius; dx <= radius; ++dx) {
        if (dy == 0 && dx == 0) continue;
        const auto [b_lo, b_hi] = shifted[static_cast<std::size_t>(dx + radius)];
        // The plane rows whose sums are formed, and the first one's row of col_sums.
        const std::int64_t y_lo =
            by_row ? static_cast<std::int64_t>(refs[band]) : std::max<std::int64_t>(0, -dy);
        const std::int64_t y_hi =
            by_row ? y_lo + static_cast<std::int64_t>(n) : std::min(ti, ti - dy);
        const std::int64_t first = by_row ? y_lo : 0;
        // The references on the grid take their block sums from the split plane, each run's column
        // 4 b + j of the reference row and 4 b + j + dx = 4 (b + q) + j + r of the other: the
        // parts' starts at row y_lo, moved down a row at a time.
        const std::size_t e = grid_rows ? std::min(grid, b_hi) : b_lo;
        const bool on_grid = b_lo < e;
        const float* xs[4];
        const float* ys[4];
        if (on_grid) {
          const std::int64_t q = dx >= 0 ? dx / 4 : -((3 - dx) / 4), r = dx - 4 * q;
          const std::int64_t w = static_cast<std::int64_t>(w4),
                             bl = static_cast<std::int64_t>(b_lo);
          for (std::int64_t j = 0; j < 4; ++j) {
            xs[j] = split.data() + ((4 * y_lo + j) * w + bl);
            ys[j] =
                split.data() + ((4 * (y_lo + dy) + ((j + r) & 3)) * w + q + ((j + r) >> 2) + bl);
          }
        }
        for (std::int64_t y = y_lo; y < y_hi; ++y) {
          const float* row = plane.data() + y * ti;
          const float* other = plane.data() + (y + dy) * ti + dx;
          float* sums = col_sums.data() + static_cast<std::size_t>(y - first) * nr;
          std::size_t b = b_lo;
          if (on_grid) {
            block_sums4_split(xs, ys, e - b, sums + b);
            for (std::size_t j = 0; j < 4; ++j) {
              xs[j] += 4 * w4;
              ys[j] += 4 * w4;
            }
            b = e;
          }
          for (; b < b_hi; ++b) {
            float s = 0.0f;
            for (std::size_t j = 0; j < n; ++j) {
              const float e = row[refs[b] + j] - other[refs[b] + j];
              s += e * e;
            }
            sums[b] = s;
          }
        }
        for (std::size_t a = a_lo; a < a_hi; ++a) {
          const std::int64_t cy = static_cast<std::int64_t>(refs[a]) + dy;
          const float* const rows =
              col_sums.data() +
              static_cast<std::size_t>(static_cast<std::int64_t>(refs[a]) - first) * nr;
          std::size_t nk;
          if (n == 4 && avx2_lanes()) {
            nk = distances_and_candidates4(rows, nr, b_lo, b_hi, inv_area, bar.data() + a * nr, tau,
                                           row_distance.data(), kept.data());
          } else {
            column_distances(rows, nr, n, b_lo, b_hi, inv_area, row_distance.data());
            nk = screen_candidates(row_distance.data(), bar.data() + a * nr, b_lo, b_hi, tau,
                                   kept.data());
          }
          const std::size_t row = a * nr;
          enter_candidates(kept.data(), nk, row_distance.data(), refs.data(), cy * ti + dx, cap,
                           dist.data() + row * cap, pos.data() + row * cap, count.data() + row,
                           bar.data() + row);
        }
      }
    }
  }

  groups.starts.reserve(nr * nr + 1);
  groups.starts.push_back(0);
  for (std::size_t r = 0; r < nr * nr; ++r) {
    const std::size_t m = power_of_two_below(count[r]);
    groups.positions.insert(groups.positions.end(), pos.begin() + r * cap,
                            pos.begin() + r * cap + m);
    groups.starts.push_back(static_cast<std::uint32_t>(groups.positions.size()));
  }
  return groups;
}

void haar_stack(std::span<float> v, bool forward) {
  const std::size_t m = v.size();
  if (m < 2) return;
  const float h = 0.70710677f;
  float t[64];
  if (forward) {
    for (std::size_t len = m; len >= 2; len /= 2) {
      const std::size_t half = len / 2;
      for (std::size_t i = 0; i < half; ++i) {
        t[i] = (v[2 * i] + v[2 * i + 1]) * h;
        t[half + i] = (v[2 * i] - v[2 * i + 1]) * h;
      }
      std::copy(t, t + len, v.begin());
    }
  } else {
    for (std::size_t len = 2; len <= m; len *= 2) {
      const std::size_t half = len / 2;
      for (std::size_t i = 0; i < half; ++i) {
        t[2 * i] = (v[i] + v[half + i]) * h;
        t[2 * i + 1] = (v[i] - v[half + i]) * h;
      }
      std::copy(t, t + len, v.begin());
    }
  }
}

namespace {

// haar_stack along the stack of m blocks of `area` values (m a power of two, 2 .. 64), every
// block position at once. Each level's differences go straight to their place in `out`, its sums
// to the other of `a` and `b` from those it reads (the last level's to out's first block), so
// that nothing is copied between levels; out then holds the result, copied back to v once. The
// inverse reads the differences from v and interleaves into a, b and, at the last level, out.
// Buffers of m * area values, apart from v and from each other. Area 0: the block's size is
// `area`; otherwise that size, known to the compiler.
template <std::size_t Area, bool CopyBack = true>
[[gnu::always_inline]] inline void haar_blocks_body(float* v, float* __restrict a,
                                                    float* __restrict b, float* __restrict out,
                                                    std::size_t m, std::size_t area_any,
                                                    bool forward) {
  const std::size_t area = Area != 0 ? Area : area_any;
  const float h = 0.70710677f;
  const auto pair = [&](float* __restrict sum, float* __restrict diff, const float* x,
                        const float* y) {
    for (std::size_t q = 0; q < area; ++q) {
      sum[q] = (x[q] + y[q]) * h;
      diff[q] = (x[q] - y[q]) * h;
    }
  };
  if (forward) {
    const float* src = v;
    float* sums = a;
    for (std::size_t len = m; len >= 2; len /= 2) {
      const std::size_t half = len / 2;
      float* to = half == 1 ? out : sums;
      for (std::size_t i = 0; i < half; ++i)
        pair(to + i * area, out + (half + i) * area, src + 2 * i * area, src + (2 * i + 1) * area);
      src = to;
      sums = to == a ? b : a;
    }
  } else {
    const float* src = v;
    float* to = a;
    for (std::size_t len = 2; len <= m; len *= 2) {
      const std::size_t half = len / 2;
      if (len == m) to = out;
      for (std::size_t i = 0; i < half; ++i)
        pair(to + 2 * i * area, to + (2 * i + 1) * area, src + i * area, v + (half + i) * area);
      src = to;
      to = to == a ? b : a;
    }
  }
  if constexpr (CopyBack) std::memcpy(v, out, m * area * sizeof(float));
}

// haar_blocks_body of blocks of 64 values (four channels' 4 x 4 blocks side by side), the result
// left in `out` rather than copied back into v.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void haar_wide(
    const float* v, float* __restrict a, float* __restrict b, float* __restrict out, std::size_t m,
    bool forward) {
  haar_blocks_body<64, false>(const_cast<float*>(v), a, b, out, m, 64, forward);
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void haar_blocks16(
    float* v, float* __restrict a, float* __restrict b, float* __restrict out, std::size_t m,
    bool forward) {
  haar_blocks_body<16>(v, a, b, out, m, 16, forward);
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void haar_blocks_any(
    float* v, float* __restrict a, float* __restrict b, float* __restrict out, std::size_t m,
    std::size_t area, bool forward) {
  haar_blocks_body<0>(v, a, b, out, m, area, forward);
}

}  // namespace

void transform_group(std::span<float> stack, std::size_t m, const Tables& tables, bool forward) {
  const std::size_t n = tables.n, area = n * n;
  const float* c = tables.dct.data();
  float a[256];
  float g[64];
  auto blocks_of = [&]<std::size_t Fixed>() {
    for (std::size_t j = 0; j < m; ++j) {
      float* x = stack.data() + j * area;
      if (forward) {
        product<false, false, Fixed>(c, x, a, n);  // C X
        product<false, true, Fixed>(a, c, x, n);   // (C X) C^T
      } else {
        product<true, false, Fixed>(c, x, a, n);   // C^T X
        product<false, false, Fixed>(a, c, x, n);  // (C^T X) C
      }
    }
  };
  auto blocks = [&] {
    if (n == 4) {
      // C X C^T and C^T X C as products of rows: (C X) C^T takes C^T's rows, C^T X its columns.
      float ct[16];
      for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t k = 0; k < 4; ++k) ct[k * 4 + i] = c[i * 4 + k];
      if (forward)
        blocks4(stack.data(), m, c, ct);
      else
        blocks4(stack.data(), m, ct, c);
    } else {
      blocks_of.template operator()<0>();
    }
  };
  auto along = [&] {
    if (m < 2) return;
    if ((m & (m - 1)) == 0 && m <= 64 && area <= 256) {
      // The same butterflies as haar_stack, on whole blocks at a time: every position of the
      // block gets the arithmetic of its own column, in loops the compiler vectorises.
      thread_local std::vector<float> rows(3 * 64 * 256);
      float* const a = rows.data();
      float* const b = a + 64 * 256;
      float* const out = b + 64 * 256;
      if (area == 16)
        haar_blocks16(stack.data(), a, b, out, m, forward);
      else
        haar_blocks_any(stack.data(), a, b, out, m, area, forward);
      return;
    }
    for (std::size_t q = 0; q < area; ++q) {
      for (std::size_t j = 0; j < m; ++j) g[j] = stack[j * area + q];
      haar_stack(std::span(g, m), forward);
      for (std::size_t j = 0; j < m; ++j) stack[j * area + q] = g[j];
    }
  };
  if (forward) {
    blocks();
    along();
  } else {
    along();
    blocks();
  }
}

// Four values a step, the quotient formed in every lane and kept where the weight is positive.
void write_ratios(const float* num, const float* den, const float* y, std::size_t n, float* o) {
  using Mask4 = std::int32_t __attribute__((vector_size(16)));
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Row4 d = load_row(den + i);
    const Mask4 positive = d > Row4{};
    const Mask4 q = __builtin_bit_cast(Mask4, load_row(num + i) / d);
    const Mask4 keep = __builtin_bit_cast(Mask4, load_row(y + i));
    store_row(o + i, __builtin_bit_cast(Row4, (q & positive) | (keep & ~positive)));
  }
  for (; i < n; ++i) o[i] = den[i] > 0.0f ? num[i] / den[i] : y[i];
}

namespace {

// Sets the coefficients below the threshold in magnitude to 0 and counts the others, in a loop
// of selects the compiler vectorises.
[[gnu::target_clones("avx2", "default")]] std::size_t hard_threshold(float* __restrict v,
                                                                     std::size_t n,
                                                                     float threshold) {
  std::uint32_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t keep = 0u - static_cast<std::uint32_t>(!(std::fabs(v[i]) < threshold));
    v[i] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(v[i]) & keep);
    kept += keep & 1u;
  }
  return kept;
}

// hard_threshold of the four channels' blocks stacked as hard_four_into stacks them, m blocks
// of each: the coefficients each channel keeps counted into kept. Eight values a step, the
// test and the mask of hard_threshold in every lane, each channel's count summed from its lanes.
[[gnu::target_clones("avx2", "default")]] void hard_threshold_wide(float* __restrict v,
                                                                   std::size_t m, float threshold,
                                                                   std::uint32_t* __restrict kept) {
  using Bits8 = std::uint32_t __attribute__((vector_size(32)));
  const Vec8 bar = Vec8{} + threshold;
  Bits8 counts[4] = {};
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t ch = 0; ch < 4; ++ch) {
      float* const block = v + (4 * j + ch) * 16;
      for (std::size_t h = 0; h < 16; h += 8) {
        Vec8 x;
        load8(x, block + h);
        const Bits8 bits = __builtin_bit_cast(Bits8, x);
        const Vec8 magnitude = __builtin_bit_cast(Vec8, bits & 0x7FFFFFFFu);
        // All ones where the magnitude is not below the bar (a NaN's too).
        const Bits8 keep = ~__builtin_bit_cast(Bits8, magnitude < bar);
        const Bits8 out = bits & keep;
        std::memcpy(block + h, &out, sizeof out);
        counts[ch] += keep & 1u;
      }
    }
  }
  for (std::size_t ch = 0; ch < 4; ++ch) {
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < 8; ++i) count += counts[ch][i];
    kept[ch] += count;
  }
}

// The four-channel step's block transforms on AVX2 (without AVX-512's four-block step) take the
// blocks straight from the planes and give them straight back to the sums: the forward
// transform reads a group's rows where they lie, with no gathered copy in between, and the
// inverse adds each row of the result into the sums as soon as it is formed. The values are
// pair_row's, the sums the same terms in the same order as the gathered steps'.
bool fused_lanes() { return avx2_lanes() && !wide_lanes(); }

// load_pair and store_pair as the AVX instructions that move a register's halves: through
// byte copies g++ builds such a register from two 16-byte halves on the stack, whose 32-byte
// load then waits for both stores.
[[gnu::target("avx2"), gnu::always_inline]] inline void load_halves(Pair8& v, const float* lo,
                                                                    const float* hi) {
  v = __builtin_bit_cast(
      Pair8, _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1));
}
[[gnu::target("avx2"), gnu::always_inline]] inline void store_halves(float* lo, float* hi,
                                                                     const Pair8& v) {
  const __m256 x = __builtin_bit_cast(__m256, v);
  _mm_storeu_ps(lo, _mm256_castps256_ps128(x));
  _mm_storeu_ps(hi, _mm256_extractf128_ps(x, 1));
}

// The m blocks of a group (positions in `group`, rows t apart) of the four planes `src`,
// transformed to (L X) R into `stack` as hard_four_into stacks them: the block of position j
// and channel ch at (4 j + ch) 16. Channels 0 and 1, then 2 and 3, share a register.
[[gnu::target("avx2")]] void gather_blocks4(const float* const* __restrict src,
                                            const std::uint32_t* __restrict group, std::size_t m,
                                            std::size_t t, const float* __restrict l,
                                            const float* __restrict r, float* __restrict stack) {
  Pair8 rr[4];
  for (std::size_t k = 0; k < 4; ++k) load_halves(rr[k], r + 4 * k, r + 4 * k);
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t at = group[j];
    for (std::size_t c = 0; c < 4; c += 2) {
      const float* const lo = src[c] + at;
      const float* const hi = src[c + 1] + at;
      Pair8 xr[4];
      for (std::size_t k = 0; k < 4; ++k) load_halves(xr[k], lo + k * t, hi + k * t);
      float* const to = stack + (4 * j + c) * 16;
      for (std::size_t i = 0; i < 4; ++i) {
        Pair8 o;
        pair_row_unstarted(xr, l, rr, i, o);
        store_halves(to + 4 * i, to + 16 + 4 * i, o);
      }
    }
  }
}

// The blocks of `stack` (as gather_blocks4 leaves them) transformed to (L X) R, each row of a
// result added into the sums at once: sums hold the four channels `pitch` apart, each channel's
// numerator and weight of a position side by side (2 p and 2 p + 1), so that one register
// carries a block row's four of each. u holds each channel's window rows at its weight (u[16 ch
// + 4 r + k]); a row adds its coefficients times u to the numerators and u to the weights.
[[gnu::target("avx2")]] void spread_blocks4(const float* __restrict stack,
                                            const std::uint32_t* __restrict group, std::size_t m,
                                            std::size_t t, const float* __restrict l,
                                            const float* __restrict r, const float* __restrict u,
                                            float* __restrict sums, std::size_t pitch) {
  Pair8 rr[4];
  for (std::size_t k = 0; k < 4; ++k) load_halves(rr[k], r + 4 * k, r + 4 * k);
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t at = group[j];
    for (std::size_t c = 0; c < 4; c += 2) {
      const float* const from = stack + (4 * j + c) * 16;
      Pair8 xr[4];
      for (std::size_t k = 0; k < 4; ++k) load_halves(xr[k], from + 4 * k, from + 16 + 4 * k);
      float* const lo = sums + c * pitch + 2 * at;
      float* const hi = lo + pitch;
      for (std::size_t i = 0; i < 4; ++i) {
        Pair8 o, w;
        pair_row_unstarted(xr, l, rr, i, o);
        load_halves(w, u + 16 * c + 4 * i, u + 16 * (c + 1) + 4 * i);
        const __m256 terms = __builtin_bit_cast(__m256, o * w);
        const __m256 weights = __builtin_bit_cast(__m256, w);
        // Each channel's terms and weights interleaved: channel c's in the first half's places.
        const __m256 first = _mm256_unpacklo_ps(terms, weights);
        const __m256 second = _mm256_unpackhi_ps(terms, weights);
        float* const a = lo + 2 * i * t;
        float* const b = hi + 2 * i * t;
        _mm256_storeu_ps(
            a, _mm256_add_ps(_mm256_loadu_ps(a), _mm256_permute2f128_ps(first, second, 0x20)));
        _mm256_storeu_ps(
            b, _mm256_add_ps(_mm256_loadu_ps(b), _mm256_permute2f128_ps(first, second, 0x31)));
      }
    }
  }
}

// write_ratios over sums laid out as spread_blocks4 lays them (numerator and weight of a
// position side by side): o[i] = sums[2 i] / sums[2 i + 1] where the weight is positive, else
// y[i]. Eight positions a step; `o` may be `y` itself.
[[gnu::target("avx2")]] void write_ratios_paired(const float* sums, const float* y, std::size_t n,
                                                 float* o) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 a = _mm256_loadu_ps(sums + 2 * i), b = _mm256_loadu_ps(sums + 2 * i + 8);
    // The shuffles leave positions 0 1 4 5 | 2 3 6 7; the 64-bit permute puts them in order.
    const __m256 num = _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8));
    const __m256 den = _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8));
    const __m256 positive = _mm256_cmp_ps(den, _mm256_setzero_ps(), _CMP_GT_OQ);
    const __m256 q = _mm256_div_ps(num, den);
    _mm256_storeu_ps(o + i, _mm256_blendv_ps(_mm256_loadu_ps(y + i), q, positive));
  }
  for (; i < n; ++i) o[i] = sums[2 * i + 1] > 0.0f ? sums[2 * i] / sums[2 * i + 1] : y[i];
}

// One level of haar_wide forward on registers, Half pairs: the sums to x[0 .. Half), the
// differences to their place in y; then the levels below it.
template <std::size_t M, std::size_t Half>
[[gnu::target("avx2"), gnu::always_inline]] inline void haar_down(Vec8 (&x)[M], Vec8 (&y)[M]) {
  const float h = 0.70710677f;
#pragma GCC unroll 8
  for (std::size_t i = 0; i < Half; ++i) {
    const Vec8 p = x[2 * i], q = x[2 * i + 1];
    x[i] = (p + q) * h;
    y[Half + i] = (p - q) * h;
  }
  if constexpr (Half > 1) haar_down<M, Half / 2>(x, y);
}

// One level of haar_wide back on registers: the 2 Half values of x from the Half before them
// and y's differences of the level; then the levels above it.
template <std::size_t M, std::size_t Half>
[[gnu::target("avx2"), gnu::always_inline]] inline void haar_up(Vec8 (&x)[M], const Vec8 (&y)[M]) {
  const float h = 0.70710677f;
  Vec8 to[2 * Half];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < Half; ++i) {
    to[2 * i] = (x[i] + y[Half + i]) * h;
    to[2 * i + 1] = (x[i] - y[Half + i]) * h;
  }
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 2 * Half; ++i) x[i] = to[i];
  if constexpr (2 * Half < M) haar_up<M, 2 * Half>(x, y);
}

// haar_wide forward, hard_threshold_wide and haar_wide back of a group of M blocks of 64 values
// (M = 2, 4 or 8), eight values of every block at a time held in registers through all three:
// the same butterflies, test and mask per value, each value loaded and stored once rather than
// once a level. kept gains each channel's coefficients kept, as hard_threshold_wide counts them.
template <std::size_t M>
[[gnu::target("avx2")]] void haar_threshold_haar(float* __restrict stack, float threshold,
                                                 std::uint32_t* __restrict kept) {
  const __m256 bar = _mm256_set1_ps(threshold);
  const __m256 magnitude_bits = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256i counts[4] = {};
#pragma GCC unroll 8
  for (std::size_t c = 0; c < 8; ++c) {
    Vec8 x[M], y[M];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < M; ++j) load8(x[j], stack + 64 * j + 8 * c);
    haar_down<M, M / 2>(x, y);
    y[0] = x[0];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < M; ++j) {
      const __m256 v = __builtin_bit_cast(__m256, y[j]);
      // All ones where the magnitude is not below the bar (a NaN's too), which counts as -1.
      const __m256 keep = _mm256_cmp_ps(_mm256_and_ps(v, magnitude_bits), bar, _CMP_NLT_UQ);
      y[j] = __builtin_bit_cast(Vec8, _mm256_and_ps(v, keep));
      counts[c / 2] = _mm256_sub_epi32(counts[c / 2], _mm256_castps_si256(keep));
    }
    x[0] = y[0];
    haar_up<M, 1>(x, y);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < M; ++j) std::memcpy(stack + 64 * j + 8 * c, &x[j], sizeof x[j]);
  }
  for (std::size_t ch = 0; ch < 4; ++ch) {
    alignas(32) std::uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), counts[ch]);
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < 8; ++i) count += lanes[i];
    kept[ch] += count;
  }
}

// An output channel made ready for t x t values: a vector is sized when its turn comes (so the
// channels are not all held at once), a view is already in place.
void size_channel(std::vector<float>& channel, std::size_t n) { channel.resize(n); }
void size_channel(std::span<float>, std::size_t) {}

// The hard-threshold step of four channels of 4 x 4 blocks, every group of all four at once:
// its 4 m blocks stacked block by block, the four channels' blocks of one position side by side,
// so that one block transform takes all of them and one Haar pass along the stack takes the
// four channels' 64 values a position. Every value has the arithmetic, and every channel's
// aggregate the order of sums, of the channels filtered one after another. The results are
// written once all four channels are aggregated, so `out` may be `noisy` itself.
template <class Channels, class OutChannels>
void hard_four_into(const Channels& noisy, const Groups& groups, std::size_t t, float s,
                    float lambda, const Tables& tables, OutChannels& out) {
  constexpr std::size_t kArea = 16, kWide = 4 * kArea;
  const float threshold = lambda * s;
  const std::size_t plane = t * t;
  // The eight sums planes lie a cache line apart beyond their size, so that a position's eight
  // sums fall in eight sets of the cache rather than all in one.
  const std::size_t pitch = plane + 16;
  // Fused: four planes of a numerator and a weight a position, a cache line apart likewise.
  const bool fused = fused_lanes();
  const std::size_t pitch2 = 2 * plane + 16;
  base::uninit_vector<float> sums(fused ? 4 * pitch2 : 8 * pitch);
  // Fused, the sums' rows are zeroed just before a group first reaches them (rows [0, zeroed) of
  // every channel are): the groups go in reference order, so a few rows at a time, while they are
  // still in the cache for the groups that add into them, where zeroing the 2 MB up front left
  // them to be fetched again from further out.
  std::size_t zeroed = 0;
  const auto zero_rows_to = [&](std::size_t rows) {
    if (rows <= zeroed) return;
    for (std::size_t ch = 0; ch < 4; ++ch)
      std::memset(sums.data() + ch * pitch2 + 2 * zeroed * t, 0,
                  2 * (rows - zeroed) * t * sizeof(float));
    zeroed = rows;
  };
  if (!fused) std::fill(sums.begin(), sums.end(), 0.0f);
  float* const num = sums.data();
  float* const den = sums.data() + 4 * pitch;
  const float* c = tables.dct.data();
  float ct[16];
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t k = 0; k < 4; ++k) ct[k * 4 + i] = c[i * 4 + k];
  thread_local std::vector<float> buffers(4 * 64 * kWide);
  float* const stack = buffers.data();
  float* const a = stack + 64 * kWide;
  float* const b = a + 64 * kWide;
  float* const haar = b + 64 * kWide;
  // The channels' data, and below each block's position, held in locals: the row stores (byte
  // copies, which may write anything) would otherwise load them again after every row.
  const float* const src[4] = {noisy[0].data(), noisy[1].data(), noisy[2].data(), noisy[3].data()};
  for (std::size_t gi = 0; gi < groups.count(); ++gi) {
    const std::span<const std::uint32_t> group = groups.group(gi);
    const std::size_t m = group.size();
    if (fused) gather_blocks4(src, group.data(), m, t, c, ct, stack);
    for (std::size_t j = 0; !fused && j < m; ++j) {
      const std::size_t at = group[j];
      for (std::size_t ch = 0; ch < 4; ++ch) {
        const float* const from = src[ch] + at;
        const Row4 r0 = load_row(from), r1 = load_row(from + t), r2 = load_row(from + 2 * t),
                   r3 = load_row(from + 3 * t);
        float* const to = stack + (4 * j + ch) * kArea;
        store_row(to, r0);
        store_row(to + 4, r1);
        store_row(to + 8, r2);
        store_row(to + 12, r3);
      }
    }
    if (!fused) blocks4(stack, 4 * m, c, ct);
    // The Haar pass into `haar` and back into `stack` without copying in between.
    std::uint32_t kept[4] = {};
    if (fused && m == 2) {
      haar_threshold_haar<2>(stack, threshold, kept);
    } else if (fused && m == 4) {
      haar_threshold_haar<4>(stack, threshold, kept);
    } else if (fused && m == 8) {
      haar_threshold_haar<8>(stack, threshold, kept);
    } else {
      float* spectrum = stack;
      if (m >= 2) {
        haar_wide(stack, a, b, haar, m, true);
        spectrum = haar;
      }
      hard_threshold_wide(spectrum, m, threshold, kept);
      if (m >= 2) haar_wide(haar, a, b, stack, m, false);
    }
    // The window's rows at each channel's weight.
    Row4 u[4][4];
    for (std::size_t ch = 0; ch < 4; ++ch) {
      const Row4 w = splat(1.0f / static_cast<float>(std::max<std::size_t>(kept[ch], 1)));
      for (std::size_t r = 0; r < 4; ++r) u[ch][r] = load_row(tables.window.data() + r * 4) * w;
    }
    if (fused) {
      float uw[64];
      for (std::size_t ch = 0; ch < 4; ++ch)
        for (std::size_t r = 0; r < 4; ++r) store_row(uw + 16 * ch + 4 * r, u[ch][r]);
      zero_rows_to(*std::max_element(group.begin(), group.end()) / t + 4);
      spread_blocks4(stack, group.data(), m, t, ct, c, uw, sums.data(), pitch2);
      continue;
    }
    blocks4(stack, 4 * m, ct, c);
    // A block's rows overlap those of the block before it in part, where a load waits for the
    // store before it to reach the cache: the four channels' sums, which never overlap, go in
    // turn, so that each waits beside the others (faster than a channel after another once the
    // planes do not share their cache sets). A position's terms keep their order.
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t at = group[j];
      for (std::size_t r = 0; r < 4; ++r) {
        const std::size_t base = at + r * t;
        for (std::size_t ch = 0; ch < 4; ++ch) {
          float* const cn = num + ch * pitch + base;
          float* const cd = den + ch * pitch + base;
          const float* const coef = stack + (4 * j + ch) * kArea + r * 4;
          store_row(cn, load_row(cn) + load_row(coef) * u[ch][r]);
          store_row(cd, load_row(cd) + u[ch][r]);
        }
      }
    }
  }
  if (fused) zero_rows_to(t);
  for (std::size_t ch = 0; ch < 4; ++ch) {
    const std::span<const float> y(noisy[ch].data(), noisy[ch].size());
    size_channel(out[ch], plane);
    if (fused)
      write_ratios_paired(sums.data() + ch * pitch2, y.data(), plane, out[ch].data());
    else
      write_ratios(num + ch * pitch, den + ch * pitch, y.data(), plane, out[ch].data());
  }
}

// collaborate, with the output channels in `out`. `out` may be `noisy` itself when there is no
// pilot: a channel is overwritten only once it has been filtered, and no other channel reads it.
// Channels are vectors or views of t x t values.
template <class Channels, class OutChannels>
void collaborate_into(const Channels& noisy, const Channels* pilot, const Groups& groups,
                      std::size_t t, float s, float lambda, const Tables& tables,
                      OutChannels& out) {
  const std::size_t n = tables.n, area = n * n;
  if (n == 4 && pilot == nullptr && noisy.size() == 4) {
    hard_four_into(noisy, groups, t, s, lambda, tables, out);
    return;
  }
  const float threshold = lambda * s;
  const float s2 = s * s;
  std::vector<float> num(t * t), den(t * t);
  std::vector<float> stack, guide;
  for (std::size_t ch = 0; ch < noisy.size(); ++ch) {
    const std::span<const float> y(noisy[ch].data(), noisy[ch].size());
    std::fill(num.begin(), num.end(), 0.0f);
    std::fill(den.begin(), den.end(), 0.0f);
    for (std::size_t gi = 0; gi < groups.count(); ++gi) {
      const std::span<const std::uint32_t> group = groups.group(gi);
      const std::size_t m = group.size();
      if (stack.size() < m * area) stack.resize(m * area);
      auto gather = [&](std::span<const float> src, float* dst) {
        if (n == 4) {
          for (std::size_t j = 0; j < m; ++j)
            for (std::size_t r = 0; r < 4; ++r)
              store_row(dst + j * area + r * 4, load_row(src.data() + group[j] + r * t));
          return;
        }
        for (std::size_t j = 0; j < m; ++j)
          for (std::size_t r = 0; r < n; ++r)
            std::copy_n(src.data() + group[j] + r * t, n, dst + j * area + r * n);
      };
      gather(y, stack.data());
      const std::span<float> coef(stack.data(), m * area);
      transform_group(coef, m, tables, true);
      float weight;
      if (pilot == nullptr) {
        const std::size_t kept = hard_threshold(coef.data(), coef.size(), threshold);
        weight = 1.0f / static_cast<float>(std::max<std::size_t>(kept, 1));
      } else {
        if (guide.size() < m * area) guide.resize(m * area);
        gather(std::span<const float>((*pilot)[ch].data(), (*pilot)[ch].size()), guide.data());
        transform_group(std::span(guide.data(), m * area), m, tables, true);
        float w2 = 0.0f;
        for (std::size_t i = 0; i < m * area; ++i) {
          const float p2 = guide[i] * guide[i];
          const float w = p2 / (p2 + s2);
          coef[i] *= w;
          w2 += w * w;
        }
        weight = 1.0f / std::max(w2, 0.001f);
      }
      transform_group(coef, m, tables, false);
      if (n == 4) {
        const Row4 w = splat(weight);
        for (std::size_t j = 0; j < m; ++j) {
          for (std::size_t r = 0; r < 4; ++r) {
            const std::size_t base = group[j] + r * t;
            const Row4 u = load_row(tables.window.data() + r * 4) * w;
            store_row(num.data() + base,
                      load_row(num.data() + base) + load_row(coef.data() + j * area + r * 4) * u);
            store_row(den.data() + base, load_row(den.data() + base) + u);
          }
        }
        continue;
      }
      for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t r = 0; r < n; ++r) {
          const std::size_t base = group[j] + r * t;
          for (std::size_t k = 0; k < n; ++k) {
            const float u = tables.window[r * n + k] * weight;
            num[base + k] += coef[j * area + r * n + k] * u;
            den[base + k] += u;
          }
        }
      }
    }
    size_channel(out[ch], t * t);
    float* o = out[ch].data();
    write_ratios(num.data(), den.data(), y.data(), t * t, o);
  }
}

}  // namespace

Planes collaborate(const Planes& noisy, const Planes* pilot, const Groups& groups, std::size_t t,
                   float s, float lambda, const Tables& tables) {
  Planes out(noisy.size());
  collaborate_into(noisy, pilot, groups, t, s, lambda, tables, out);
  return out;
}

namespace {

// The first step on the decorrelated channels y of a tile that keeps the contract, in place.
// The tiles of many workers are in flight at once: each holds as little as it
// can. Without the second step the noisy channels are not needed once filtered, so they take
// the result.
template <class Channels>
void first_step_in_place(Channels& y, std::size_t side, const Params& params, const Tables& tables) {
  const float s = std::max(params.strength, 0.001f);
  const Groups groups = match_blocks(std::span<const float>(y[0].data(), y[0].size()), side, params,
                                     params.tau_hard * s * s);
  collaborate_into(y, static_cast<const Channels*>(nullptr), groups, side, s, params.lambda, tables, y);
}

// The two steps on the decorrelated channels y of a tile that keeps the contract.
Planes filter_channels(Planes y, std::size_t side, const Params& params) {
  const Tables tables = transforms(params.block);
  if (!params.wiener) {
    first_step_in_place(y, side, params, tables);
    hadamard4_in_place(y);
    return y;
  }
  const float s = std::max(params.strength, 0.001f);
  const Groups groups = match_blocks(y[0], side, params, params.tau_hard * s * s);
  Planes basic = collaborate(y, nullptr, groups, side, s, params.lambda, tables);
  const Groups second = match_blocks(basic[0], side, params, params.tau_wiener * s * s);
  basic = collaborate(y, &basic, second, side, s, params.lambda, tables);
  hadamard4_in_place(basic);
  return basic;
}

}  // namespace

Planes filter_planes(std::span<const std::vector<float>> planes, std::uint64_t t,
                     const Bm3dConfig& config, float sigma) {
  const std::optional<Params> params = derive_params(config, t, sigma);
  if (!params || !is_tile(planes, t)) return Planes(planes.begin(), planes.end());
  return filter_channels(hadamard4(planes), static_cast<std::size_t>(t), *params);
}

void filter_planes_in_place(std::span<float> tile, std::uint64_t t, const Bm3dConfig& config,
                            float sigma) {
  const std::optional<Params> params = derive_params(config, t, sigma);
  if (!params || t > (std::uint64_t{1} << 16) || tile.size() != 4 * t * t) return;
  const std::size_t area = static_cast<std::size_t>(t * t);
  std::array<std::span<float>, 4> y;
  for (std::size_t k = 0; k < 4; ++k) y[k] = tile.subspan(k * area, area);
  hadamard4_in_place(y);
  if (!params->wiener) {
    first_step_in_place(y, static_cast<std::size_t>(t), *params, transforms(params->block));
    hadamard4_in_place(y);
    return;
  }
  Planes planes(4);
  for (std::size_t k = 0; k < 4; ++k) planes[k].assign(y[k].begin(), y[k].end());
  const Planes out = filter_channels(std::move(planes), static_cast<std::size_t>(t), *params);
  for (std::size_t k = 0; k < 4; ++k) std::copy(out[k].begin(), out[k].end(), y[k].begin());
}

Planes filter_planes(Planes&& planes, std::uint64_t t, const Bm3dConfig& config, float sigma) {
  const std::optional<Params> params = derive_params(config, t, sigma);
  if (!params || !is_tile(planes, t)) return std::move(planes);
  hadamard4_in_place(planes);
  return filter_channels(std::move(planes), static_cast<std::size_t>(t), *params);
}

}  // namespace sandrel_denoise::bm3d
