#include "sandrel/pipeline/finish/plain_rows.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <immintrin.h>

#include "base/cpu.h"
#include "base/cube_root.h"
#include "base/exp_lanes.h"
#include "base/fminmax.h"
#include "base/log2_lanes.h"
#include "sandrel/pipeline/rows.h"
#include "tovira/develop/tone/tone.h"

namespace sandrel_pipeline::finish::plain {

namespace {

inline float smoothstep(float e0, float e1, float x) { return smooth01((x - e0) / (e1 - e0)); }

[[gnu::always_inline]] inline void local_body(
    const float* __restrict img, const float* __restrict log_l, const float* __restrict base,
    const float* __restrict sharp, std::size_t n, const LocalStep& step, float* __restrict r,
    float* __restrict g, float* __restrict b, float* __restrict delta) {
  if (step.gain != 1.0f) {
    for (std::size_t i = 0; i < n; ++i) {
      r[i] = img[3 * i] * step.gain;
      g[i] = img[3 * i + 1] * step.gain;
      b[i] = img[3 * i + 2] * step.gain;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      r[i] = img[3 * i];
      g[i] = img[3 * i + 1];
      b[i] = img[3 * i + 2];
    }
  }
  // The terms are summed onto 0 in the per-pixel finish's order: highlights and shadows, then
  // the sharpening.
  const bool tone = step.highlights != 0.0f || step.shadows != 0.0f;
  const bool sharpen = sharp != nullptr && step.sharpen != 0.0f;
  if (!tone && !sharpen) return;
  if (tone) {
    for (std::size_t i = 0; i < n; ++i) {
      const float l0 = log_l[i] + step.ev;
      const float l1 = log_l[i] + step.ev;
      const float x = base[i] + step.ev + (l1 - l0);
      const float ws = 1.0f - smoothstep(-4.8f, 0.3f, x);
      const float wh = smoothstep(-1.0f, 2.8f, x);
      delta[i] = 0.0f + (1.7f * step.shadows * ws * std::sqrt(ws) + 1.7f * step.highlights * wh);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) delta[i] = 0.0f;
  }
  if (!sharpen) return;
  // 7 sp gain, the left end of the per-pixel product, is the same for every pixel.
  const float amount = 7.0f * step.sharpen * step.sharpen_gain;
  const float m = step.sharpen_mask;
  const float e0 = 0.1f * m, e1 = 0.1f * m + 0.06f;
  const float limit = step.sharpen_limit;
  if (m > 0.0f) {
    for (std::size_t i = 0; i < n; ++i) {
      const float det = log_l[i] - sharp[i];
      const float mask = smoothstep(e0, e1, std::fabs(det));
      delta[i] += amount * mask * det / (1.0f + std::fabs(det) / limit);
    }
  } else {
    // Without masking the mask is 1, and amount * 1 is amount.
    for (std::size_t i = 0; i < n; ++i) {
      const float det = log_l[i] - sharp[i];
      delta[i] += amount * det / (1.0f + std::fabs(det) / limit);
    }
  }
}

// std::clamp(v, 0, 1) with the same results, as selects so that the loops vectorise.
inline float clamp_unit(float v) { return v < 0.0f ? 0.0f : (1.0f < v ? 1.0f : v); }

// The per-pixel output step in loops of its parts, each one the compiler vectorises: the
// desaturation at the peak and the gamut mapping (the divisions that cost the most) run only over
// a run where some pixel needs them, and leave every other pixel as it was, as they do pixel by
// pixel.
[[gnu::always_inline]] inline void display_body(
    const float* __restrict r, const float* __restrict g, const float* __restrict b,
    const float* __restrict yl, const float* __restrict o, const float* __restrict k, std::size_t n,
    float peak, float* __restrict e0, float* __restrict e1, float* __restrict e2) {
  unsigned any_over = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float c0 = r[i], c1 = g[i], c2 = b[i], y = yl[i], t = o[i], s = k[i];
    // The tone output over the colour's luminance, the chroma curve.
    const bool lit = y > 1e-9f;
    float d0 = lit ? c0 * t / y : 0.0f;
    float d1 = lit ? c1 * t / y : 0.0f;
    float d2 = lit ? c2 * t / y : 0.0f;
    const bool chroma = s != 1.0f;
    d0 = chroma ? t + (d0 - t) * s : d0;
    d1 = chroma ? t + (d1 - t) * s : d1;
    d2 = chroma ? t + (d2 - t) * s : d2;
    e0[i] = d0;
    e1[i] = d1;
    e2[i] = d2;
    const float top = base::fmax_select(base::fmax_select(d0, d1), d2);
    any_over |= top > peak ? 1u : 0u;
  }
  if (any_over != 0) {
    // The desaturation at the peak.
    for (std::size_t i = 0; i < n; ++i) {
      const float t = o[i];
      float d0 = e0[i], d1 = e1[i], d2 = e2[i];
      const float top = base::fmax_select(base::fmax_select(d0, d1), d2);
      const bool over = top > peak;
      const float u = clamp_unit((top - peak) / base::fmax_select(top - t, 1e-6f));
      d0 = over ? d0 + (t - d0) * u : d0;
      d1 = over ? d1 + (t - d1) * u : d1;
      d2 = over ? d2 + (t - d2) * u : d2;
      e0[i] = d0;
      e1[i] = d1;
      e2[i] = d2;
    }
  }
}

// The output matrix and the gamut mapping of the display colours e0, e1, e2 (overwritten).
[[gnu::always_inline]] inline void matrix_body(float* __restrict e0, float* __restrict e1,
                                               float* __restrict e2, std::size_t n,
                                               const OutputStep& step, float* __restrict w0,
                                               float* __restrict w1, float* __restrict w2) {
  const float peak = step.peak;
  const std::array<float, 9>& m = step.out_matrix;
  const std::array<float, 3>& w = step.out_luma;
  // The output matrix; the colours as they are, unless the gamut mapping moves them below.
  unsigned any_out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float d0 = e0[i], d1 = e1[i], d2 = e2[i];
    const float q0 = m[0] * d0 + m[1] * d1 + m[2] * d2;
    const float q1 = m[3] * d0 + m[4] * d1 + m[5] * d2;
    const float q2 = m[6] * d0 + m[7] * d1 + m[8] * d2;
    e0[i] = q0;
    e1[i] = q1;
    e2[i] = q2;
    w0[i] = clamp_unit(q0);
    w1[i] = clamp_unit(q1);
    w2[i] = clamp_unit(q2);
    const bool out =
        (q0 < 0.0f) | (q0 > peak) | (q1 < 0.0f) | (q1 > peak) | (q2 < 0.0f) | (q2 > peak);
    any_out |= out ? 1u : 0u;
  }
  if (any_out == 0) return;
  // The gamut mapping towards the luminance inside 0..peak.
  for (std::size_t i = 0; i < n; ++i) {
    float q0 = e0[i], q1 = e1[i], q2 = e2[i];
    // base::fmin(v, peak) for a peak that is a number.
    const float lum = base::fmax_select(w[0] * q0 + w[1] * q1 + w[2] * q2, 0.0f);
    const float yy = lum <= peak ? lum : peak;
    float f = 1.0f;
    f = q0 < 0.0f ? base::fmin_select(f, yy / base::fmax_select(yy - q0, 1e-9f)) : f;
    f = q0 > peak ? base::fmin_select(f, (peak - yy) / base::fmax_select(q0 - yy, 1e-9f)) : f;
    f = q1 < 0.0f ? base::fmin_select(f, yy / base::fmax_select(yy - q1, 1e-9f)) : f;
    f = q1 > peak ? base::fmin_select(f, (peak - yy) / base::fmax_select(q1 - yy, 1e-9f)) : f;
    f = q2 < 0.0f ? base::fmin_select(f, yy / base::fmax_select(yy - q2, 1e-9f)) : f;
    f = q2 > peak ? base::fmin_select(f, (peak - yy) / base::fmax_select(q2 - yy, 1e-9f)) : f;
    const bool scale = f < 1.0f;
    q0 = scale ? yy + (q0 - yy) * f : q0;
    q1 = scale ? yy + (q1 - yy) * f : q1;
    q2 = scale ? yy + (q2 - yy) * f : q2;
    w0[i] = clamp_unit(q0);
    w1[i] = clamp_unit(q1);
    w2[i] = clamp_unit(q2);
  }
}

[[gnu::always_inline]] inline void output_body(
    const float* __restrict r, const float* __restrict g, const float* __restrict b,
    const float* __restrict yl, const float* __restrict o, const float* __restrict k, std::size_t n,
    const OutputStep& step, float* __restrict w0, float* __restrict w1, float* __restrict w2) {
  alignas(32) float e0[kRunMax], e1[kRunMax], e2[kRunMax];
  display_body(r, g, b, yl, o, k, n, step.peak, e0, e1, e2);
  matrix_body(e0, e1, e2, n, step, w0, w1, w2);
}

// 2^x as std::exp2 gives it: k the integer nearest 64 x and r = (x - k / 64) ln 2 (x - k / 64 is
// exact, |r| <= ln 2 / 128), then 2^(k / 64) e^r as base/exp_lanes.h gives it. Doubtful results and
// every x outside -64 .. 64 come out NaN. (Every float x from -65 to 65 was checked against
// std::exp2 in each instruction-set clone: the same bits, 0.20 % handed over.)
[[gnu::always_inline]] inline void exp2_body(const float* __restrict in, std::size_t n,
                                             float* __restrict out,
                                             const double* __restrict table) {
  using base::exp_lanes::kShift;
  constexpr double kLn2 = 0.6931471805599453;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(in[i]);
    const double shifted = x * 64.0 + kShift;
    const double k = shifted - kShift;
    const double t = (x - k * (1.0 / 64.0)) * kLn2;
    const float f = static_cast<float>(base::exp_lanes::scaled(shifted, k, t, table));
    out[i] = x >= -64.0 && x <= 64.0 ? f : std::numeric_limits<float>::quiet_NaN();
  }
}

// ev_run in eight lanes, NaN where the library's log2 is to be taken (only where the lanes' log2
// is usable).
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256 ev_eight(__m256 y) {
  const __m256 v = base::log2_lanes::eight(_mm256_div_ps(y, _mm256_set1_ps(0.18f)));
  return _mm256_blendv_ps(v, _mm256_setzero_ps(),
                          _mm256_cmp_ps(y, _mm256_setzero_ps(), _CMP_LE_OQ));
}

inline float ev_of(float y) { return y <= 0.0f ? 0.0f : std::log2(y / 0.18f); }

[[gnu::target("avx2,fma")]] void ev_lanes(const float* yl, std::size_t n, float* ev) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = ev_eight(_mm256_loadu_ps(yl + i));
    _mm256_storeu_ps(ev + i, v);
    unsigned left = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)));
    for (; left != 0; left &= left - 1) {
      const std::size_t j = i + static_cast<std::size_t>(std::countr_zero(left));
      ev[j] = ev_of(yl[j]);
    }
  }
  if (i == n) return;
  alignas(32) float tail[8] = {};
  std::copy(yl + i, yl + n, tail);
  _mm256_store_ps(tail, ev_eight(_mm256_load_ps(tail)));
  for (std::size_t j = i; j < n; ++j)
    ev[j] = tail[j - i] == tail[j - i] ? tail[j - i] : ev_of(yl[j]);
}

using ScaleLanes = float __attribute__((vector_size(32)));
using ScaleMask = std::int32_t __attribute__((vector_size(32)));

// The lanes go by reference, as in base/rgb_lanes.h (the baseline clone would pass them by
// value differently).
[[gnu::always_inline]] inline void load_lanes(const float* p, ScaleLanes& v) {
  std::memcpy(&v, p, sizeof v);
}

[[gnu::always_inline]] inline void store_lanes(float* p, const ScaleLanes& v) {
  std::memcpy(p, &v, sizeof v);
}

// Eight lanes at a time with each lane's operations those of the tail's loop. Written out in
// lanes because the compiler's own form of the conditional scale loads and stores under masks,
// which take many cycles each on AMD processors.
[[gnu::always_inline]] inline void scale_body(float* __restrict r, float* __restrict g,
                                              float* __restrict b, const float* __restrict delta,
                                              const float* __restrict s, std::size_t n,
                                              float* __restrict yl) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    ScaleLanes rv, gv, bv;
    load_lanes(r + i, rv);
    load_lanes(g + i, gv);
    load_lanes(b + i, bv);
    if (delta != nullptr) {
      ScaleLanes d, f;
      load_lanes(delta + i, d);
      load_lanes(s + i, f);
      const ScaleMask on = d != 0.0f;
      rv = on ? rv * f : rv;
      gv = on ? gv * f : gv;
      bv = on ? bv * f : bv;
      store_lanes(r + i, rv);
      store_lanes(g + i, gv);
      store_lanes(b + i, bv);
    }
    const ScaleLanes y = 0.2627f * rv + 0.6780f * gv + 0.0593f * bv;
    store_lanes(yl + i, y);
  }
  for (; i < n; ++i) {
    if (delta != nullptr) {
      const bool on = delta[i] != 0.0f;
      const float f = s[i];
      r[i] = on ? r[i] * f : r[i];
      g[i] = on ? g[i] * f : g[i];
      b[i] = on ? b[i] * f : b[i];
    }
    yl[i] = 0.2627f * r[i] + 0.6780f * g[i] + 0.0593f * b[i];
  }
}

// table[k] + (table[k + 1] - table[k]) * (pos[i] - k) for each k = at[i], as the per-pixel
// look-ups take it. In AVX2 each pair of neighbours comes in one 8-byte load: the compiler's own
// form loads them one float at a time, and the processor's gather is slower still.
[[gnu::target("avx2")]] void interpolate_lanes(const float* __restrict table,
                                               const int* __restrict at,
                                               const float* __restrict pos, std::size_t n,
                                               float* __restrict out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const int* k = at + i;
    const auto pair = [&](int l) {
      return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(table + k[l]));
    };
    // Lanes (0, 1 | 4, 5) and (2, 3 | 6, 7), each the pair table[k], table[k + 1].
    const __m256 x0 = _mm256_castsi256_ps(_mm256_setr_m128i(_mm_unpacklo_epi64(pair(0), pair(1)),
                                                            _mm_unpacklo_epi64(pair(4), pair(5))));
    const __m256 x1 = _mm256_castsi256_ps(_mm256_setr_m128i(_mm_unpacklo_epi64(pair(2), pair(3)),
                                                            _mm_unpacklo_epi64(pair(6), pair(7))));
    const __m256 a = _mm256_shuffle_ps(x0, x1, 0x88);
    const __m256 b = _mm256_shuffle_ps(x0, x1, 0xdd);
    const __m256 t =
        _mm256_sub_ps(_mm256_loadu_ps(pos + i),
                      _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(k))));
    _mm256_storeu_ps(out + i, _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), t)));
  }
  for (; i < n; ++i) {
    const int k = at[i];
    out[i] = table[k] + (table[k + 1] - table[k]) * (pos[i] - static_cast<float>(k));
  }
}

bool avx2_here() {
  return base::cpu::has_avx2();
}

[[gnu::always_inline]] inline void interpolate(const float* __restrict table,
                                               const int* __restrict at,
                                               const float* __restrict pos, std::size_t n,
                                               float* __restrict out) {
  static const bool lanes = avx2_here();
  if (lanes) {
    interpolate_lanes(table, at, pos, n, out);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const int k = at[i];
    out[i] = table[k] + (table[k + 1] - table[k]) * (pos[i] - static_cast<float>(k));
  }
}

// The chroma factor from the eight chroma values at j = at[i] (0 to 6) and position pos[i], 1
// where the output o[i] is not finite.
inline float chroma_factor(const float* __restrict chroma, int j, float g, float out) {
  const float a = chroma[j], c = chroma[j + 1];
  const float s = a == c ? a : a + (c - a) * (g - static_cast<float>(j));
  return out - out == 0.0f ? s : 1.0f;
}

// chroma_factor in AVX2, the eight values held in one register and picked by permutes.
[[gnu::target("avx2")]] void chroma_lanes(const float* __restrict chroma, const int* __restrict at,
                                          const float* __restrict pos, const float* __restrict o,
                                          std::size_t n, float* __restrict k) {
  const __m256 table = _mm256_loadu_ps(chroma);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i j = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + i));
    const __m256 a = _mm256_permutevar8x32_ps(table, j);
    const __m256 c = _mm256_permutevar8x32_ps(table, _mm256_add_epi32(j, _mm256_set1_epi32(1)));
    const __m256 t = _mm256_sub_ps(_mm256_loadu_ps(pos + i), _mm256_cvtepi32_ps(j));
    const __m256 between = _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(c, a), t));
    const __m256 s = _mm256_blendv_ps(between, a, _mm256_cmp_ps(a, c, _CMP_EQ_OQ));
    const __m256 out = _mm256_loadu_ps(o + i);
    const __m256 finite = _mm256_cmp_ps(_mm256_sub_ps(out, out), _mm256_setzero_ps(), _CMP_EQ_OQ);
    _mm256_storeu_ps(k + i, _mm256_blendv_ps(_mm256_set1_ps(1.0f), s, finite));
  }
  for (; i < n; ++i) k[i] = chroma_factor(chroma, at[i], pos[i], o[i]);
}

// base::fmin(base::fmax(v, 0), 1).
inline float unit(float v) { return base::fmin_select(base::fmax_select(v, 0.0f), 1.0f); }

[[gnu::always_inline]] inline void tone_body(const float* __restrict yl, const float* __restrict ev,
                                             std::size_t n, const float* __restrict values,
                                             const float* __restrict chroma, float* __restrict o,
                                             float* __restrict k) {
  constexpr float kFirst = tovira_develop::tone::ToneLut::kFirstStopLuminance;
  // The indices go through memory, so that each loop stays one the compiler vectorises.
  alignas(32) int at[kRunMax];
  alignas(32) float pos[kRunMax];
  for (std::size_t x = 0; x < n; ++x) {
    // f lies in 0..4095 (or is -0), where the floor is the truncation; truncating after the
    // hold to 4094 gives the same index, 4094 being whole.
    const float f = unit((ev[x] + 14.0f) / 24.0f) * 4095.0f;
    pos[x] = f;
    at[x] = static_cast<int>(f < 4094.0f ? f : 4094.0f);
  }
  interpolate(values, at, pos, n, o);
  for (std::size_t x = 0; x < n; ++x) {
    const float y = yl[x], e = ev[x], v = o[x];
    const float looked = e < -14.0f ? v * y / kFirst : v;
    o[x] = y <= 0.0f ? 0.0f : looked;
  }
  // The chroma factor, 1 where the output is not finite.
  for (std::size_t x = 0; x < n; ++x) {
    const float g = unit(o[x]) * 7.0f;
    pos[x] = g;
    at[x] = static_cast<int>(g < 6.0f ? g : 6.0f);
  }
  static const bool lanes = avx2_here();
  if (lanes) {
    chroma_lanes(chroma, at, pos, o, n, k);
  } else {
    for (std::size_t x = 0; x < n; ++x) k[x] = chroma_factor(chroma, at[x], pos[x], o[x]);
  }
}

// The table position of w in 0..1 or NaN, as the per-pixel encoding takes it: the index is the
// truncated w * 4096 held to 4095 (truncating after the hold gives the same, 4095 being whole),
// 0 for NaN.
inline int table_index(float w) {
  const float f = w * 4096.0f;
  return static_cast<int>(f == f ? (f < 4095.0f ? f : 4095.0f) : 0.0f);
}

// One stored byte of encoded value e: base::fmin(base::fmax(e, 0), 1) * 255 and the dithered
// byte held to 0..255, 255 from 254.9 on.
inline std::uint32_t byte_of(float e, float t) {
  const float c = e >= 0.0f ? e : 0.0f;
  const float q = (c <= 1.0f ? c : 1.0f) * 255.0f;
  const float v = q + t;
  const float h = v >= 0.0f ? (v <= 255.0f ? v : 255.0f) : 0.0f;
  return q >= 254.9f ? 255u : static_cast<std::uint32_t>(static_cast<int>(h));
}

[[gnu::always_inline]] inline void rgba8_body(const float* __restrict w0,
                                              const float* __restrict w1,
                                              const float* __restrict w2, std::size_t n,
                                              const float* __restrict srgb,
                                              const float* __restrict dither,
                                              std::uint32_t* __restrict out) {
  alignas(32) int j[kRunMax];
  alignas(32) float f[kRunMax];
  alignas(32) float e[3][kRunMax];
  const float* const w[3] = {w0, w1, w2};
  for (int c = 0; c < 3; ++c) {
    const float* __restrict in = w[c];
    for (std::size_t i = 0; i < n; ++i) {
      f[i] = in[i] * 4096.0f;
      j[i] = table_index(in[i]);
    }
    interpolate(srgb, j, f, n, e[c]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float t = dither[i];
    out[i] = (255u << 24) | byte_of(e[0][i], t) | (byte_of(e[1][i], t) << 8) |
             (byte_of(e[2][i], t) << 16);
  }
}

// v where r is k, else otherwise.
[[gnu::target("avx2")]] inline __m256d pick_where(__m256d r, double k, double v, __m256d otherwise) {
  return _mm256_blendv_pd(otherwise, _mm256_set1_pd(v), _mm256_cmp_pd(r, _mm256_set1_pd(k), _CMP_EQ_OQ));
}

// base::cube_root of four values at once in AVX2, the same operations on each; NaN where the
// library is to be called (every value outside the positive normal floats below 2^64).
[[gnu::target("avx2")]] inline __m128 cube_root4(__m128 x) {
  const __m128i bits = _mm_castps_si128(x);
  const __m128 inside = _mm_and_ps(_mm_cmpge_ps(x, _mm_set1_ps(1.17549435e-38f)),
                                   _mm_cmplt_ps(x, _mm_set1_ps(1.8446744e19f)));
  const __m128i e = _mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(126));
  const __m128 m = _mm_castsi128_ps(
      _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007FFFFF)), _mm_set1_epi32(0x3F000000)));
  const __m256d md = _mm256_cvtps_pd(m);
  const __m256d guess = _mm256_add_pd(
      _mm256_set1_pd(base::kCubeRootGuess[0]),
      _mm256_mul_pd(_mm256_sub_pd(_mm256_set1_pd(base::kCubeRootGuess[1]),
                                  _mm256_mul_pd(_mm256_set1_pd(base::kCubeRootGuess[2]), md)),
                    md));
  const __m128 u = _mm256_cvtpd_ps(guess);
  const __m128 t = _mm_mul_ps(_mm_mul_ps(u, u), u);
  const __m256d ud = _mm256_cvtps_pd(u), td = _mm256_cvtps_pd(t);
  // e / 3 and e % 3, truncated as C++ divides (e from -125 to 64 here): the quotient of the exact
  // double division, truncated.
  const __m256d ed = _mm256_cvtepi32_pd(e);
  const __m128i q = _mm256_cvttpd_epi32(_mm256_div_pd(ed, _mm256_set1_pd(3.0)));
  const __m128i r = _mm_sub_epi32(e, _mm_mullo_epi32(q, _mm_set1_epi32(3)));
  // 2^(r / 3) for r = -2 .. 2.
  const __m256d rd = _mm256_cvtepi32_pd(r);
  __m256d factor = _mm256_set1_pd(1.0);
  for (int k = -2; k <= 2; ++k) {
    if (k != 0) factor = pick_where(rd, k, base::kCubeRootFactor[2 + k], factor);
  }
  const __m256d two = _mm256_set1_pd(2.0);
  const __m256d y = _mm256_mul_pd(
      _mm256_div_pd(_mm256_mul_pd(ud, _mm256_add_pd(td, _mm256_mul_pd(two, md))),
                    _mm256_add_pd(_mm256_mul_pd(two, td), md)),
      factor);
  const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(q, _mm_set1_epi32(127)), 23));
  const __m128 root = _mm_mul_ps(_mm256_cvtpd_ps(y), scale);
  return _mm_blendv_ps(_mm_set1_ps(std::numeric_limits<float>::quiet_NaN()), root, inside);
}

// One matrix row times a colour, in the order of tovira_develop::color's own product:
// (m0 v0 + m1 v1) + m2 v2.
[[gnu::target("avx2")]] inline __m128 row4(const std::array<float, 9>& m, int k, __m128 v0, __m128 v1, __m128 v2) {
  return _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(m[3 * k]), v0), _mm_mul_ps(_mm_set1_ps(m[3 * k + 1]), v1)),
                    _mm_mul_ps(_mm_set1_ps(m[3 * k + 2]), v2));
}

// tovira_develop::color::to_oklab of four colours: the cube roots in lanes, those the lanes leave
// to the library from base::cube_root.
struct Lab4 {
  __m128 l, a, b;
};
[[gnu::target("avx2")]] inline Lab4 to_lab4(__m128 r, __m128 g, __m128 b, const tovira_develop::color::WorkingOklab& st) {
  const __m128 in0 = row4(st.to_lms, 0, r, g, b), in1 = row4(st.to_lms, 1, r, g, b), in2 = row4(st.to_lms, 2, r, g, b);
  __m128 l0 = cube_root4(in0), l1 = cube_root4(in1), l2 = cube_root4(in2);
  const __m128 doubtful = _mm_or_ps(_mm_or_ps(_mm_cmpunord_ps(l0, l0), _mm_cmpunord_ps(l1, l1)), _mm_cmpunord_ps(l2, l2));
  if (_mm_movemask_ps(doubtful) != 0) {
    alignas(16) float a0[4], a1[4], a2[4], v0[4], v1[4], v2[4];
    _mm_store_ps(a0, l0);
    _mm_store_ps(a1, l1);
    _mm_store_ps(a2, l2);
    _mm_store_ps(v0, in0);
    _mm_store_ps(v1, in1);
    _mm_store_ps(v2, in2);
    for (int k = 0; k < 4; ++k) {
      if (a0[k] != a0[k]) a0[k] = base::cube_root(v0[k]);
      if (a1[k] != a1[k]) a1[k] = base::cube_root(v1[k]);
      if (a2[k] != a2[k]) a2[k] = base::cube_root(v2[k]);
    }
    l0 = _mm_load_ps(a0);
    l1 = _mm_load_ps(a1);
    l2 = _mm_load_ps(a2);
  }
  return {row4(st.to_lab, 0, l0, l1, l2), row4(st.to_lab, 1, l0, l1, l2), row4(st.to_lab, 2, l0, l1, l2)};
}

// tovira_develop::color::from_oklab of four colours, stored where `on` is set.
[[gnu::target("avx2")]] inline void from_lab4(const Lab4& lab, const tovira_develop::color::WorkingOklab& st, __m128 on, float* d0,
                                             float* d1, float* d2) {
  __m128 m0 = row4(st.from_lab, 0, lab.l, lab.a, lab.b), m1 = row4(st.from_lab, 1, lab.l, lab.a, lab.b),
         m2 = row4(st.from_lab, 2, lab.l, lab.a, lab.b);
  m0 = _mm_mul_ps(_mm_mul_ps(m0, m0), m0);
  m1 = _mm_mul_ps(_mm_mul_ps(m1, m1), m1);
  m2 = _mm_mul_ps(_mm_mul_ps(m2, m2), m2);
  _mm_storeu_ps(d0, _mm_blendv_ps(_mm_loadu_ps(d0), row4(st.from_lms, 0, m0, m1, m2), on));
  _mm_storeu_ps(d1, _mm_blendv_ps(_mm_loadu_ps(d1), row4(st.from_lms, 1, m0, m1, m2), on));
  _mm_storeu_ps(d2, _mm_blendv_ps(_mm_loadu_ps(d2), row4(st.from_lms, 2, m0, m1, m2), on));
}

[[gnu::target("avx2")]] std::size_t saturation_lanes(float* d0, float* d1, float* d2, const float* sat,
                                                    std::size_t n, const tovira_develop::color::WorkingOklab& st) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 s = _mm_loadu_ps(sat + i);
    const __m128 on = _mm_cmpneq_ps(s, _mm_setzero_ps());  // NaN is not 0: it takes the step
    if (_mm_movemask_ps(on) == 0) continue;
    Lab4 lab = to_lab4(_mm_loadu_ps(d0 + i), _mm_loadu_ps(d1 + i), _mm_loadu_ps(d2 + i), st);
    // The chroma scaled: c2 = a a + b b, c = sqrt(c2), scaled = c max((1 + 0) + sat, 0), and where
    // c2 is above 0 a and b times scaled / c.
    const __m128 c2 = _mm_add_ps(_mm_mul_ps(lab.a, lab.a), _mm_mul_ps(lab.b, lab.b));
    const __m128 c = _mm_sqrt_ps(c2);
    const __m128 k = _mm_add_ps(_mm_set1_ps(1.0f), s);
    // std::max(k, 0): 0 where k is below 0, else k (a NaN k stays).
    const __m128 kept = _mm_blendv_ps(k, _mm_setzero_ps(), _mm_cmplt_ps(k, _mm_setzero_ps()));
    const __m128 scaled = _mm_mul_ps(c, kept);
    const __m128 chroma = _mm_cmpgt_ps(c2, _mm_setzero_ps());
    lab.a = _mm_blendv_ps(lab.a, _mm_div_ps(_mm_mul_ps(lab.a, scaled), c), chroma);
    lab.b = _mm_blendv_ps(lab.b, _mm_div_ps(_mm_mul_ps(lab.b, scaled), c), chroma);
    from_lab4(lab, st, on, d0 + i, d1 + i, d2 + i);
  }
  return i;
}

// The masks' tint where `on` is above 0: a += (a_tint 0.08) amount, b likewise, in OkLab.
[[gnu::target("avx2")]] std::size_t tint_lanes(float* d0, float* d1, float* d2, const float* on_word,
                                              const float* ta, const float* tb, const float* amount,
                                              std::size_t n, const tovira_develop::color::WorkingOklab& st) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 on = _mm_cmpgt_ps(_mm_loadu_ps(on_word + i), _mm_setzero_ps());
    if (_mm_movemask_ps(on) == 0) continue;
    Lab4 lab = to_lab4(_mm_loadu_ps(d0 + i), _mm_loadu_ps(d1 + i), _mm_loadu_ps(d2 + i), st);
    const __m128 k = _mm_loadu_ps(amount + i), eight = _mm_set1_ps(0.08f);
    lab.a = _mm_add_ps(lab.a, _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(ta + i), eight), k));
    lab.b = _mm_add_ps(lab.b, _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(tb + i), eight), k));
    from_lab4(lab, st, on, d0 + i, d1 + i, d2 + i);
  }
  return i;
}

}  // namespace

bool saturation_usable() { return base::cpu::has_avx2(); }

void saturation_run(float* d0, float* d1, float* d2, const float* sat, std::size_t n, const tovira_develop::color::WorkingOklab& step) {
  std::size_t i = saturation_lanes(d0, d1, d2, sat, n, step);
  for (; i < n; ++i) {
    if (!(sat[i] != 0.0f)) continue;
    alignas(16) float r[4] = {d0[i]}, g[4] = {d1[i]}, b[4] = {d2[i]}, s[4] = {sat[i]};
    saturation_lanes(r, g, b, s, 4, step);
    d0[i] = r[0];
    d1[i] = g[0];
    d2[i] = b[0];
  }
}

void tint_run(float* d0, float* d1, float* d2, const float* on, const float* ta, const float* tb,
              const float* amount, std::size_t n, const tovira_develop::color::WorkingOklab& step) {
  std::size_t i = tint_lanes(d0, d1, d2, on, ta, tb, amount, n, step);
  for (; i < n; ++i) {
    if (!(on[i] > 0.0f)) continue;
    alignas(16) float r[4] = {d0[i]}, g[4] = {d1[i]}, b[4] = {d2[i]}, o[4] = {on[i]}, a[4] = {ta[i]}, c[4] = {tb[i]},
                      k[4] = {amount[i]};
    tint_lanes(r, g, b, o, a, c, k, 4, step);
    d0[i] = r[0];
    d1[i] = g[0];
    d2[i] = b[0];
  }
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void rgba8_run(
    const float* w0, const float* w1, const float* w2, std::size_t n, const float* srgb,
    const float* dither, std::uint32_t* out) {
  rgba8_body(w0, w1, w2, n, srgb, dither, out);
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void local_run(
    const float* img, const float* log_l, const float* base, const float* sharp, std::size_t n,
    const LocalStep& step, float* r, float* g, float* b, float* delta) {
  local_body(img, log_l, base, sharp, n, step, r, g, b, delta);
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void exp2_run(const float* x,
                                                                          std::size_t n,
                                                                          float* out) {
  exp2_body(x, n, out, base::exp_lanes::sixty_fourths().data());
}

void ev_run(const float* yl, std::size_t n, float* ev) {
  if (base::log2_lanes::usable()) {
    ev_lanes(yl, n, ev);
  } else {
    for (std::size_t i = 0; i < n; ++i) ev[i] = ev_of(yl[i]);
  }
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void scale_run(
    float* r, float* g, float* b, const float* delta, const float* s, std::size_t n, float* yl) {
  scale_body(r, g, b, delta, s, n, yl);
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void tone_run(
    const float* yl, const float* ev, std::size_t n, const float* values, const float* chroma,
    float* o, float* k) {
  tone_body(yl, ev, n, values, chroma, o, k);
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void output_run(
    const float* r, const float* g, const float* b, const float* yl, const float* o, const float* k,
    std::size_t n, const OutputStep& step, float* w0, float* w1, float* w2) {
  output_body(r, g, b, yl, o, k, n, step, w0, w1, w2);
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void display_run(
    const float* r, const float* g, const float* b, const float* yl, const float* o, const float* k,
    std::size_t n, float peak, float* d0, float* d1, float* d2) {
  display_body(r, g, b, yl, o, k, n, peak, d0, d1, d2);
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void matrix_run(
    float* d0, float* d1, float* d2, std::size_t n, const OutputStep& step, float* w0, float* w1,
    float* w2) {
  matrix_body(d0, d1, d2, n, step, w0, w1, w2);
}

}  // namespace sandrel_pipeline::finish::plain
