#include "tovira/develop/nrc_joint/nrc_joint.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/cpu.h"
#include "base/exp_lanes.h"
#include "base/fminmax.h"
#include "base/function_ref.h"
#include "base/memory.h"
#include "base/large_blocks.h"
#include "base/parallel.h"
#include "base/saturate.h"
#include "tovira/develop/nr.h"
#include "tovira/develop/nrc_joint/lanes.h"
#include "tovira/develop/nrc_joint/lanes_avx2.h"
#include "sandrel/raster/blur.h"
#include "tovira/develop/raster/raster.h"

namespace tovira_develop::nrc_joint {
namespace {

// The noise model is measured on at most this many samples.
constexpr std::uint64_t kSampleShift = 17;

// The working planes are left unset when allocated: every pass that fills one writes all of it,
// in parallel, so the pages are first touched by the threads that use them.
using Plane = base::uninit_vector<float>;

// std::clamp and std::min as selects, so that the row loops vectorise (base::fmax does the same
// for std::fmax); the same results.
inline float clamp01_sel(float t) {
  t = t < 0.0f ? 0.0f : t;
  return 1.0f < t ? 1.0f : t;
}
inline float min_sel(float a, float b) { return b < a ? b : a; }

inline float smoothstep(float e0, float e1, float r) {
  const float t = clamp01_sel((r - e0) / (e1 - e0));
  return t * t * (3.0f - 2.0f * t);
}

// The model's variance terms, read once.
struct Var {
  float alpha[3], beta[3], top[3];
  explicit Var(const JointNoise& m) {
    for (std::size_t c = 0; c < 3; ++c) {
      alpha[c] = m.alpha[c];
      beta[c] = m.beta[c];
      top[c] = std::isnan(m.ymax[c]) ? std::numeric_limits<float>::infinity() : m.ymax[c];
    }
  }
  // JointNoise::var for every brightness but NaN, where the guide is NaN whatever the variance;
  // a zero's sign, where fmin or fmax would pick another, changes nothing once beta is added and
  // the floor applied.
  float operator()(std::size_t c, float y) const {
    float t = top[c] < y ? top[c] : y;
    t = t < 0.0f ? 0.0f : t;
    const float v = alpha[c] * t + beta[c];
    return v > 1e-14f ? v : 1e-14f;
  }
};

// The guide's three planes.
struct Guide {
  // The three planes one after the other, in one block of the band's image size, as the band's
  // other blocks, so that the blocks kept from one band serve the next.
  Plane yuv;
  std::size_t w = 0;
  std::size_t n = 0;

  float* plane(std::size_t k) { return yuv.data() + k * n; }
  PlaneRun run(std::size_t row, std::size_t from) const {
    const std::size_t a = row * w + from;
    const std::size_t m = w - from;
    const float* p = yuv.data();
    return {std::span(p + a, m), std::span(p + n + a, m), std::span(p + 2 * n + a, m)};
  }
};

// Rows of the three components side by side, for the row kernels.
struct Rows3 {
  const float* c[3];
};

// The guide's means and variances for n pixels of an inner row (x from 1 to w - 2), up, at and
// down the rows above, at and below from the first of them: the three-pixel means of each
// component along the row (mh) and down the column (mv), and the sums of their variances in units
// of the noise at the pixel's brightness (vh, vv).
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void pilot_means(
    Rows3 up, Rows3 at, Rows3 down, const Var& var, std::size_t n, float* __restrict mh0,
    float* __restrict mh1, float* __restrict mh2, float* __restrict mv0, float* __restrict mv1,
    float* __restrict mv2, float* __restrict vhs, float* __restrict vvs) {
  const Var k = var;
  // The planes are picked by name: GCC 12 leaves the instruction-set clones of the loop
  // unvectorised where it stores through an array of them.
  for (std::size_t x = 0; x < n; ++x) {
    const float p0 = at.c[0][x];
    float nv[3];
    for (std::size_t c = 0; c < 3; ++c) nv[c] = 9.0f * k(c, p0);
    float vh = 0.0f, vv = 0.0f;
    for (std::size_t c = 0; c < 3; ++c) {
      const float p = at.c[c][x];
      // At x = 0 the column before is still the row's: the pointers start one column in.
      const float qa = at.c[c][static_cast<std::ptrdiff_t>(x) - 1], qb = at.c[c][x + 1];
      const float m = (qa + p + qb) / 3.0f;
      (c == 0 ? mh0 : c == 1 ? mh1 : mh2)[x] = m;
      const float a = qa - m, o = p - m, z = qb - m;
      vh = vh + (a * a + o * o + z * z) / nv[c];
    }
    for (std::size_t c = 0; c < 3; ++c) {
      const float p = at.c[c][x];
      const float qa = up.c[c][x], qb = down.c[c][x];
      const float m = (qa + p + qb) / 3.0f;
      (c == 0 ? mv0 : c == 1 ? mv1 : mv2)[x] = m;
      const float a = qa - m, o = p - m, z = qb - m;
      vv = vv + (a * a + o * o + z * z) / nv[c];
    }
    vhs[x] = vh;
    vvs[x] = vv;
  }
}

// The guide's n pixels from pilot_means' values and the blurred row's three components b0, b1,
// b2 from the first of them.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void pilot_blend(
    const float* __restrict b0, const float* __restrict b1, const float* __restrict b2,
    std::size_t n, const float* __restrict mh0,
    const float* __restrict mh1, const float* __restrict mh2, const float* __restrict mv0,
    const float* __restrict mv1, const float* __restrict mv2, const float* __restrict vhs,
    const float* __restrict vvs, float* __restrict gy, float* __restrict gu,
    float* __restrict gv) {
  const float* const mh[3] = {mh0, mh1, mh2};
  const float* const mv[3] = {mv0, mv1, mv2};
  float* const out[3] = {gy, gu, gv};
  const float* const b[3] = {b0, b1, b2};
  for (std::size_t x = 0; x < n; ++x) {
    const float vh = vhs[x], vv = vvs[x];
    const float sv = smoothstep(0.8f, 1.25f, vh / base::fmax(4.0f, 4.0f * vv));
    const float sh = smoothstep(0.8f, 1.25f, vv / base::fmax(4.0f, 4.0f * vh));
    // The vertical mean where sv reaches 1, else the horizontal one where sh does, else the blend.
    for (std::size_t c = 0; c < 3; ++c) {
      const float bc = b[c][x];
      const float h = mh[c][x], v = mv[c][x];
      float o = bc + (v - bc) * sv + (h - bc) * sh;
      o = sh >= 1.0f ? h : o;
      o = sv >= 1.0f ? v : o;
      out[c][x] = o;
    }
  }
}

// Rows3 from column x on.
Rows3 from_column(Rows3 r, std::size_t x) { return {{r.c[0] + x, r.c[1] + x, r.c[2] + x}}; }

// One inner row of the guide: x from 1 to w - 2, up, at and down the rows above, at and below, b
// the blurred row (its three components' rows of w values one after another). The means and
// variances of a block of pixels are made first, then the block's blends: one loop doing both held
// each pixel's long chain of divisions (five deep) in the processor's window of instructions at
// once, and few pixels overlapped.
void pilot_row(Rows3 up, Rows3 at, Rows3 down, const float* b, const Var& var, std::size_t w,
               float* gy, float* gu, float* gv) {
  constexpr std::size_t kBlock = 256;
  alignas(64) float s[8][kBlock];
  for (std::size_t x0 = 1; x0 + 1 < w; x0 += kBlock) {
    const std::size_t n = std::min(kBlock, w - 1 - x0);
    pilot_means(from_column(up, x0), from_column(at, x0), from_column(down, x0), var, n, s[0],
                s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
    pilot_blend(b + x0, b + w + x0, b + 2 * w + x0, n, s[0], s[1], s[2], s[3], s[4], s[5], s[6],
                s[7], gy + x0, gu + x0, gv + x0);
  }
}

// The guide's light smoothing.
constexpr float kGuideBlur = 0.8f;

// The smoothed guide: the 3 x 3 box blur on the border; inside, the horizontal or vertical
// three-pixel mean wherever the other direction varies much more than the noise, a blend of
// both with the blur elsewhere; from the band's Y, U and V planes (w * h floats each, one after
// another at `yuv`). The blur's rows are taken as the blur makes them, a band of its rows a task,
// so that neither the blurred image nor a second read of the image goes through the memory.
Guide pilot(const float* yuv, std::size_t w, std::size_t h, const JointNoise& m) {
  const std::size_t n = w * h;
  Guide g{Plane(3 * n), w, n};
  float* planes[3] = {g.plane(0), g.plane(1), g.plane(2)};
  const Var var(m);
  const auto slot = [&](std::size_t k) {
    return Rows3{{yuv + k * w, yuv + n + k * w, yuv + 2 * n + k * w}};
  };
  // Row y of the blur, b (its three components' rows one after another).
  const auto row = [&](std::size_t y, const float* b, bool) {
    float* o[3] = {planes[0] + y * w, planes[1] + y * w, planes[2] + y * w};
    if (y == 0 || y + 1 == h || w < 3) {
      for (std::size_t c = 0; c < 3; ++c) std::copy(b + c * w, b + (c + 1) * w, o[c]);
      return;
    }
    pilot_row(slot(y - 1), slot(y), slot(y + 1), b, var, w, o[0], o[1], o[2]);
    for (std::size_t c = 0; c < 3; ++c) {
      o[c][0] = b[c * w];
      o[c][w - 1] = b[c * w + w - 1];
    }
  };
  using sandrel_raster::blur::SignedZero;
  if (!sandrel_raster::blur::box_gaussian_plane_rows(yuv, w, h, 3, kGuideBlur,
                                                     SignedZero::Positive, row)) {
    // A blur of more passes than one: made whole first (interleaved, as the blur takes it), its
    // rows taken in the same bands.
    Rgb32f image{sandrel_raster::FloatBuffer(3 * n), w, h};
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t c = 0; c < 3; ++c) image.data[3 * i + c] = yuv[c * n + i];
    }
    const Rgb32f blurred = raster::blur::gaussian(image, kGuideBlur);
    constexpr std::size_t kRows = sandrel_raster::blur::kBoxBandRows;
    base::parallel::for_each((h + kRows - 1) / kRows, [&](std::size_t band) {
      std::vector<float> split(3 * w);
      for (std::size_t y = band * kRows; y < std::min(h, (band + 1) * kRows); ++y) {
        lanes::split_row(blurred.data.data() + 3 * y * w, w, split.data(), split.data() + w,
                         split.data() + 2 * w);
        row(y, split.data(), y == band * kRows);
      }
    });
  }
  return g;
}

// Rows [lo, hi) of a band.
struct Rows {
  std::size_t lo = 0, hi = 0;
  std::size_t size() const { return hi - lo; }
};

// The rows within d of the given ones, in a band of h rows.
Rows widen(const Rows& r, std::size_t d, std::size_t h) {
  return {r.lo > d ? r.lo - d : 0, std::min(h, r.hi + std::min(d, h))};
}

// The (horizontal, vertical) planes of the links, their paths, and spare room.
struct Pair {
  float* h;
  float* v;
};

// exp(-d) in vector lanes as lanes::exp_neg_of gives it (NaN where std::exp must decide).
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void exp_neg_run(const float* __restrict d,
                                                                             std::size_t n,
                                                                             float* __restrict out) {
  const double* const table = base::exp_lanes::sixty_fourths().data();
  for (std::size_t i = 0; i < n; ++i) out[i] = lanes::exp_neg_of(d[i], table);
}

// The links' weights in one pass: the distance of each pair, then exp(-d) (1 at d = 0), capped by
// the path where one is given (the path itself at d = 0). Where exp_neg_of leaves the decision to
// std::exp, the weight comes out NaN.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void link_run(
    const float* __restrict ay, const float* __restrict au, const float* __restrict av,
    const float* __restrict by, const float* __restrict bu, const float* __restrict bv,
    const lanes::VarTerms& terms, const float* __restrict path, std::size_t n,
    float* __restrict out) {
  const lanes::VarTerms k = terms;
  const double* const table = base::exp_lanes::sixty_fourths().data();
  if (path) {
    for (std::size_t i = 0; i < n; ++i) {
      const float di = lanes::distance_of(k, ay[i], au[i], av[i], by[i], bu[i], bv[i]);
      const float e = lanes::exp_neg_of(di, table);
      out[i] = di == 0.0f ? path[i] : min_sel(e, path[i]);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const float di = lanes::distance_of(k, ay[i], au[i], av[i], by[i], bu[i], bv[i]);
      const float e = lanes::exp_neg_of(di, table);
      out[i] = di == 0.0f ? 1.0f : e;
    }
  }
}

// The weight of pair i from std::exp's value of its distance d.
[[gnu::noinline]] void link_from_distance(float d, const float* path, std::size_t i, float* out) {
  const float e = std::exp(-d);
  const float cap = path ? path[i] : 1.0f;
  out[i] = d == 0.0f ? cap : (path ? min_sel(e, path[i]) : e);
}

// The same with the distance worked out (the same operations as the kernels', so the same bits),
// for the pairs whose exponential the kernels leave to std::exp.
[[gnu::noinline]] void link_from_std_exp(const float* ay, const float* au, const float* av,
                                         const float* by, const float* bu, const float* bv,
                                         const lanes::VarTerms& terms, const float* path,
                                         std::size_t i, float* out) {
  link_from_distance(lanes::distance_of(terms, ay[i], au[i], av[i], by[i], bu[i], bv[i]), path, i,
                     out);
}

// link_run and exp_neg_run on AVX2 with FMA, written out in lanes_avx2.h's registers; the last
// n % 8 pairs take the plain forms. Processors with AVX-512 keep the x86-64-v4 clones unless the
// tests ask for these.
std::atomic<LinkKernel> link_kernel{LinkKernel::automatic};

bool hand_avx2() {
  const bool has = base::cpu::has_avx2_fma();
  const bool wide = base::cpu::has_avx512();
  switch (link_kernel.load(std::memory_order_relaxed)) {
    case LinkKernel::automatic: return has && !wide;
    case LinkKernel::hand_avx2: return has;
    case LinkKernel::compiled: return false;
  }
  return false;
}

[[gnu::target("avx2,fma")]] void exp_neg_run_avx2(const float* __restrict d, std::size_t n,
                                                   float* __restrict out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(out + i, lanes_avx2::exp_neg_of(_mm256_loadu_ps(d + i)));
  }
  const double* const table = base::exp_lanes::sixty_fourths().data();
  for (; i < n; ++i) out[i] = lanes::exp_neg_of(d[i], table);
}

// link_run_avx2's steps for the eight pairs from i on.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256 distance8(
    const lanes_avx2::Terms& t, const float* __restrict ay, const float* __restrict au,
    const float* __restrict av, const float* __restrict by, const float* __restrict bu,
    const float* __restrict bv, std::size_t i) {
  return lanes_avx2::distance_of(t, _mm256_loadu_ps(ay + i), _mm256_loadu_ps(au + i),
                                 _mm256_loadu_ps(av + i), _mm256_loadu_ps(by + i),
                                 _mm256_loadu_ps(bu + i), _mm256_loadu_ps(bv + i));
}
// The weights of eight pairs at distances di, capped by the paths p where there are paths.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256 weigh8(__m256 di, bool capped,
                                                                     __m256 p) {
  const __m256 at_zero = _mm256_cmp_ps(di, _mm256_setzero_ps(), _CMP_EQ_OQ);
  // Eight distances of 0 (a flat part of the photo) give the paths or 1 whatever the
  // exponential gives, which is then not taken.
  if (_mm256_movemask_ps(at_zero) == 0xff) return capped ? p : _mm256_set1_ps(1.0f);
  const __m256 e = lanes_avx2::exp_neg_of(di);
  // min_sel(e, path) is path < e ? path : e.
  if (capped) return _mm256_blendv_ps(_mm256_min_ps(p, e), p, at_zero);
  return _mm256_blendv_ps(e, _mm256_set1_ps(1.0f), at_zero);
}

// The paths of the eight pairs from i on: read from `path`, or, with Doubling, made from their
// halves (min_sel(first, second), which is second < first ? second : first) and written there.
// The halves may be the paths themselves or the weights the block's own weights replace: each
// block reads them before it writes, and no later block reads what it writes.
template <bool Doubling>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256 path8(const float* first,
                                                                    const float* second,
                                                                    float* path, std::size_t i) {
  if constexpr (Doubling) {
    const __m256 p = _mm256_min_ps(_mm256_loadu_ps(second + i), _mm256_loadu_ps(first + i));
    _mm256_storeu_ps(path + i, p);
    return p;
  } else {
    return path ? _mm256_loadu_ps(path + i) : _mm256_setzero_ps();
  }
}

// Stores the weights; returns the mask of the NaNs among them.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline unsigned store8(__m256 o,
                                                                      float* __restrict at) {
  _mm256_storeu_ps(at, o);
  return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(o, o, _CMP_UNORD_Q)));
}

// link_run_avx2, and with Doubling its paths made as it goes (path8). The paths and the weights
// may share their rows with the halves, so they are not taken as restricted.
template <bool Doubling>
[[gnu::target("avx2,fma")]] void link_run_avx2_paths(
    const float* __restrict ay, const float* __restrict au, const float* __restrict av,
    const float* __restrict by, const float* __restrict bu, const float* __restrict bv,
    const lanes::VarTerms& terms, const float* first, const float* second, float* path,
    std::size_t n, float* out) {
  const lanes::VarTerms k = terms;
  const lanes_avx2::Terms t = lanes_avx2::terms_of(k);
  const bool capped = path != nullptr;
  std::size_t i = 0;
  if (n >= 8) {
    // A NaN weight, where std::exp must decide (few blocks hold one), is taken again at once,
    // from the lane's distance, which is the pixel form's; a NaN distance, whose NaN the pixel
    // form may carry from another operand, from the pixel form.
    const auto redo = [&](std::size_t at, unsigned nans, const float* d) {
      for (; nans != 0; nans &= nans - 1) {
        const unsigned lane = static_cast<unsigned>(std::countr_zero(nans));
        if (d[lane] == d[lane]) {
          link_from_distance(d[lane], path, at + lane, out);
        } else {
          link_from_std_exp(ay, au, av, by, bu, bv, k, path, at + lane, out);
        }
      }
    };
    alignas(32) float kept[8];
    // The next eight distances are taken before this eight's exponential, so that the two
    // chains overlap.
    __m256 di = distance8(t, ay, au, av, by, bu, bv, 0);
    for (; i + 16 <= n; i += 8) {
      const __m256 next = distance8(t, ay, au, av, by, bu, bv, i + 8);
      const __m256 p = path8<Doubling>(first, second, path, i);
      if (const unsigned nans = store8(weigh8(di, capped, p), out + i)) {
        _mm256_store_ps(kept, di);
        redo(i, nans, kept);
      }
      di = next;
    }
    const __m256 p = path8<Doubling>(first, second, path, i);
    if (const unsigned nans = store8(weigh8(di, capped, p), out + i)) {
      _mm256_store_ps(kept, di);
      redo(i, nans, kept);
    }
    i += 8;
  }
  const double* const table = base::exp_lanes::sixty_fourths().data();
  for (; i < n; ++i) {
    if constexpr (Doubling) path[i] = min_sel(first[i], second[i]);
    const float di = lanes::distance_of(k, ay[i], au[i], av[i], by[i], bu[i], bv[i]);
    const float e = lanes::exp_neg_of(di, table);
    const float cap = path ? path[i] : 1.0f;
    out[i] = di == 0.0f ? cap : (path ? min_sel(e, path[i]) : e);
    if (out[i] != out[i]) link_from_std_exp(ay, au, av, by, bu, bv, k, path, i, out);
  }
}

void link_run_avx2(const float* ay, const float* au, const float* av, const float* by,
                   const float* bu, const float* bv, const lanes::VarTerms& terms,
                   const float* path, std::size_t n, float* out) {
  link_run_avx2_paths<false>(ay, au, av, by, bu, bv, terms, nullptr, nullptr,
                             const_cast<float*>(path), n, out);
}

// Weights of the pairs `stride` apart on row y, capped by their paths (none for the first
// stride, where `paths` is null).
void link_row_h(const Guide& g, const JointNoise& m, std::uint64_t stride, const Pair* paths,
                Pair& weights, std::size_t y) {
  const std::size_t w = g.w;
  const std::size_t row = y * w;
  const std::size_t hn = stride < w ? w - stride : 0;
  float* wh = weights.h + row;
  if (hn > 0) {
    link_weights(g.run(y, 0), g.run(y, stride), m,
                 paths ? std::span<const float>(paths->h + row, hn) : std::span<const float>(),
                 std::span(wh, hn));
  }
  std::fill(wh + hn, wh + w, 0.0f);
}
void link_row_v(const Guide& g, std::size_t h, const JointNoise& m, std::uint64_t stride,
                const Pair* paths, Pair& weights, std::size_t y) {
  const std::size_t w = g.w;
  const std::size_t row = y * w;
  const bool below = stride < h && y < h - stride;
  float* wv = weights.v + row;
  if (below) {
    link_weights(g.run(y, 0), g.run(y + stride, 0), m,
                 paths ? std::span<const float>(paths->v + row, w) : std::span<const float>(),
                 std::span(wv, w));
  } else {
    std::fill(wv, wv + w, 0.0f);
  }
}
void link_row(const Guide& g, std::size_t h, const JointNoise& m, std::uint64_t stride,
              const Pair* paths, Pair& weights, std::size_t y) {
  link_row_h(g, m, stride, paths, weights, y);
  link_row_v(g, h, m, stride, paths, weights, y);
}

// link_run_avx2 on the n pairs of row y's pixels and those `along` pixels on and `below` rows
// down, its paths made from their halves first and second as it goes.
void link_run_doubling(const Guide& g, std::size_t y, std::size_t along, std::size_t below,
                       const lanes::VarTerms& terms, const float* first, const float* second,
                       float* path, std::size_t n, float* out) {
  const PlaneRun a = g.run(y, 0), b = g.run(y + below, along);
  link_run_avx2_paths<true>(a.y.data(), a.u.data(), a.v.data(), b.y.data(), b.u.data(), b.v.data(),
                            terms, first, second, path, n, out);
}

// The scratch of the diffusion's steps on the calling thread, one block for the fused step's
// rings and the copies of the paths' doubling, which are never needed at once.
Plane& step_scratch() {
  thread_local Plane scratch;
  return scratch;
}

// The same on the given rows.
void links(const Guide& g, std::size_t h, const JointNoise& m, std::uint64_t stride,
           const Pair* paths, Pair& weights, const Rows& rows) {
  base::parallel::for_each(rows.size(), [&](std::size_t k) {
    link_row(g, h, m, stride, paths, weights, rows.lo + k);
  });
}

// The pieces the rows of longer_links go in.
constexpr std::size_t kLinkPieces = 16;

// The next step's links at `stride` on the given rows of a band of h, their paths first made two
// strides d long (the path of a pair the weaker of its halves), a row at a time just before its
// links read them. The paths of the first stride are its links themselves, a pair with no link
// (past the band's edge) taking 1: with `from_links` the halves are read from the weights, which
// still hold them, and the paths written beside them; else the paths are doubled in place. Along
// the rows a path reads the values after it on its own row; down the columns it reads the old
// values d rows below: the rows go in pieces, each in order and reading the first d rows of the
// piece after it from a copy taken before.
void longer_links(const Guide& g, std::size_t h, const JointNoise& m, std::size_t d,
                  std::uint64_t stride, Pair& paths, Pair& weights, const Rows& rows,
                  bool from_links) {
  const std::size_t w = g.w;
  const std::size_t count = rows.size();
  if (count == 0) return;
  const Pair halves = from_links ? weights : paths;
  const std::size_t pieces = std::min(kLinkPieces, count);
  const auto piece = [&](std::size_t p) { return rows.lo + count * p / pieces; };
  const std::size_t keep = d < h ? d : 0;
  Plane& copies = step_scratch();
  copies.resize(std::max(copies.size(), (pieces - 1) * keep * w));
  float* const kept = copies.data();
  base::parallel::for_each(pieces - 1, [&](std::size_t p) {
    const std::size_t b = piece(p + 1);
    const std::size_t e = std::min({b + keep, rows.hi, h});
    if (b < e) std::copy(halves.v + b * w, halves.v + e * w, kept + p * keep * w);
  });
  // The first stride's pairs along a row: those before hn have a link.
  const std::size_t hn = d < w ? w - d : 0;
  // With the hand-written kernel the links take their paths as they make them, from the halves,
  // in one pass over the rows (their first reads from the memory beside the kernel's long
  // chains of arithmetic): along the rows the pairs of the next stride, those before hn2, are
  // those whose halves both have a link; down the columns, where there is a link below.
  const bool fused = hand_avx2() && stride == 2 * static_cast<std::uint64_t>(d);
  const std::size_t hn2 = stride < w ? w - stride : 0;
  const lanes::VarTerms terms = lanes::var_terms(m);
  base::parallel::for_each(pieces, [&](std::size_t p) {
    const std::size_t b = piece(p + 1);
    for (std::size_t y = piece(p); y < b; ++y) {
      float* ph = paths.h + y * w;
      float* wh = weights.h + y * w;
      const bool fused_h = fused && hn2 > 0;
      if (fused_h) {
        const float* first = from_links ? wh : ph;
        link_run_doubling(g, y, stride, 0, terms, first, first + d, ph, hn2, wh);
        if (!from_links) {
          for (std::size_t x = hn2; x + d < w; ++x) ph[x] = min_sel(ph[x], ph[x + d]);
        } else {
          for (std::size_t x = hn2; x < hn; ++x) ph[x] = min_sel(wh[x], 1.0f);
          std::fill(ph + hn, ph + w, 1.0f);
        }
        std::fill(wh + hn2, wh + w, 0.0f);
      } else if (!from_links) {
        if (d < w) {
          for (std::size_t x = 0; x + d < w; ++x) ph[x] = min_sel(ph[x], ph[x + d]);
        }
      } else {
        // Both halves linked before hn - d, the second one past the edge before hn.
        const float* lh = weights.h + y * w;
        const std::size_t both = hn > d ? hn - d : 0;
        for (std::size_t x = 0; x < both; ++x) ph[x] = min_sel(lh[x], lh[x + d]);
        for (std::size_t x = both; x < hn; ++x) ph[x] = min_sel(lh[x], 1.0f);
        std::fill(ph + hn, ph + w, 1.0f);
      }
      float* pv = paths.v + y * w;
      float* wv = weights.v + y * w;
      // A link below (y + 2d < h) has both halves.
      const bool fused_v = fused && stride < h && y < h - stride;
      if (d < h && y + d < h) {
        const std::size_t q = y + d;
        const float* qv =
            q >= b && q < rows.hi ? kept + (p * keep + (q - b)) * w : halves.v + q * w;
        if (fused_v) {
          link_run_doubling(g, y, 0, stride, terms, from_links ? wv : pv, qv, pv, w, wv);
        } else if (!from_links) {
          for (std::size_t x = 0; x < w; ++x) pv[x] = min_sel(pv[x], qv[x]);
        } else if (q + d < h) {
          const float* lv = weights.v + y * w;
          for (std::size_t x = 0; x < w; ++x) pv[x] = min_sel(lv[x], qv[x]);
        } else {
          const float* lv = weights.v + y * w;
          for (std::size_t x = 0; x < w; ++x) pv[x] = min_sel(lv[x], 1.0f);
        }
      } else if (from_links) {
        std::fill(pv, pv + w, 1.0f);
      }
      if (!fused_h) link_row_h(g, m, stride, &paths, weights, y);
      if (!fused_v) link_row_v(g, h, m, stride, &paths, weights, y);
    }
  });
}

// out = p + (rate * wa) * (a - p) + (rate * wb) * (b - p), each term only where its neighbour
// exists (A, B), added in that order.
template <bool A, bool B>
[[gnu::always_inline]] inline void step_body(const float* __restrict p, const float* __restrict a,
                                             const float* __restrict wa,
                                             const float* __restrict b,
                                             const float* __restrict wb, float rate,
                                             std::size_t n, float* __restrict out) {
  for (std::size_t x = 0; x < n; ++x) {
    float o = p[x];
    if constexpr (A) o += (rate * wa[x]) * (a[x] - p[x]);
    if constexpr (B) o += (rate * wb[x]) * (b[x] - p[x]);
    out[x] = o;
  }
}

// One instruction-set clone a case (clang clones no templates).
[[gnu::target_clones("avx2", "default")]] void step_both(const float* __restrict p,
                                                         const float* __restrict a,
                                                         const float* __restrict wa,
                                                         const float* __restrict b,
                                                         const float* __restrict wb, float rate,
                                                         std::size_t n, float* __restrict out) {
  step_body<true, true>(p, a, wa, b, wb, rate, n, out);
}
[[gnu::target_clones("avx2", "default")]] void step_before(const float* __restrict p,
                                                           const float* __restrict a,
                                                           const float* __restrict wa, float rate,
                                                           std::size_t n, float* __restrict out) {
  step_body<true, false>(p, a, wa, nullptr, nullptr, rate, n, out);
}
[[gnu::target_clones("avx2", "default")]] void step_after(const float* __restrict p,
                                                          const float* __restrict b,
                                                          const float* __restrict wb, float rate,
                                                          std::size_t n, float* __restrict out) {
  step_body<false, true>(p, nullptr, nullptr, b, wb, rate, n, out);
}

// step_both in place on o, its old values kept in `keep` as they are read.
[[gnu::target_clones("avx2", "default")]] void step_both_keep(float* __restrict o,
                                                              float* __restrict keep,
                                                              const float* __restrict a,
                                                              const float* __restrict wa,
                                                              const float* __restrict b,
                                                              const float* __restrict wb,
                                                              float rate, std::size_t n) {
  for (std::size_t x = 0; x < n; ++x) {
    const float p = o[x];
    keep[x] = p;
    float r = p;
    r += (rate * wa[x]) * (a[x] - p);
    r += (rate * wb[x]) * (b[x] - p);
    o[x] = r;
  }
}

// Rows lie too far apart for the processor to see a band's next row coming: it is asked for
// them this many rows ahead.
constexpr std::size_t kRowsAhead = 8;

// Of a run of a row ahead, only its first cache lines are asked for: the processor's own
// prefetcher follows the run from there, and the requests for all of each run's lines (up to
// 64 of them a run, several runs a row) held up the loads of the rows at hand instead.
constexpr std::size_t kAheadFloats = 64;

void prefetch(const float* at, std::size_t n) {
  for (std::size_t i = 0; i < std::min(n, kAheadFloats); i += 16) __builtin_prefetch(at + i);
}

// Columns a task of the diffusion's column passes takes, for both planes: the runs of a row it
// reads are long enough for the memory to stream them where there are at least as many bands as
// threads (up to 4 KiB a run, none under 1 KiB), in whole cache lines.
constexpr std::size_t kColumnsLeast = 256;
constexpr std::size_t kColumnsMost = 1024;
std::size_t column_band(std::size_t w) {
  const std::size_t threads = base::parallel::concurrency();
  const std::size_t share = (w + threads - 1) / threads;
  return std::clamp((share + 15) / 16 * 16, kColumnsLeast, kColumnsMost);
}

// One three-tap pass along a row at stride d (d < w) for the columns [xa, xb): p holds the row's
// values from column p0 on, wr is the row's weights, out takes the results from column o0 on.
// x < d takes the right neighbour only, x + d >= w the left one only; where 2d > w, the columns
// with neither neighbour are left as out holds them.
void h_segment(const float* p, std::size_t p0, const float* wr, std::size_t w, std::size_t d,
               float rate, std::size_t xa, std::size_t xb, float* out, std::size_t o0) {
  const std::size_t lead = std::min({xb, d, w - d});
  if (xa < lead) step_after(p + (xa - p0), p + (xa + d - p0), wr + xa, rate, lead - xa, out + (xa - o0));
  const std::size_t from = std::max(xa, d), to = std::min(xb, w - d);
  if (from < to) {
    step_both(p + (from - p0), p + (from - d - p0), wr + from - d, p + (from + d - p0), wr + from,
              rate, to - from, out + (from - o0));
  }
  const std::size_t tail = std::max({xa, w - d, d});
  if (tail < xb) {
    step_before(p + (tail - p0), p + (tail - d - p0), wr + tail - d, rate, xb - tail, out + (tail - o0));
  }
}

// One three-tap pass along the columns for a run of n: p the row's values, a and b the rows d
// above and below (null where there is none), wa and wb their links' weights.
void v_segment(const float* p, const float* a, const float* wa, const float* b, const float* wb,
               float rate, std::size_t n, float* out) {
  if (a && b) {
    step_both(p, a, wa, b, wb, rate, n, out);
  } else if (a) {
    step_before(p, a, wa, rate, n, out);
  } else if (b) {
    step_after(p, b, wb, rate, n, out);
  } else {
    std::copy(p, p + n, out);
  }
}

// One three-tap pass along the rows at distance d, for both colour planes, in place on the given
// rows: each row is read from a copy. A row's weights serve the second plane from the cache.
void diffuse_h(const std::array<float*, 2>& planes, const float* wt, std::size_t w, std::size_t d,
               float rate, const Rows& rows) {
  if (d >= w) return;
  base::parallel::for_each(rows.size(), [&](std::size_t k) {
    const std::size_t y = rows.lo + k;
    thread_local std::vector<float> copy;
    copy.resize(w);
    const float* wr = wt + y * w;
    const float* p = copy.data();
    for (std::size_t c = 0; c < 2; ++c) {
      float* o = planes[c] + y * w;
      std::copy(o, o + w, copy.data());
      h_segment(p, 0, wr, w, d, rate, 0, w, o, 0);
    }
  });
}

// The same along the columns on the given rows of a band of h, in place: a task walks a band of
// columns down the rows, keeping the last d + 1 rows' old values of its band in a ring, so that
// row y reads the old row y - d there and the old rows y and y + d in place (the d rows above the
// first only go into the ring). It takes both planes a row at a time, so that the row's weights
// serve the second plane from the cache.
void diffuse_v(const std::array<float*, 2>& planes, const float* wt, std::size_t w, std::size_t h,
               std::size_t d, float rate, const Rows& rows) {
  if (d >= h) return;
  const std::size_t columns = column_band(w);
  const std::size_t bands = (w + columns - 1) / columns;
  base::parallel::for_each(bands, [&](std::size_t band) {
    const std::size_t x0 = band * columns;
    const std::size_t n = std::min(columns, w - x0);
    thread_local std::vector<float> rings;
    rings.resize(2 * (d + 1) * columns);
    for (std::size_t y = rows.lo > d ? rows.lo - d : 0; y < rows.lo; ++y) {
      for (std::size_t c = 0; c < 2; ++c) {
        const float* o = planes[c] + y * w + x0;
        std::copy(o, o + n, rings.data() + c * (d + 1) * columns + (y % (d + 1)) * columns);
      }
    }
    for (std::size_t y = rows.lo; y < rows.hi; ++y) {
      const std::size_t i = y * w + x0;
      const bool up = y >= d, down = y + d < h;
      const float* wa = up ? wt + i - d * w : nullptr;
      const float* wb = wt + i;
      // The rows first read here, a few rows ahead: the row d below in both planes, and the
      // weights' row.
      if (y + kRowsAhead < rows.hi) {
        prefetch(wb + kRowsAhead * w, n);
        if (y + d + kRowsAhead < h) {
          for (std::size_t c = 0; c < 2; ++c) prefetch(planes[c] + i + (d + kRowsAhead) * w, n);
        }
      }
      for (std::size_t c = 0; c < 2; ++c) {
        float* const ring = rings.data() + c * (d + 1) * columns;
        float* o = planes[c] + i;
        float* old = ring + (y % (d + 1)) * columns;
        const float* a = up ? ring + ((y - d) % (d + 1)) * columns : nullptr;
        const float* b = down ? o + d * w : nullptr;
        if (up && down) {
          step_both_keep(o, old, a, wa, b, wb, rate, n);
          continue;
        }
        std::copy(o, o + n, old);
        v_segment(old, a, wa, b, wb, rate, n, o);
      }
    }
  });
}

// The fused step below: the largest stride it takes, and the rows its tasks go on together.
constexpr std::size_t kFusedStrideMost = 32;
constexpr std::size_t kChunkRows = 256;

// The floats a band of `columns` keeps in the fused step of stride d: the rings of the first
// and third passes, the first pass's row, the second pass's row, and the lent columns (two
// chunks, two sides, two planes).
constexpr std::size_t step_state_per_band(std::size_t columns, std::size_t d) {
  const std::size_t slots = 2 * d + 1;
  return 2 * (slots * (columns + 2 * d) + slots * columns) + (columns + 4 * d) + (columns + 2 * d) +
         8 * (2 * d * kChunkRows);
}

// Whether a step of stride d runs fused on a band of w x h: every band of columns at least 4d
// wide, so that a task reads no further than its neighbours' columns.
bool fused_fits(std::size_t w, std::size_t h, std::size_t d) {
  if (d > kFusedStrideMost || d >= h || w == 0) return false;
  const std::size_t columns = column_band(w);
  const std::size_t last = w - (w - 1) / columns * columns;
  return 4 * d <= std::min(columns, last);
}

// Where the last step's results go instead of the colour planes: row y's columns [x0, x0 + n) of
// both planes, as the fourth pass gives them.
using LastRows = base::FunctionRef<void(std::size_t y, std::size_t x0, std::size_t n,
                                        const float* u, const float* v)>;

// A whole diffusion step, its four passes (along the rows, the columns, the rows, the columns) in
// one sweep down the rows, in place: as diffuse_h and diffuse_v give them on the rows `out` needs
// (the first pass on the rows within 2d of them, the next two within d). A task takes a band of
// columns and, at row t, does the first pass of row t, the second and third of row t - d and the
// last of row t - 2d, keeping the first and third passes' last 2d + 1 rows in rings of its own;
// the first two passes also run on the d columns beside its band, so that the third has the
// values it reads there. The first pass reads 2d columns of each neighbouring band, which that
// band has overwritten 2d rows later: the tasks go on together a chunk of rows at a time, each
// lending the next chunk's rows of its edge columns, as they are before the step, to its
// neighbours. With `last`, the fourth pass's rows go there as they are made (no pass reads a row
// of the planes the fourth pass gives), and the planes keep their old values on those rows.
void diffuse_step(const std::array<float*, 2>& planes, const float* wh, const float* wv,
                  std::size_t w, std::size_t h, std::size_t d, float rate, const Rows& out,
                  const LastRows* last = nullptr) {
  const std::size_t columns = column_band(w);
  const std::size_t bands = (w + columns - 1) / columns;
  const Rows first = widen(out, 2 * d, h), near = widen(out, d, h);
  const std::size_t side = 2 * d, wide = columns + 2 * d, slots = 2 * d + 1;
  const std::size_t ring1 = slots * wide, ring2 = slots * columns, lent = side * kChunkRows;
  const std::size_t per_band = step_state_per_band(columns, d);
  // Every value is written before it is read; room for the largest stride at once, so that the
  // steps' growing strides take the same block.
  Plane& state = step_scratch();
  state.reserve(bands * step_state_per_band(columns, kFusedStrideMost));
  state.resize(bands * per_band);
  float* const base = state.data();
  const auto ring1_of = [&](std::size_t k, std::size_t c) { return base + k * per_band + c * ring1; };
  const auto ring2_of = [&](std::size_t k, std::size_t c) {
    return base + k * per_band + 2 * ring1 + c * ring2;
  };
  const auto input_of = [&](std::size_t k) { return base + k * per_band + 2 * (ring1 + ring2); };
  const auto vrow_of = [&](std::size_t k) { return input_of(k) + columns + 4 * d; };
  // Lent columns: the chunk's parity, the side (0 the band's first columns, 1 its last), the plane.
  const auto lent_of = [&](std::size_t k, std::size_t parity, std::size_t edge, std::size_t c) {
    return vrow_of(k) + wide + ((parity * 2 + edge) * 2 + c) * lent;
  };
  const auto lend = [&](std::size_t k, std::size_t parity, std::size_t from, std::size_t to) {
    const std::size_t x0 = k * columns;
    const std::size_t n = std::min(columns, w - x0);
    const std::size_t end = std::min(to, first.hi);
    for (std::size_t y = std::max(from, first.lo); y < end; ++y) {
      // The short runs lie too far apart for the processor to see them coming.
      if (y + kRowsAhead < end) {
        for (std::size_t c = 0; c < 2; ++c) {
          const float* ahead = planes[c] + (y + kRowsAhead) * w + x0;
          prefetch(ahead, side);
          prefetch(ahead + n - side, side);
        }
      }
      for (std::size_t c = 0; c < 2; ++c) {
        const float* row = planes[c] + y * w + x0;
        std::copy(row, row + side, lent_of(k, parity, 0, c) + (y - from) * side);
        std::copy(row + n - side, row + n, lent_of(k, parity, 1, c) + (y - from) * side);
      }
    }
  };
  const std::size_t t0 = first.lo, t1 = out.hi + 2 * d;
  if (out.size() == 0) return;
  base::parallel::for_each(bands, [&](std::size_t k) { lend(k, 0, t0, t0 + kChunkRows); });
  for (std::size_t chunk = 0; t0 + chunk * kChunkRows < t1; ++chunk) {
    const std::size_t ta = t0 + chunk * kChunkRows;
    const std::size_t tb = std::min(t1, ta + kChunkRows);
    const std::size_t parity = chunk % 2;
    base::parallel::for_each(bands, [&](std::size_t k) {
      const std::size_t x0 = k * columns;
      const std::size_t n = std::min(columns, w - x0);
      // The first two passes' columns, and the first pass's reads.
      const std::size_t ha = k == 0 ? 0 : x0 - d, hb = std::min(w, x0 + n + d);
      const std::size_t ia = k == 0 ? 0 : x0 - side;
      float* const in = input_of(k);
      float* const vrow = vrow_of(k);
      for (std::size_t t = ta; t < tb; ++t) {
        if (t >= first.lo && t < first.hi) {
          if (t + kRowsAhead < first.hi) {
            prefetch(wh + (t + kRowsAhead) * w + ha, hb - ha);
            for (std::size_t c = 0; c < 2; ++c) prefetch(planes[c] + (t + kRowsAhead) * w + x0, n);
          }
          // Only the columns within d of the band's sides read the neighbours' lent columns: they
          // go through `in`, the band's own lent edge columns beside them; the rest read the
          // band's row where it lies, which no task has written yet.
          const std::size_t mid_a = k > 0 ? x0 + d : ha;
          const std::size_t mid_b = k + 1 < bands ? x0 + n - d : hb;
          for (std::size_t c = 0; c < 2; ++c) {
            const float* row = planes[c] + t * w;
            float* const o = ring1_of(k, c) + (t % slots) * wide;
            const float* wr = wh + t * w;
            if (k > 0) {
              const float* l = lent_of(k - 1, parity, 1, c) + (t - ta) * side;
              std::copy(l, l + side, in);
              std::copy(row + x0, row + x0 + side, in + side);
              h_segment(in, ia, wr, w, d, rate, ha, mid_a, o, ha);
            }
            h_segment(row, 0, wr, w, d, rate, mid_a, mid_b, o, ha);
            if (k + 1 < bands) {
              const float* r = lent_of(k + 1, parity, 0, c) + (t - ta) * side;
              float* const right = in + 2 * side;
              std::copy(row + x0 + n - side, row + x0 + n, right);
              std::copy(r, r + side, right + side);
              h_segment(right, x0 + n - side, wr, w, d, rate, mid_b, hb, o, ha);
            }
          }
        }
        if (t >= d && t - d >= near.lo && t - d < near.hi) {
          const std::size_t y = t - d;
          const bool up = y >= d, down = y + d < h;
          // The column links' row first read here, and the row links read again, a few rows
          // ahead.
          if (y + kRowsAhead < near.hi) {
            if (down) prefetch(wv + (y + kRowsAhead) * w + ha, hb - ha);
            prefetch(wh + (y + kRowsAhead) * w + ha, hb - ha);
          }
          for (std::size_t c = 0; c < 2; ++c) {
            const float* r = ring1_of(k, c);
            v_segment(r + (y % slots) * wide, up ? r + ((y - d) % slots) * wide : nullptr,
                      up ? wv + (y - d) * w + ha : nullptr,
                      down ? r + ((y + d) % slots) * wide : nullptr, down ? wv + y * w + ha : nullptr,
                      rate, hb - ha, vrow);
            h_segment(vrow, ha, wh + y * w, w, d, rate, x0, x0 + n,
                      ring2_of(k, c) + (y % slots) * columns, x0);
          }
        }
        if (t >= 2 * d && t - 2 * d >= out.lo && t - 2 * d < out.hi) {
          const std::size_t y = t - 2 * d;
          const bool up = y >= d, down = y + d < h;
          // The rows written here, a few rows ahead.
          if (!last && y + kRowsAhead < out.hi) {
            for (std::size_t c = 0; c < 2; ++c) prefetch(planes[c] + (y + kRowsAhead) * w + x0, n);
          }
          // The first pass's row and the second's, which follows it, are free by now.
          float* const row = last ? in : nullptr;
          for (std::size_t c = 0; c < 2; ++c) {
            const float* r = ring2_of(k, c);
            v_segment(r + (y % slots) * columns, up ? r + ((y - d) % slots) * columns : nullptr,
                      up ? wv + (y - d) * w + x0 : nullptr,
                      down ? r + ((y + d) % slots) * columns : nullptr,
                      down ? wv + y * w + x0 : nullptr, rate, n,
                      last ? row + c * columns : planes[c] + y * w + x0);
          }
          if (last) (*last)(y, x0, n, row, row + columns);
        }
      }
      if (tb < t1) lend(k, 1 - parity, tb, tb + kChunkRows);
    });
  }
}

}  // namespace

std::size_t link_weights(const PlaneRun& a, const PlaneRun& b, const JointNoise& m,
                         std::span<const float> path, std::span<float> out) {
  std::size_t n = std::min({a.y.size(), a.u.size(), a.v.size(), b.y.size(), b.u.size(),
                            b.v.size(), out.size()});
  if (!path.empty()) n = std::min(n, path.size());
  const float* const p = path.empty() ? nullptr : path.data();
  const lanes::VarTerms terms = lanes::var_terms(m);
  if (hand_avx2()) {
    // The kernel takes its NaNs again itself.
    link_run_avx2(a.y.data(), a.u.data(), a.v.data(), b.y.data(), b.u.data(), b.v.data(), terms,
                  p, n, out.data());
    return n;
  }
  link_run(a.y.data(), a.u.data(), a.v.data(), b.y.data(), b.u.data(), b.v.data(), terms, p, n,
           out.data());
  // The NaNs looked for a block at a time (few blocks hold one), each taken again as the run
  // would have given it.
  constexpr std::size_t kBlock = 64;
  for (std::size_t from = 0; from < n; from += kBlock) {
    const std::size_t to = std::min(n, from + kBlock);
    unsigned nans = 0;
    for (std::size_t i = from; i < to; ++i) nans |= out[i] != out[i] ? 1u : 0u;
    if (nans == 0) continue;
    for (std::size_t i = from; i < to; ++i) {
      if (out[i] != out[i]) {
        link_from_std_exp(a.y.data(), a.u.data(), a.v.data(), b.y.data(), b.u.data(), b.v.data(),
                          terms, p, i, out.data());
      }
    }
  }
  return n;
}

LinkKernel choose_link_kernel(LinkKernel kernel) { return link_kernel.exchange(kernel); }

void exp_neg(std::span<const float> d, std::span<float> out) {
  const std::size_t n = std::min(d.size(), out.size());
  (hand_avx2() ? exp_neg_run_avx2 : exp_neg_run)(d.data(), n, out.data());
  for (std::size_t i = 0; i < n; ++i) {
    if (out[i] != out[i]) out[i] = std::exp(-d[i]);
  }
}

std::optional<float> filter_sigma(const KernelSettings& s, float scale) {
  const std::optional<nr::LumaParams> p = nr::luma_params(s, scale);
  if (!p) return std::nullopt;
  return p->levels.back().sigma;
}

namespace {

// The joint filter's bands hold three 3-float blocks of their size (36 bytes a pixel); bands of
// at most this many pixels keep them within 384 MiB, so that a 24 MP photo's render (its 288 MB
// working image beside them) stays under 1 GB.
constexpr std::size_t kBandPixels = (std::size_t{384} << 20) / 36;

// The rows a task of the speck search takes.
constexpr std::size_t kSpeckRows = 32;

// What the joint filter needs besides the image.
struct Filter {
  JointNoise model;
  float threshold = 0.0f, share = 0.0f, strength = 0.0f;
  std::vector<Pass> schedule;
};

// The image's pixel px with the colour differences u and v (its luminance kept), moved that far
// by `strength`, into out.
[[gnu::always_inline]] inline void blend_pixel(const float* px, float u, float v, float strength,
                                               float* out) {
  const float r = px[0], g = px[1], b = px[2];
  const float lum = 0.0593f * b + (0.6780f * g + 0.2627f * r);
  const float r2 = lum + u;
  const float b2 = lum + v;
  const float g2 = (lum - 0.2627f * r2 - 0.0593f * b2) / 0.6780f;
  out[0] = (r2 - r) * strength + r;
  out[1] = (g2 - g) * strength + g;
  out[2] = (b2 - b) * strength + b;
}

// blend_pixel over a run of n pixels, which the loop vectorises; returns whether any value came
// out NaN (which the values in hand show at no cost, where a look over the run afterwards reads
// it all again).
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] bool blend_run(
    const float* __restrict px, const float* __restrict u, const float* __restrict v,
    float strength, std::size_t n, float* __restrict out) {
  unsigned nans = 0;
  for (std::size_t x = 0; x < n; ++x) {
    float o[3];
    blend_pixel(px + 3 * x, u[x], v[x], strength, o);
    out[3 * x] = o[0];
    out[3 * x + 1] = o[1];
    out[3 * x + 2] = o[2];
    nans |= (o[0] != o[0] ? 1u : 0u) | (o[1] != o[1] ? 1u : 0u) | (o[2] != o[2] ? 1u : 0u);
  }
  return nans != 0;
}


// The joint filter on one band, as an image of its own, and its kept rows blended into the
// image. The band's rows above its kept ones come as Y, U and V planes in `carried` (the rows of
// the image there are already blended), which is let go once read; the rows from `next_top` to
// the kept rows' end leave in `carry`, in the same form, for the band after. The band is held as
// planes from the start, so that the speck search and the guide read its rows where they lie and
// the diffusion works on its U and V planes in place.
void filter_band(Rgb32f& image, const Band& band, Plane& carried, Plane& carry,
                 std::size_t next_top, const Filter& f) {
  const std::size_t w = image.width;
  const std::size_t h = band.rows;
  const std::size_t n = w * h;
  const std::size_t top = band.top;
  const JointNoise& model = f.model;

  // The band's Y, U and V planes, one after another.
  sandrel_raster::FloatBuffer t(3 * n);
  float* const tp = t.data();
  // The rows of a block of `rows` rows in the same form (the rows carried between bands).
  const auto rows_of = [&](float* block, std::size_t rows, std::size_t k) {
    return std::array<float*, 3>{block + k * w, block + (rows + k) * w, block + (2 * rows + k) * w};
  };
  // The band's rows in Y, U, V form, each row on the pool: those above the kept rows from
  // `carried`, the others from the image. Rows to carry that are all the image's own, still as
  // they were until the blend, are taken from the image again just before it, into the guide's
  // block, which nothing reads by then: no block of their own beside the band's. Rows carried
  // from the band before are copied to `carry` here, while they are at hand.
  const bool carrying = next_top < top + h;
  const bool carry_late = carrying && next_top >= band.core_top;
  const bool carry_now = carrying && !carry_late;
  const std::size_t carry_rows = carrying ? band.core_end - next_top : 0;
  if (carry_now) carry.resize(3 * w * carry_rows);
  base::parallel::for_each(h, [&](std::size_t k) {
    const std::size_t y = top + k;
    const std::array<float*, 3> row = rows_of(tp, h, k);
    if (y < band.core_top) {
      const std::array<float*, 3> from = rows_of(carried.data(), band.core_top - top, k);
      for (std::size_t c = 0; c < 3; ++c) std::copy(from[c], from[c] + w, row[c]);
    } else {
      yuv_run_planes(image.data.data() + 3 * y * w, w, row[0], row[1], row[2]);
    }
    if (carry_now && y >= next_top && y < band.core_end) {
      const std::array<float*, 3> to = rows_of(carry.data(), carry_rows, y - next_top);
      for (std::size_t c = 0; c < 3; ++c) std::copy(row[c], row[c] + w, to[c]);
    }
  });
  // Its block serves the band's own blocks that follow.
  Plane().swap(carried);

  if (w >= 5 && h >= 5 && f.share > 0.0f) {
    // The rows in runs of kSpeckRows a task: each run first splits the four rows around its
    // first, which the pool's own split of the rows (a few rows a piece) did for most rows again.
    std::vector<std::vector<Speck>> rows(h);
    const std::size_t inner = h - 4;
    base::parallel::for_each((inner + kSpeckRows - 1) / kSpeckRows, [&](std::size_t k) {
      const std::size_t begin = k * kSpeckRows, end = std::min(inner, begin + kSpeckRows);
      despeck_planes(tp, tp + n, tp + 2 * n, w, h, begin + 2, end + 2, model, f.threshold,
                     f.share, std::span(rows).subspan(begin + 2, end - begin));
    });
    for (const auto& row : rows) {
      for (const Speck& sp : row) {
        t[n + sp.index] = sp.u;
        t[2 * n + sp.index] = sp.v;
      }
    }
  }

  // The Y, U, V planes and a block of their size become the six planes the diffusion needs
  // besides the guide: the colour differences are the U and V planes themselves (the guide only
  // reads them); the paths go to the Y plane and the new block, the links to the rest of it.
  Plane spare(3 * n);
  float* const bp = spare.data();
  float* const cu = tp + n;
  float* const cv = tp + 2 * n;
  Guide guide = pilot(tp, w, h, model);
  // Each pass runs only on the rows its results are read on, back from the kept rows: a step's
  // two column passes each read `stride` rows either side of their own, so a step that gives the
  // rows `out` reads the rows within twice its stride of them, and its links are needed there.
  // Those rows also hold the paths the step's links read, and the rows `stride` below the paths
  // the next step's links read, which the doubling reads.
  const std::vector<Pass>& schedule = f.schedule;
  const std::size_t steps = schedule.size();
  const auto stride = [&](std::size_t k) { return static_cast<std::size_t>(schedule[k].stride); };
  std::vector<Rows> out(steps);
  for (std::size_t k = steps; k-- > 0;) {
    out[k] = k + 1 < steps ? widen(out[k + 1], 2 * stride(k + 1), h)
                           : Rows{band.core_top - top, band.core_end - top};
  }

  // The kept rows' colour differences blended into the image: the pixels [x0, x0 + n) of row y
  // of the band, the colour differences at u and v.
  const float strength = f.strength;
  const auto blend = [&](std::size_t y, std::size_t x0, std::size_t count, const float* u,
                         const float* v) {
    float* const px = image.data.data() + 3 * ((top + y) * w + x0);
    thread_local Plane row;
    row.resize(3 * count);
    if (blend_run(px, u, v, strength, count, row.data())) {
      lanes::redo_nan_pixels(row.data(), count, [&](std::size_t x) {
        blend_pixel(px + 3 * x, u[x], v[x], strength, row.data() + 3 * x);
      });
    }
    std::copy(row.begin(), row.end(), px);
  };
  // The last step, where it runs fused, hands its rows to the blend as it makes them, so that
  // they never go to the planes and back.
  bool blended = false;
  const LastRows to_blend(blend);

  // The rows to carry, from the image before the blend reaches them, in place of the guide,
  // which the last step does not read.
  const auto take_carry = [&] {
    if (!carry_late) return;
    carry = std::move(guide.yuv);
    base::parallel::for_each(carry_rows, [&](std::size_t k) {
      const std::size_t y = next_top + k;
      const std::array<float*, 3> to = rows_of(carry.data(), carry_rows, k);
      yuv_run_planes(image.data.data() + 3 * y * w, w, to[0], to[1], to[2]);
    });
    carry.resize(3 * w * carry_rows);
  };

  // The passes work in place, and so does the paths' doubling after the first.
  Pair paths{tp, bp};
  Pair weights{bp + n, bp + 2 * n};
  if (steps > 0) links(guide, h, model, stride(0), nullptr, weights, widen(out[0], 2 * stride(0), h));
  for (std::size_t k = 0; k < steps; ++k) {
    if (k + 1 == steps) take_carry();
    const std::size_t d = stride(k);
    const float rate = schedule[k].rate;
    const Rows near = widen(out[k], d, h);
    if (fused_fits(w, h, d)) {
      blended = k + 1 == steps;
      diffuse_step({cu, cv}, weights.h, weights.v, w, h, d, rate, out[k],
                   blended ? &to_blend : nullptr);
    } else {
      diffuse_h({cu, cv}, weights.h, w, d, rate, widen(out[k], 2 * d, h));
      diffuse_v({cu, cv}, weights.v, w, h, d, rate, near);
      diffuse_h({cu, cv}, weights.h, w, d, rate, near);
      diffuse_v({cu, cv}, weights.v, w, h, d, rate, out[k]);
    }
    if (k + 1 < steps) {
      // The next step's reads are the rows this one gives.
      longer_links(guide, h, model, d, stride(k + 1), paths, weights, out[k], k == 0);
    }
  }

  if (blended) return;
  if (steps == 0) take_carry();
  base::parallel::for_each(band.core_end - band.core_top, [&](std::size_t k) {
    const std::size_t y = band.core_top + k - top;
    blend(y, 0, w, cu + y * w, cv + y * w);
  });
}

}  // namespace

Reach filter_reach(std::span<const Pass> schedule, std::size_t width, std::size_t height) {
  // Each step's two column passes read the colour differences `stride` rows either side, and the
  // links to them the guide's rows as far.
  std::size_t diffusion = 0;
  for (const Pass& p : schedule) diffusion += 2 * static_cast<std::size_t>(p.stride);
  // Each vertical box pass of radius r reads r rows below a row, and above it r rows beyond the
  // first row of its band of the blur.
  std::size_t blur_up = 0, blur_down = 0;
  for (const std::size_t r : sandrel_raster::blur::box_radii(kGuideBlur, width, height)) {
    if (r == 0) continue;
    blur_up += sandrel_raster::blur::kBoxBandRows - 1 + r;
    blur_down += r;
  }
  // The guide reads the rows next to its own and the blur at it; the speck removal reads two
  // rows either side.
  return {diffusion + std::max<std::size_t>(1, blur_up) + 2,
          diffusion + std::max<std::size_t>(1, blur_down) + 2};
}

namespace {

constexpr std::size_t kAlign = sandrel_raster::blur::kBoxBandRows;

// The rows a band holds at least: its halos and room to move on.
std::size_t least_rows(const Reach& reach) { return reach.up + reach.down + 2 * kAlign; }

// The largest band size within max_rows that agrees with the height modulo kAlign (so that the
// last band, ending at the image's bottom, starts on a band of the blur); 0 where it leaves no
// room for the halos.
std::size_t most_rows(std::size_t height, std::size_t max_rows, const Reach& reach) {
  if (max_rows < height % kAlign) return 0;
  const std::size_t most = max_rows - (max_rows - height % kAlign) % kAlign;
  return most < least_rows(reach) ? 0 : most;
}

}  // namespace

std::vector<Band> bands(std::size_t height, std::size_t max_rows, const Reach& reach) {
  const std::vector<Band> whole{{0, height, 0, height}};
  if (height <= max_rows) return whole;
  // Bands of `rows` rows, each as far down as its halo above allows; none where one would not
  // move on.
  const auto layout = [&](std::size_t rows) {
    std::vector<Band> out;
    std::size_t core = 0;
    while (core < height) {
      const std::size_t top = core > reach.up ? (core - reach.up) / kAlign * kAlign : 0;
      if (top + rows >= height) {
        // rows and height agree modulo kAlign, so the last band starts on a band of the blur.
        out.push_back({height - rows, rows, core, height});
        break;
      }
      const std::size_t end = top + rows - reach.down;
      if (end <= core) return std::vector<Band>{};
      out.push_back({top, rows, core, end});
      core = end;
    }
    return out;
  };
  // The fewest bands the largest size gives, at the smallest size that gives as few.
  const std::size_t most = most_rows(height, max_rows, reach);
  if (most == 0) return whole;
  const std::size_t count = layout(most).size();
  if (count == 0) return whole;
  std::size_t rows = least_rows(reach);
  while (rows % kAlign != height % kAlign) ++rows;
  for (; rows < most; rows += kAlign) {
    std::vector<Band> out = layout(rows);
    if (!out.empty() && out.size() <= count) return out;
  }
  return layout(most);
}

namespace {

// The steps of the widest reach: the strongest and smoothest colour noise reduction at full size.
std::vector<Pass> widest_schedule(std::size_t width, std::size_t height) {
  KernelSettings widest;
  widest.detail.nr_color = 100.0;
  widest.detail.nr_color_smoothness = 100.0;
  return diffusion_schedule(*filter_sigma(widest, 1.0f), width, height);
}

}  // namespace

std::size_t band_pixels_at_most(std::size_t width, std::size_t height) {
  if (width == 0) return 0;
  // A narrower reach than the widest never needs the whole image where the widest does not.
  const std::vector<Pass> schedule = widest_schedule(width, height);
  const std::size_t max_rows = std::max<std::size_t>(kBandPixels / width, 1);
  if (height > max_rows && most_rows(height, max_rows, filter_reach(schedule, width, height)) != 0) {
    return max_rows * width;
  }
  return base::sat_mul(width, height);
}

std::size_t step_scratch_at_most(std::size_t width) {
  if (width == 0) return 0;
  // The most of any band width the threads can give (the state grows with the stride, the most
  // the fused step takes).
  std::size_t most = 0;
  for (std::size_t columns = kColumnsLeast; columns <= kColumnsMost; columns += 16) {
    const std::size_t bands = (width + columns - 1) / columns;
    most = std::max(most, bands * step_state_per_band(columns, kFusedStrideMost));
  }
  // The paths' doubling keeps d rows for each of its pieces but the last in the same block, d at
  // most the widest reach's last stride but one (on an image tall enough for it).
  const std::vector<Pass> schedule =
      widest_schedule(width, std::numeric_limits<std::uint32_t>::max());
  const std::size_t d = schedule.size() > 1 ? schedule[schedule.size() - 2].stride : 0;
  const std::size_t copies = base::sat_mul(base::sat_mul(kLinkPieces - 1, d), width);
  return base::sat_mul(std::max(most, copies), sizeof(float));
}

void denoise(Rgb32f& image, const KernelSettings& s, float scale,
             const std::optional<JointNoise>& given) {
  denoise(image, s, scale, given, kBandPixels);
}

void denoise(Rgb32f& image, const KernelSettings& s, float scale,
             const std::optional<JointNoise>& given, std::size_t band_pixels) {
  const nr::NrParams p = nr::params(s, scale);
  if (p.colour_on == 0 || s.process <= 5) {
    nr::apply(image, p, p.colour());
    return;
  }
  nr::apply(image, p, nr::NrColour{});
  const std::optional<float> sigma = filter_sigma(s, scale);
  if (!sigma) return;
  const auto c = static_cast<float>(nr::fraction(s.detail.nr_color, 0.0));
  const auto detail = static_cast<float>(nr::fraction(s.detail.nr_color_detail, 50.0));
  const float strength = std::clamp(4.0f * c, 0.0f, 1.0f);
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  const std::size_t n = w * h;
  if (n == 0 || !(strength > 0.0f)) return;

  const float tolerance = std::clamp(1.5f - detail, 0.5f, 1.5f);
  const float hs = std::clamp((c - 0.25f) / 0.75f, 0.0f, 1.0f);
  Filter f;
  f.threshold = 64.0f - 39.0f * hs;
  f.share = 0.5f * hs + 0.5f;
  f.strength = strength;

  // The model is the only part of the filter that sees the whole image at once.
  if (given) {
    f.model.alpha = given->alpha;
    f.model.beta = given->beta;
    f.model.ymax = given->ymax;
  } else if (w >= 3 && h >= 3) {
    std::vector<NoiseSample> samples;
    collect_samples(image, ((n + (1u << kSampleShift) - 1) >> kSampleShift) | 1, samples);
    f.model = fit_noise(samples);
  }
  f.model.tolerance = tolerance;
  f.schedule = diffusion_schedule(*sigma, w, h);

  // The blocks freed from here on are kept for the allocations that follow: the bands, all of one
  // size, take the same blocks one after the other.
  const base::KeepFreedBlocks keep;
  const std::vector<Band> layout =
      bands(h, std::max<std::size_t>(band_pixels / w, 1), filter_reach(f.schedule, w, h));
  Plane carried, carry;
  for (std::size_t k = 0; k < layout.size(); ++k) {
    const std::size_t next_top = k + 1 < layout.size() ? layout[k + 1].top : h;
    filter_band(image, layout[k], carried, carry, next_top, f);
    std::swap(carried, carry);
  }
}

}  // namespace tovira_develop::nrc_joint
