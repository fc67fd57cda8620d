#include "engine/resize.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "base/cpu.h"
#include "base/memory.h"
#include "base/parallel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
// The 512-bit passes. g++ takes the vector width as a target option; clang takes it only from its
// command line, so there the functions get the instruction set alone (the intrinsics fix the
// width either way).
#if defined(__clang__)
#define RESIZE_WIDE_TARGET gnu::target("arch=x86-64-v4")
#else
#define RESIZE_WIDE_TARGET gnu::target("arch=x86-64-v4", "prefer-vector-width=512")
#endif
#define RESIZE_AVX2_TARGET gnu::target("avx2")
#endif

namespace engine::resize {
namespace {

constexpr const char* kShortBuffer = "Size of buffer is smaller than required";
constexpr const char* kUnsupported = "Source or destination image is not supported";

enum class Kernel { Lanczos3, Box };

double support(Kernel k) { return k == Kernel::Lanczos3 ? 3.0 : 0.5; }

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// x is the signed distance from the output sample's centre, in units of the unstretched kernel.
double kernel(Kernel k, double x) {
  if (k == Kernel::Box) return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0;
  return (x >= -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// The taps of every output sample along one axis, flattened: output j reads count[j] source
// samples from first[j], with weights from offset[j] in weights. Weights of one output sum to 1.
struct Taps {
  std::size_t n = 0, m = 0;
  Kernel kind = Kernel::Box;
  std::vector<std::size_t> first, count, offset;
  std::vector<float> weights;
};

void build_taps(Taps& t, std::size_t n, std::size_t m, Kernel kind) {
  t.n = n;
  t.m = m;
  t.kind = kind;
  t.first.assign(m, 0);
  t.count.assign(m, 0);
  t.offset.assign(m, 0);
  t.weights.clear();
  const double scale = static_cast<double>(n) / static_cast<double>(m);
  const double stretch = std::max(scale, 1.0);  // the kernel widens only when reducing
  const double radius = support(kind) * stretch;
  std::vector<double> raw;
  for (std::size_t j = 0; j < m; ++j) {
    const double centre = (static_cast<double>(j) + 0.5) * scale;
    const auto lo = static_cast<std::size_t>(std::max(std::floor(centre - radius), 0.0));
    const auto hi =
        static_cast<std::size_t>(std::min(std::ceil(centre + radius), static_cast<double>(n)));
    raw.clear();
    double sum = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      const double w = kernel(kind, (static_cast<double>(i) + 0.5 - centre) / stretch);
      raw.push_back(w);
      sum += w;
    }
    // Zero taps at either end only cost time.
    std::size_t a = 0, b = raw.size();
    while (a < b && raw[a] == 0.0) ++a;
    while (b > a && raw[b - 1] == 0.0) --b;
    t.offset[j] = t.weights.size();
    if (a == b || sum == 0.0) continue;
    t.first[j] = lo + a;
    t.count[j] = b - a;
    for (std::size_t i = a; i < b; ++i) t.weights.push_back(static_cast<float>(raw[i] / sum));
  }
}

std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
}

// The per-thread resizer: the last tap tables of each axis, a ring of horizontally resampled
// source rows (only as many as one output row needs, so a photo-sized intermediate is never
// kept) and the accumulation row.
struct Resizer {
  Taps x, y;
  std::vector<float> ring;
  std::vector<std::size_t> ring_rows;  // source row held by each ring slot
  std::vector<float> row;
  std::vector<float> source;  // the source row being resampled, in floats
  std::vector<const float*> rows;  // the ring rows of one output row, in tap order
  bool busy = false;
};

constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();

const Taps& taps_for(Taps& cache, std::size_t n, std::size_t m, Kernel kind) {
  if (cache.n != n || cache.m != m || cache.kind != kind || cache.first.size() != m) {
    build_taps(cache, n, m, kind);
  }
  return cache;
}

// A source row's bytes as floats (exact), so the taps below read each sample without converting
// it again for every output sample that covers it.
void row_to_floats(const std::uint8_t* in, std::size_t n, float* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]);
}

#if defined(__SSE2__)
// One output sample's four channels: the taps in order, each product rounded and then added, as
// the plain loop below does channel by channel.
inline __m128 taps_sum(__m128 acc, const float* p, const float* wt, std::size_t from,
                       std::size_t to) {
  for (std::size_t k = from; k < to; ++k) {
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(wt[k]), _mm_loadu_ps(p + k * 4)));
  }
  return acc;
}
#endif

// Output samples of one row from a source row already in floats. Four output samples are summed
// side by side (each over its own taps, in tap order) so that their additions overlap.
void horizontal_row(const float* in, float* out, const Taps& tx) {
  std::size_t j = 0;
#if defined(__SSE2__)
  for (; j + 4 <= tx.m; j += 4) {
    const float* p[4];
    const float* wt[4];
    std::size_t n[4];
    for (std::size_t q = 0; q < 4; ++q) {
      p[q] = in + tx.first[j + q] * 4;
      wt[q] = tx.weights.data() + tx.offset[j + q];
      n[q] = tx.count[j + q];
    }
    const std::size_t common = std::min(std::min(n[0], n[1]), std::min(n[2], n[3]));
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(),
           a3 = _mm_setzero_ps();
    for (std::size_t k = 0; k < common; ++k) {
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_set1_ps(wt[0][k]), _mm_loadu_ps(p[0] + k * 4)));
      a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_set1_ps(wt[1][k]), _mm_loadu_ps(p[1] + k * 4)));
      a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_set1_ps(wt[2][k]), _mm_loadu_ps(p[2] + k * 4)));
      a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_set1_ps(wt[3][k]), _mm_loadu_ps(p[3] + k * 4)));
    }
    _mm_storeu_ps(out + j * 4, taps_sum(a0, p[0], wt[0], common, n[0]));
    _mm_storeu_ps(out + j * 4 + 4, taps_sum(a1, p[1], wt[1], common, n[1]));
    _mm_storeu_ps(out + j * 4 + 8, taps_sum(a2, p[2], wt[2], common, n[2]));
    _mm_storeu_ps(out + j * 4 + 12, taps_sum(a3, p[3], wt[3], common, n[3]));
  }
#endif
  for (; j < tx.m; ++j) {
    float acc[4] = {0, 0, 0, 0};
    const float* p = in + tx.first[j] * 4;
    const float* wt = tx.weights.data() + tx.offset[j];
    for (std::size_t k = 0; k < tx.count[j]; ++k) {
      for (std::size_t c = 0; c < 4; ++c) acc[c] += wt[k] * p[k * 4 + c];
    }
    for (std::size_t c = 0; c < 4; ++c) out[j * 4 + c] = acc[c];
  }
}

// Output row y from the horizontally resampled source rows that row_of hands out. Every element
// adds its taps' products in tap order; four taps go through the row at a time, so the running
// sums stay in registers between them.
template <class RowOf>
void vertical_row(std::size_t y, const Taps& ty, std::size_t len, std::vector<float>& acc,
                  std::uint8_t* out, RowOf&& row_of) {
  acc.assign(len, 0.0f);
  const float* wt = ty.weights.data() + ty.offset[y];
  const std::size_t first = ty.first[y];
  const std::size_t count = ty.count[y];
  float* a = acc.data();
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const float w0 = wt[k], w1 = wt[k + 1], w2 = wt[k + 2], w3 = wt[k + 3];
    const float* r0 = row_of(first + k);
    const float* r1 = row_of(first + k + 1);
    const float* r2 = row_of(first + k + 2);
    const float* r3 = row_of(first + k + 3);
    for (std::size_t i = 0; i < len; ++i) {
      float v = a[i];
      v += w0 * r0[i];
      v += w1 * r1[i];
      v += w2 * r2[i];
      v += w3 * r3[i];
      a[i] = v;
    }
  }
  for (; k < count; ++k) {
    const float w = wt[k];
    const float* in = row_of(first + k);
    for (std::size_t i = 0; i < len; ++i) a[i] += w * in[i];
  }
  for (std::size_t i = 0; i < len; ++i) out[i] = to_byte(a[i]);
}

#if defined(__x86_64__)
std::atomic<unsigned> g_lane_limit{512};

// g++ 12's headers write the unmasked forms of several 512-bit conversions with undefined
// starting values, which -Wextra reports: the conversions below take the whole-mask forms or lane
// types, from which the compiler picks the same instructions.
using F32x16 = float __attribute__((vector_size(64)));
using I32x16 = std::int32_t __attribute__((vector_size(64)));
using U8x16 = std::uint8_t __attribute__((vector_size(16)));

[[RESIZE_WIDE_TARGET]] inline __m512 floats16(__m128i bytes) {
  return _mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepu8_epi32(0xFFFF, bytes));
}

template <int Q>
[[RESIZE_WIDE_TARGET]] inline __m128 quarter_of(__m512 v) {
  const F32x16 f = reinterpret_cast<F32x16>(v);
  return reinterpret_cast<__m128>(
      __builtin_shufflevector(f, f, 4 * Q, 4 * Q + 1, 4 * Q + 2, 4 * Q + 3));
}

// Four source rows side by side in floats (exact): pixel i's four channels of row 0, then of rows
// 1, 2 and 3, as the 16 floats at out + 16 i, so that one 512-bit lane set holds one pixel of four
// rows and the horizontal taps below serve the four rows at once.
[[RESIZE_WIDE_TARGET]] void rows4_to_floats(const std::uint8_t* const* rows, std::size_t w,
                                            float* out) {
  std::size_t i = 0;
  for (; i + 4 <= w; i += 4) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[0] + i * 4));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[1] + i * 4));
    const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2] + i * 4));
    const __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[3] + i * 4));
    const __m128i t0 = _mm_unpacklo_epi32(a0, a1), t1 = _mm_unpacklo_epi32(a2, a3);
    const __m128i t2 = _mm_unpackhi_epi32(a0, a1), t3 = _mm_unpackhi_epi32(a2, a3);
    float* o = out + i * 16;
    _mm512_storeu_ps(o, floats16(_mm_unpacklo_epi64(t0, t1)));
    _mm512_storeu_ps(o + 16, floats16(_mm_unpackhi_epi64(t0, t1)));
    _mm512_storeu_ps(o + 32, floats16(_mm_unpacklo_epi64(t2, t3)));
    _mm512_storeu_ps(o + 48, floats16(_mm_unpackhi_epi64(t2, t3)));
  }
  for (; i < w; ++i) {
    for (std::size_t q = 0; q < 4; ++q) {
      for (std::size_t c = 0; c < 4; ++c) {
        out[i * 16 + q * 4 + c] = static_cast<float>(rows[q][i * 4 + c]);
      }
    }
  }
}

// One output sample of four rows: the taps in order, each product rounded and then added.
[[RESIZE_WIDE_TARGET]] inline __m512 taps_sum16(__m512 acc, const float* p, const float* wt,
                                                std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to; ++k) {
    acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_set1_ps(wt[k]), _mm512_loadu_ps(p + k * 16)));
  }
  return acc;
}

[[RESIZE_WIDE_TARGET]] inline void store_rows4(float* const* out, std::size_t j, __m512 acc) {
  _mm_storeu_ps(out[0] + j * 4, quarter_of<0>(acc));
  _mm_storeu_ps(out[1] + j * 4, quarter_of<1>(acc));
  _mm_storeu_ps(out[2] + j * 4, quarter_of<2>(acc));
  _mm_storeu_ps(out[3] + j * 4, quarter_of<3>(acc));
}

// horizontal_row for four rows at once from rows4_to_floats' layout, into out[0..3]: the same
// products and sums, element by element, in the same order.
[[RESIZE_WIDE_TARGET]] void horizontal_rows4(const float* in, float* const* out, const Taps& tx) {
  std::size_t j = 0;
  for (; j + 4 <= tx.m; j += 4) {
    const float* p[4];
    const float* wt[4];
    std::size_t n[4];
    for (std::size_t q = 0; q < 4; ++q) {
      p[q] = in + tx.first[j + q] * 16;
      wt[q] = tx.weights.data() + tx.offset[j + q];
      n[q] = tx.count[j + q];
    }
    const std::size_t common = std::min(std::min(n[0], n[1]), std::min(n[2], n[3]));
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(),
           a3 = _mm512_setzero_ps();
    for (std::size_t k = 0; k < common; ++k) {
      const std::size_t at = k * 16;
      a0 = _mm512_add_ps(a0, _mm512_mul_ps(_mm512_set1_ps(wt[0][k]), _mm512_loadu_ps(p[0] + at)));
      a1 = _mm512_add_ps(a1, _mm512_mul_ps(_mm512_set1_ps(wt[1][k]), _mm512_loadu_ps(p[1] + at)));
      a2 = _mm512_add_ps(a2, _mm512_mul_ps(_mm512_set1_ps(wt[2][k]), _mm512_loadu_ps(p[2] + at)));
      a3 = _mm512_add_ps(a3, _mm512_mul_ps(_mm512_set1_ps(wt[3][k]), _mm512_loadu_ps(p[3] + at)));
    }
    store_rows4(out, j, taps_sum16(a0, p[0], wt[0], common, n[0]));
    store_rows4(out, j + 1, taps_sum16(a1, p[1], wt[1], common, n[1]));
    store_rows4(out, j + 2, taps_sum16(a2, p[2], wt[2], common, n[2]));
    store_rows4(out, j + 3, taps_sum16(a3, p[3], wt[3], common, n[3]));
  }
  for (; j < tx.m; ++j) {
    store_rows4(out, j,
                taps_sum16(_mm512_setzero_ps(), in + tx.first[j] * 16,
                           tx.weights.data() + tx.offset[j], 0, tx.count[j]));
  }
}

// to_byte on 16 lanes: the same comparisons, the same addition and the same truncation.
[[RESIZE_WIDE_TARGET]] inline __m128i bytes16(__m512 v) {
  const F32x16 zero = {}, top = zero + 255.0f;
  F32x16 c = reinterpret_cast<F32x16>(v);
  c = c < zero ? zero : c;
  c = top < c ? top : c;
  return reinterpret_cast<__m128i>(
      __builtin_convertvector(__builtin_convertvector(c + 0.5f, I32x16), U8x16));
}

// vertical_row over the rows rows[0..count) with weights wt: every element sums its taps'
// products in tap order from zero, each product rounded before it is added, and is rounded to a
// byte as to_byte does.
[[RESIZE_WIDE_TARGET]] void vertical_row_wide(const float* const* rows, const float* wt,
                                              std::size_t count, std::size_t len,
                                              std::uint8_t* out) {
  std::size_t i = 0;
  for (; i + 64 <= len; i += 64) {
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(),
           a3 = _mm512_setzero_ps();
    for (std::size_t k = 0; k < count; ++k) {
      const __m512 w = _mm512_set1_ps(wt[k]);
      const float* r = rows[k] + i;
      a0 = _mm512_add_ps(a0, _mm512_mul_ps(w, _mm512_loadu_ps(r)));
      a1 = _mm512_add_ps(a1, _mm512_mul_ps(w, _mm512_loadu_ps(r + 16)));
      a2 = _mm512_add_ps(a2, _mm512_mul_ps(w, _mm512_loadu_ps(r + 32)));
      a3 = _mm512_add_ps(a3, _mm512_mul_ps(w, _mm512_loadu_ps(r + 48)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes16(a0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16), bytes16(a1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 32), bytes16(a2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 48), bytes16(a3));
  }
  for (; i + 16 <= len; i += 16) {
    __m512 a = _mm512_setzero_ps();
    for (std::size_t k = 0; k < count; ++k) {
      a = _mm512_add_ps(a, _mm512_mul_ps(_mm512_set1_ps(wt[k]), _mm512_loadu_ps(rows[k] + i)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes16(a));
  }
  for (; i < len; ++i) {
    float a = 0.0f;
    for (std::size_t k = 0; k < count; ++k) a += wt[k] * rows[k][i];
    out[i] = to_byte(a);
  }
}

// Four source rows on 256-bit lanes, in rows4_to_floats' layout (pixel i's 16 floats: rows 0 and 1
// in the first eight, rows 2 and 3 in the next): each tap's weight is fetched once for the four
// rows and eight sums are under way at once, so that the loads bound the pass rather than the
// additions' latency. The same products and sums, element by element, in the same order.
[[RESIZE_AVX2_TARGET]] void rows4_to_floats_avx2(const std::uint8_t* const* rows, std::size_t w,
                                                 float* out) {
  std::size_t i = 0;
  for (; i + 4 <= w; i += 4) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[0] + i * 4));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[1] + i * 4));
    const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2] + i * 4));
    const __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[3] + i * 4));
    const __m128i t0 = _mm_unpacklo_epi32(a0, a1), t1 = _mm_unpacklo_epi32(a2, a3);
    const __m128i t2 = _mm_unpackhi_epi32(a0, a1), t3 = _mm_unpackhi_epi32(a2, a3);
    const __m128i pixels[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1),
                               _mm_unpacklo_epi64(t2, t3), _mm_unpackhi_epi64(t2, t3)};
    float* o = out + i * 16;
    for (const __m128i px : pixels) {
      _mm256_storeu_ps(o, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(px)));
      _mm256_storeu_ps(o + 8, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(px, 8))));
      o += 16;
    }
  }
  for (; i < w; ++i) {
    for (std::size_t q = 0; q < 4; ++q) {
      for (std::size_t c = 0; c < 4; ++c) {
        out[i * 16 + q * 4 + c] = static_cast<float>(rows[q][i * 4 + c]);
      }
    }
  }
}

[[RESIZE_AVX2_TARGET]] inline void taps_sum16_avx2(__m256& lo, __m256& hi, const float* p,
                                                   const float* wt, std::size_t from,
                                                   std::size_t to) {
  for (std::size_t k = from; k < to; ++k) {
    const __m256 w = _mm256_set1_ps(wt[k]);
    lo = _mm256_add_ps(lo, _mm256_mul_ps(w, _mm256_loadu_ps(p + k * 16)));
    hi = _mm256_add_ps(hi, _mm256_mul_ps(w, _mm256_loadu_ps(p + k * 16 + 8)));
  }
}

[[RESIZE_AVX2_TARGET]] inline void store_rows4_avx2(float* const* out, std::size_t j, __m256 lo,
                                                    __m256 hi) {
  _mm_storeu_ps(out[0] + j * 4, _mm256_castps256_ps128(lo));
  _mm_storeu_ps(out[1] + j * 4, _mm256_extractf128_ps(lo, 1));
  _mm_storeu_ps(out[2] + j * 4, _mm256_castps256_ps128(hi));
  _mm_storeu_ps(out[3] + j * 4, _mm256_extractf128_ps(hi, 1));
}

[[RESIZE_AVX2_TARGET]] void horizontal_rows4_avx2(const float* in, float* const* out,
                                                  const Taps& tx) {
  std::size_t j = 0;
  for (; j + 4 <= tx.m; j += 4) {
    const float* p[4];
    const float* wt[4];
    std::size_t n[4];
    for (std::size_t q = 0; q < 4; ++q) {
      p[q] = in + tx.first[j + q] * 16;
      wt[q] = tx.weights.data() + tx.offset[j + q];
      n[q] = tx.count[j + q];
    }
    const std::size_t common = std::min(std::min(n[0], n[1]), std::min(n[2], n[3]));
    __m256 lo[4], hi[4];
    for (std::size_t q = 0; q < 4; ++q) lo[q] = hi[q] = _mm256_setzero_ps();
    for (std::size_t k = 0; k < common; ++k) {
      const std::size_t at = k * 16;
      for (std::size_t q = 0; q < 4; ++q) {
        const __m256 w = _mm256_set1_ps(wt[q][k]);
        lo[q] = _mm256_add_ps(lo[q], _mm256_mul_ps(w, _mm256_loadu_ps(p[q] + at)));
        hi[q] = _mm256_add_ps(hi[q], _mm256_mul_ps(w, _mm256_loadu_ps(p[q] + at + 8)));
      }
    }
    for (std::size_t q = 0; q < 4; ++q) {
      taps_sum16_avx2(lo[q], hi[q], p[q], wt[q], common, n[q]);
      store_rows4_avx2(out, j + q, lo[q], hi[q]);
    }
  }
  for (; j < tx.m; ++j) {
    __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
    taps_sum16_avx2(lo, hi, in + tx.first[j] * 16, tx.weights.data() + tx.offset[j], 0,
                    tx.count[j]);
    store_rows4_avx2(out, j, lo, hi);
  }
}

using F32x8 = float __attribute__((vector_size(32)));

// to_byte on eight lanes.
[[RESIZE_AVX2_TARGET]] inline void bytes8(__m256 v, std::uint8_t* out) {
  const F32x8 zero = {}, top = zero + 255.0f;
  F32x8 c = reinterpret_cast<F32x8>(v);
  c = c < zero ? zero : c;
  c = top < c ? top : c;
  const __m256i i = _mm256_cvttps_epi32(reinterpret_cast<__m256>(c + 0.5f));
  const __m128i words =
      _mm_packus_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}

[[RESIZE_AVX2_TARGET]] void vertical_row_avx2(const float* const* rows, const float* wt,
                                              std::size_t count, std::size_t len,
                                              std::uint8_t* out) {
  std::size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
           a3 = _mm256_setzero_ps();
    for (std::size_t k = 0; k < count; ++k) {
      const __m256 w = _mm256_set1_ps(wt[k]);
      const float* r = rows[k] + i;
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(w, _mm256_loadu_ps(r)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(w, _mm256_loadu_ps(r + 8)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(w, _mm256_loadu_ps(r + 16)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(w, _mm256_loadu_ps(r + 24)));
    }
    bytes8(a0, out + i);
    bytes8(a1, out + i + 8);
    bytes8(a2, out + i + 16);
    bytes8(a3, out + i + 24);
  }
  for (; i + 8 <= len; i += 8) {
    __m256 a = _mm256_setzero_ps();
    for (std::size_t k = 0; k < count; ++k) {
      a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(wt[k]), _mm256_loadu_ps(rows[k] + i)));
    }
    bytes8(a, out + i);
  }
  for (; i < len; ++i) {
    float a = 0.0f;
    for (std::size_t k = 0; k < count; ++k) a += wt[k] * rows[k][i];
    out[i] = to_byte(a);
  }
}

// Room for n floats in v from a cache line on, so that no 64-byte load of them spans two lines.
float* line_start(std::vector<float>& v, std::size_t n) {
  v.resize(n + 15);
  const auto at = reinterpret_cast<std::uintptr_t>(v.data());
  return v.data() + ((64 - at % 64) % 64) / sizeof(float);
}

// The passes of one lane width: `rows` source rows resampled side by side (pixel i's four
// channels of each row in turn, as to_floats lays them out) and output rows summed on the lanes.
struct Lanes {
  std::size_t rows;
  void (*to_floats)(const std::uint8_t* const* rows, std::size_t w, float* out);
  void (*horizontal)(const float* in, float* const* out, const Taps& tx);
  void (*vertical)(const float* const* rows, const float* wt, std::size_t count,
                   std::size_t len, std::uint8_t* out);
};

constexpr Lanes kLanes512{4, rows4_to_floats, horizontal_rows4, vertical_row_wide};
constexpr Lanes kLanes256{4, rows4_to_floats_avx2, horizontal_rows4_avx2, vertical_row_avx2};

// The widest passes the processor has and the limit allows; null for the SSE2 road below.
const Lanes* grouped_lanes() {
  const bool has512 = base::cpu::has_avx512();
  const bool has256 = base::cpu::has_avx2();
  const unsigned limit = g_lane_limit.load(std::memory_order_relaxed);
  if (has512 && limit >= 512) return &kLanes512;
  if (has256 && limit >= 256) return &kLanes256;
  return nullptr;
}

// The lanes.rows source rows from `first` (those past the source repeat its first row)
// resampled into dst(r) for each real row r and into `spare` for the others.
template <class Dst>
void resample_group(const Lanes& lanes, const std::uint8_t* src, std::size_t w, std::size_t h,
                    std::size_t first, const Taps& tx, float* source, float* spare, Dst&& dst) {
  const std::uint8_t* in[4];
  float* out[4];
  for (std::size_t q = 0; q < lanes.rows; ++q) {
    const bool real = first + q < h;
    in[q] = src + (real ? first + q : first) * w * 4;
    out[q] = real ? dst(first + q) : spare;
  }
  lanes.to_floats(in, w, source);
  lanes.horizontal(source, out, tx);
}

// Output rows y0 to y1 of resample on grouped lanes: source rows are resampled a group at a time
// into the ring (the first row missing and the ones after it), which holds a group less one more
// rows than the longest run, so that a group never overwrites a row the output row being made
// still reads.
void resample_grouped(const Lanes& lanes, Resizer& rz, const std::uint8_t* src, std::size_t w,
                      std::size_t h, std::size_t y0, std::size_t y1, const Taps& tx,
                      const Taps& ty, std::uint8_t* out) {
  const std::size_t len = tx.m * 4;
  const std::size_t cap =
      std::max<std::size_t>(*std::max_element(ty.count.begin(), ty.count.end()), 1) +
      lanes.rows - 1;
  // Both buffers start on a cache line (rows of the ring are a whole number of lines apart only
  // when len is a multiple of 16).
  float* const ring = line_start(rz.ring, (cap + 1) * len);
  float* const source = line_start(rz.source, w * 4 * lanes.rows);
  rz.ring_rows.assign(cap, kNoRow);
  float* const spare = ring + cap * len;  // the lanes of rows past the source
  const auto fetch = [&](std::size_t r) {
    const std::size_t slot = r % cap;
    if (rz.ring_rows[slot] != r) {
      resample_group(lanes, src, w, h, r, tx, source, spare, [&](std::size_t row) {
        rz.ring_rows[row % cap] = row;
        return ring + (row % cap) * len;
      });
    }
    return static_cast<const float*>(ring + slot * len);
  };
  for (std::size_t y = y0; y < y1; ++y) {
    const std::size_t first = ty.first[y];
    const std::size_t count = ty.count[y];
    rz.rows.resize(count);
    for (std::size_t k = 0; k < count; ++k) rz.rows[k] = fetch(first + k);
    lanes.vertical(rz.rows.data(), ty.weights.data() + ty.offset[y], count, len, out + y * len);
  }
}
#endif

bool fits(std::size_t a, std::size_t b, std::size_t c) {
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  return a <= max / std::max<std::size_t>(b, 1) && a * b <= max / std::max<std::size_t>(c, 1);
}

// The whole source into the whole target. The caller has checked the source's length. On the
// pool, rows are spread over its workers with a full intermediate image freed at the end;
// otherwise this thread's resizer does the work with its ring.
std::expected<std::vector<std::uint8_t>, std::string> resample(const std::uint8_t* src,
                                                               std::size_t w, std::size_t h,
                                                               std::size_t nw, std::size_t nh,
                                                               Kernel kind, bool on_pool) {
  if (w == 0 || h == 0 || nw == 0 || nh == 0 || !fits(nw, nh, 4) ||
      !fits(nw, h, 4 * sizeof(float))) {
    return std::unexpected(std::string(kUnsupported));
  }
  std::vector<std::uint8_t> out = base::large_vector<std::uint8_t>(nw * nh * 4);
  const std::size_t len = nw * 4;

  if (on_pool) {
    Taps tx, ty;
    build_taps(tx, w, nw, kind);
    build_taps(ty, h, nh, kind);
#if defined(__x86_64__)
    if (const Lanes* lanes = grouped_lanes()) {
      // Bands of output rows, each with a ring of its own: only the source rows two bands share
      // are resampled twice, and no photo-sized intermediate is made.
      const std::size_t bands = std::clamp<std::size_t>(nh / 32, 1, base::parallel::concurrency());
      base::parallel::for_each(bands, [&](std::size_t b) {
        Resizer band;
        resample_grouped(*lanes, band, src, w, h, nh * b / bands, nh * (b + 1) / bands, tx, ty,
                         out.data());
      });
      return out;
    }
#endif
    // Every element is written by the horizontal pass below, on the pool, before it is read.
    base::uninit_vector<float> mid = base::large_uninit_vector<float>(h * len);
    base::parallel::for_range(h, [&](std::size_t y0, std::size_t y1) {
      std::vector<float> source(w * 4);
      for (std::size_t y = y0; y < y1; ++y) {
        row_to_floats(src + y * w * 4, w * 4, source.data());
        horizontal_row(source.data(), mid.data() + y * len, tx);
      }
    });
    base::parallel::for_range(nh, [&](std::size_t y0, std::size_t y1) {
      std::vector<float> acc;
      for (std::size_t y = y0; y < y1; ++y) {
        vertical_row(y, ty, len, acc, out.data() + y * len,
                     [&](std::size_t r) { return mid.data() + r * len; });
      }
    });
    return out;
  }

  thread_local Resizer own;
  Resizer spare;  // only when this thread's resizer is already busy further up the stack
  Resizer& rz = own.busy ? spare : own;
  struct Hold {
    Resizer& r;
    explicit Hold(Resizer& x) : r(x) { r.busy = true; }
    ~Hold() { r.busy = false; }
  } hold(rz);
  const Taps& tx = taps_for(rz.x, w, nw, kind);
  const Taps& ty = taps_for(rz.y, h, nh, kind);
#if defined(__x86_64__)
  if (const Lanes* lanes = grouped_lanes()) {
    resample_grouped(*lanes, rz, src, w, h, 0, nh, tx, ty, out.data());
    return out;
  }
#endif
  // Each output row reads a run of consecutive source rows, so a ring as long as the longest run
  // holds a whole run at once; the runs move forward, so each source row is resampled once.
  const std::size_t cap = std::max<std::size_t>(*std::max_element(ty.count.begin(), ty.count.end()), 1);
  rz.ring.resize(cap * len);
  rz.ring_rows.assign(cap, kNoRow);
  rz.source.resize(w * 4);
  for (std::size_t y = 0; y < nh; ++y) {
    vertical_row(y, ty, len, rz.row, out.data() + y * len, [&](std::size_t r) {
      const std::size_t slot = r % cap;
      float* dst = rz.ring.data() + slot * len;
      if (rz.ring_rows[slot] != r) {
        row_to_floats(src + r * w * 4, w * 4, rz.source.data());
        horizontal_row(rz.source.data(), dst, tx);
        rz.ring_rows[slot] = r;
      }
      return static_cast<const float*>(dst);
    });
  }
  return out;
}

// A reduction of a photo-sized source (the batch's resize of the developed photo to the export
// size, a model thumbnail of it, a working copy) goes over the pool in bands when the grouped
// passes can do it without an intermediate of the source's height: the bands give the same bytes,
// each source row being resampled alone. The batch's resize ran on its photo worker's thread
// alone, tens of milliseconds a photo while the pool's other threads could have shared it.
bool bands_on_pool(std::size_t w, std::size_t h) {
  constexpr std::size_t kPoolPixels = std::size_t{1} << 20;
#if defined(__x86_64__)
  return w * h >= kPoolPixels && grouped_lanes() != nullptr && base::parallel::concurrency() > 1;
#else
  (void)w;
  (void)h;
  (void)kPoolPixels;
  return false;
#endif
}

bool short_buffer(std::size_t size, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return false;
  return size / 4 / width < height;
}

}  // namespace

unsigned limit_lanes(unsigned bits) {
#if defined(__x86_64__)
  return g_lane_limit.exchange(bits);
#else
  (void)bits;
  return 128;
#endif
}

std::expected<std::vector<std::uint8_t>, std::string> resize_export(std::vector<std::uint8_t> rgba,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height,
                                                                    std::uint32_t new_width,
                                                                    std::uint32_t new_height) {
  // A by-value parameter may outlive the call; the photo must not.
  std::vector<std::uint8_t> source = std::move(rgba);
  if (short_buffer(source.size(), width, height)) {
    return std::unexpected(std::string(kShortBuffer));
  }
  auto out = resample(source.data(), width, height, new_width, new_height, Kernel::Lanczos3,
                      bands_on_pool(width, height));
  source = {};
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> resize_lanczos(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::uint32_t new_width, std::uint32_t new_height) {
  if (short_buffer(rgba.size(), width, height)) return std::unexpected(std::string(kShortBuffer));
  return resample(rgba.data(), width, height, new_width, new_height, Kernel::Lanczos3, false);
}

std::expected<std::vector<std::uint8_t>, std::string> resize_rgba(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::uint32_t new_width, std::uint32_t new_height) {
  if (short_buffer(rgba.size(), width, height)) return std::unexpected(std::string(kShortBuffer));
  return resample(rgba.data(), width, height, new_width, new_height, Kernel::Box,
                  bands_on_pool(width, height));
}

std::expected<Rgba8Image, std::string> resize_cropped(std::span<const std::uint8_t> rgba,
                                                      std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t new_width,
                                                      std::uint32_t new_height) {
  if (width == 0 || height == 0 || new_width == 0 || new_height == 0) {
    return std::unexpected(std::string(kUnsupported));
  }
  if (short_buffer(rgba.size(), width, height)) return std::unexpected(std::string(kShortBuffer));
  auto pixels =
      resample(rgba.data(), width, height, new_width, new_height, Kernel::Lanczos3, true);
  if (!pixels) return std::unexpected(std::move(pixels).error());
  Rgba8Image out;
  out.pixels = std::move(*pixels);
  out.width = new_width;
  out.height = new_height;
  return out;
}

}  // namespace engine::resize
