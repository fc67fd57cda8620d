// Colour speck removal: a pixel whose colour stands far outside its 5 x 5 surroundings, more
// than the noise allows, while its brightness does not, is pulled towards the median colour of
// the ring around it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "tovira/develop/nrc_joint/lanes.h"
#include "tovira/develop/nrc_joint/nrc_joint.h"

namespace tovira_develop::nrc_joint {
namespace {

// The ring (corners and edge centres of the 5 x 5 square), then the other border pixels: the
// order the row kernel below spells them out in.
[[maybe_unused]]
constexpr int kBorder[16][2] = {{-2, -2}, {0, -2}, {2, -2}, {-2, 0}, {2, 0}, {-2, 2},
                                {0, 2},   {2, 2},  {-1, -2}, {1, -2}, {-2, -1}, {2, -1},
                                {-2, 1},  {2, 1},  {-1, 2},  {1, 2}};

void exchange(std::array<float, 8>& v, std::size_t a, std::size_t b) {
  if (v[b] < v[a]) std::swap(v[a], v[b]);
}

}  // namespace

float median8(std::array<float, 8> v) {
  // Batcher's odd-even merge network for eight values: 19 compare-exchange steps.
  static constexpr std::size_t kNet[19][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2},
                                               {1, 3}, {4, 6}, {5, 7}, {1, 2}, {5, 6},
                                               {0, 4}, {1, 5}, {2, 6}, {3, 7}, {2, 4},
                                               {3, 5}, {1, 2}, {3, 4}, {5, 6}};
  for (const auto& [a, b] : kNet) exchange(v, a, b);
  return (v[3] + v[4]) * 0.5f;
}

namespace {

struct DespeckTerms {
  float alpha[3], beta[3], top[3], at_nan[3];
  float threshold, share;
};

// JointNoise::var: fmin and fmax of the cap as selects (a NaN brightness takes the cap).
inline float var_at(const DespeckTerms& k, std::size_t c, float y) {
  float t = k.top[c] < y ? k.top[c] : y;
  t = t < 0.0f ? 0.0f : t;
  t = y != y ? k.at_nan[c] : t;
  const float v = k.alpha[c] * t + k.beta[c];
  return v > 1e-14f ? v : 1e-14f;
}

// std::clamp(v, 0, 1) as two selects.
inline float unit_clamp(float v) {
  v = v < 0.0f ? 0.0f : v;
  return 1.0f < v ? 1.0f : v;
}

inline void exchange_sel(float& a, float& b) {
  const bool swap = b < a;
  const float lo = swap ? b : a;
  const float hi = swap ? a : b;
  a = lo;
  b = hi;
}

inline float median8_sel(float v0, float v1, float v2, float v3, float v4, float v5, float v6, float v7) {
  float v[8] = {v0, v1, v2, v3, v4, v5, v6, v7};
  static constexpr std::size_t kNet[19][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2},
                                               {1, 3}, {4, 6}, {5, 7}, {1, 2}, {5, 6},
                                               {0, 4}, {1, 5}, {2, 6}, {3, 7}, {2, 4},
                                               {3, 5}, {1, 2}, {3, 4}, {5, 6}};
#pragma GCC unroll 19
  for (const auto& [a, b] : kNet) exchange_sel(v[a], v[b]);
  return (v[3] + v[4]) * 0.5f;
}

// The values std::minmax_element finds in eight values (pairwise, the first smallest and the
// last largest).
inline void minmax8_sel(const float* v, float& lo, float& hi) {
  bool s = v[1] < v[0];
  lo = s ? v[1] : v[0];
  hi = s ? v[0] : v[1];
#pragma GCC unroll 3
  for (std::size_t i = 2; i < 8; i += 2) {
    s = v[i + 1] < v[i];
    const float a = s ? v[i + 1] : v[i];
    const float b = s ? v[i] : v[i + 1];
    lo = a < lo ? a : lo;
    hi = b < hi ? hi : b;
  }
}

// The five rows around the pixel's row, Y, U and V each.
struct FiveRows {
  const float* y[5];
  const float* u[5];
  const float* v[5];
};

// The ring of a pixel x of the middle row (in kBorder's order), the colour variances at the
// ring's mean luminance and the colour's spread from the ring: what both the rough test and the
// whole rule start from, in the same operations.
struct Ring {
  float y[8], u[8], v[8];
  float ym, vu, vv, rough;
};

// The ring and its colour variances, its spread left 0.
[[gnu::always_inline]] inline Ring ring_vars(const FiveRows& five, std::size_t x,
                                             const DespeckTerms& k) {
  const float *y0 = five.y[0], *y2 = five.y[2], *y4 = five.y[4];
  const float *u0 = five.u[0], *u2 = five.u[2], *u4 = five.u[4];
  const float *v0 = five.v[0], *v2 = five.v[2], *v4 = five.v[4];
  Ring r{{y0[x - 2], y0[x], y0[x + 2], y2[x - 2], y2[x + 2], y4[x - 2], y4[x], y4[x + 2]},
         {u0[x - 2], u0[x], u0[x + 2], u2[x - 2], u2[x + 2], u4[x - 2], u4[x], u4[x + 2]},
         {v0[x - 2], v0[x], v0[x + 2], v2[x - 2], v2[x + 2], v4[x - 2], v4[x], v4[x + 2]},
         0.0f, 0.0f, 0.0f, 0.0f};
  float ysum = 0.0f;
#pragma GCC unroll 8
  for (std::size_t j = 0; j < 8; ++j) ysum = ysum + r.y[j];
  r.ym = ysum * 0.125f;
  r.vu = var_at(k, 1, r.ym);
  r.vv = var_at(k, 2, r.ym);
  return r;
}

[[gnu::always_inline]] inline Ring ring_at(const FiveRows& five, std::size_t x, const DespeckTerms& k) {
  Ring r = ring_vars(five, x, k);
  const float p1 = five.u[2][x], p2 = five.v[2][x];
  float ulo, uhi, vlo, vhi;
  minmax8_sel(r.u, ulo, uhi);
  minmax8_sel(r.v, vlo, vhi);
  const float au = __builtin_fabsf(p1 - ulo), bu0 = __builtin_fabsf(p1 - uhi);
  const float av = __builtin_fabsf(p2 - vlo), bv0 = __builtin_fabsf(p2 - vhi);
  const float eu = au < bu0 ? bu0 : au;
  const float ev = av < bv0 ? bv0 : av;
  r.rough = eu * eu / r.vu + ev * ev / r.vv;
  return r;
}

// The first test of the despeck rule over the inner pixels x = 2 .. w - 3 of a row, the same
// operations as despeck_row's: out is 1 where the colour's spread from the ring passes the
// threshold (the only pixels the rule may pull), 0 elsewhere; returns how many pass.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] std::size_t rough_row(const FiveRows& five,
                                                                          std::size_t w,
                                                                          const DespeckTerms& terms,
                                                                          float* __restrict out) {
  const DespeckTerms k = terms;
  std::uint32_t count = 0;
  for (std::size_t x = 2; x + 2 < w; ++x) {
    const Ring ring = ring_at(five, x, k);
    const float rough = ring.rough;
    const bool passes = rough > k.threshold;
    out[x] = passes ? 1.0f : 0.0f;
    count += passes ? 1u : 0u;
  }
  return count;
}

// The pixel's distance from the ring's median colour, in units of the colour noise at the ring's
// brightness: the second test of the despeck rule and what its pull starts from.
struct Excess {
  float mu, mv, du, dv, excess;
};

[[gnu::always_inline]] inline Excess excess_at(const Ring& ring, float p1, float p2) {
  const float *ru = ring.u, *rv = ring.v;
  Excess e{};
  e.mu = median8_sel(ru[0], ru[1], ru[2], ru[3], ru[4], ru[5], ru[6], ru[7]);
  e.mv = median8_sel(rv[0], rv[1], rv[2], rv[3], rv[4], rv[5], rv[6], rv[7]);
  e.du = p1 - e.mu;
  e.dv = p2 - e.mv;
  e.excess = e.du * e.du / ring.vu + e.dv * e.dv / ring.vv;
  return e;
}

// The second test of the despeck rule over the pixels [xa, xb) of a row (2 <= xa, xb <= w - 2),
// the same operations as despeck_row's, on the marks of the first (rough_row's): a mark stays 1
// where the colour's distance from the ring's median colour passes the threshold too (the only
// pixels the rule may pull), else becomes 0; returns how many stay. A pixel needs both to be
// pulled, and the whole rule (its sixteen shares of the border, three divisions each) costs
// several times this.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] std::size_t excess_row(
    const FiveRows& five, std::size_t xa, std::size_t xb, const DespeckTerms& terms,
    float* marks) {
  const DespeckTerms k = terms;
  const float *u2 = five.u[2], *v2 = five.v[2];
  std::uint32_t count = 0;
  for (std::size_t x = xa; x < xb; ++x) {
    const Ring ring = ring_vars(five, x, k);
    const Excess e = excess_at(ring, u2[x], v2[x]);
    const bool passes = marks[x] > 0.0f && e.excess > k.threshold;
    marks[x] = passes ? 1.0f : 0.0f;
    count += passes ? 1u : 0u;
  }
  return count;
}

// The despeck rule over the pixels [xa, xb) of a row (2 <= xa, xb <= w - 2), the same operations
// in the same order as selects, which the loop vectorises: out_k is the pull (0 where the pixel
// is left), out_u and out_v the pulled colour.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void despeck_row(const FiveRows& five,
                                                                            std::size_t xa,
                                                                            std::size_t xb,
                                                                            const DespeckTerms& terms,
                                                                            float* __restrict out_k,
                                                                            float* __restrict out_u,
                                                                            float* __restrict out_v) {
  const DespeckTerms k = terms;
  const float *y2 = five.y[2];
  const float *u0 = five.u[0], *u1 = five.u[1], *u2 = five.u[2], *u3 = five.u[3], *u4 = five.u[4];
  const float *v0 = five.v[0], *v1 = five.v[1], *v2 = five.v[2], *v3 = five.v[3], *v4 = five.v[4];
  for (std::size_t x = xa; x < xb; ++x) {
    const float p0 = y2[x], p1 = u2[x], p2 = v2[x];
    const Ring ring = ring_at(five, x, k);
    const float *ry = ring.y, *ru = ring.u, *rv = ring.v;
    const float ym = ring.ym, vu = ring.vu, vv = ring.vv, rough = ring.rough;
    const Excess e = excess_at(ring, p1, p2);
    const float mu = e.mu, mv = e.mv, du = e.du, dv = e.dv, excess = e.excess;
    const float my = median8_sel(ry[0], ry[1], ry[2], ry[3], ry[4], ry[5], ry[6], ry[7]);
    const float dy = p0 - my;
    const float lum = dy * dy / var_at(k, 0, ym);
    const float alone = unit_clamp((1.5f * excess - lum) / excess);
    // The whole border in kBorder's order: the ring, then the other pixels.
    const float bu[16] = {ru[0], ru[1], ru[2], ru[3], ru[4], ru[5], ru[6], ru[7],
                          u0[x - 1], u0[x + 1], u1[x - 2], u1[x + 2], u3[x - 2], u3[x + 2], u4[x - 1], u4[x + 1]};
    const float bv[16] = {rv[0], rv[1], rv[2], rv[3], rv[4], rv[5], rv[6], rv[7],
                          v0[x - 1], v0[x + 1], v1[x - 2], v1[x + 2], v3[x - 2], v3[x + 2], v4[x - 1], v4[x + 1]};
    float s1 = 0.0f;
    float s2 = 0.0f;
#pragma GCC unroll 16
    for (std::size_t j = 0; j < 16; ++j) {
      const float s = ((bu[j] - mu) * du / vu + (bv[j] - mv) * dv / vv) / excess;
      const float kept = s2 < s ? s : s2;
      s2 = s > s1 ? s1 : kept;
      s1 = s > s1 ? s : s1;
    }
    const float compact = unit_clamp((0.8f - s2) / 0.3f);
    const float t = unit_clamp((excess - k.threshold) / k.threshold);
    const float pull = k.share * (t * t) * (3.0f - 2.0f * t) * alone * compact;
    float kept = alone > 0.0f ? pull : 0.0f;
    kept = excess > k.threshold ? kept : 0.0f;
    out_k[x] = rough > k.threshold ? kept : 0.0f;
    out_u[x] = p1 + pull * (mu - p1);
    out_v[x] = p2 + pull * (mv - p2);
  }
}

}  // namespace

namespace {

DespeckTerms despeck_terms(const JointNoise& m, float threshold, float share) {
  DespeckTerms terms{};
  for (std::size_t c = 0; c < 3; ++c) {
    terms.alpha[c] = m.alpha[c];
    terms.beta[c] = m.beta[c];
    terms.top[c] = std::isnan(m.ymax[c]) ? std::numeric_limits<float>::infinity() : m.ymax[c];
    terms.at_nan[c] = std::isnan(m.ymax[c]) ? 0.0f : std::fmax(m.ymax[c], 0.0f);
  }
  terms.threshold = threshold;
  terms.share = share;
  return terms;
}

// The pixels a block of the speck search's second test takes, and a block of the whole rule (one
// vector step): the pixels past both tests lie far apart.
constexpr std::size_t kSpeckBlock = 32;
constexpr std::size_t kRuleBlock = 8;
static_assert(kSpeckBlock % kRuleBlock == 0);

// Calls run(a, b) for each run [a, b) of the blocks of Block pixels of the pixels [from, end) of a
// row (from `from` on) that hold a pixel marked above 0 in `marks`, in order.
template <std::size_t Block, class Run>
void runs_marked(const float* marks, std::size_t from, std::size_t end, Run&& run) {
  const auto marked = [&](std::size_t at) {
    const std::size_t to = std::min(end, at + Block);
    unsigned any = 0;
    for (std::size_t x = at; x < to; ++x) any |= marks[x] > 0.0f ? 1u : 0u;
    return any != 0;
  };
  for (std::size_t a = from; a < end;) {
    if (!marked(a)) {
      a = std::min(end, a + Block);
      continue;
    }
    std::size_t b = std::min(end, a + Block);
    while (b < end && marked(b)) b = std::min(end, b + Block);
    run(a, b);
    a = b;
  }
}

}  // namespace

std::vector<Speck> despeck(std::span<const float> img, std::size_t w, std::size_t h,
                           std::size_t y, const JointNoise& m, float threshold, float share) {
  std::vector<std::vector<Speck>> rows(1);
  if (w < 5 || y < 2 || y + 2 >= h) return {};
  despeck_rows(img, w, h, y, y + 1, m, threshold, share, rows);
  return std::move(rows[0]);
}

void despeck_rows(std::span<const float> img, std::size_t w, std::size_t h, std::size_t from,
                  std::size_t to, const JointNoise& m, float threshold, float share,
                  std::span<std::vector<Speck>> out) {
  if (w < 5 || from >= to) return;
  // The rows the search reads, as the three planes it takes.
  const std::size_t n = w * h;
  std::vector<float> planes(3 * n);
  for (std::size_t row = from >= 2 ? from - 2 : 0; row < std::min(h, to + 2); ++row) {
    lanes::split_row(&img[3 * row * w], w, planes.data() + row * w, planes.data() + n + row * w,
                     planes.data() + 2 * n + row * w);
  }
  despeck_planes(planes.data(), planes.data() + n, planes.data() + 2 * n, w, h, from, to, m,
                 threshold, share, out);
}

void despeck_planes(const float* yp, const float* up, const float* vp, std::size_t w,
                    std::size_t h, std::size_t from, std::size_t to, const JointNoise& m,
                    float threshold, float share, std::span<std::vector<Speck>> out) {
  if (w < 5 || from >= to) return;
  const DespeckTerms terms = despeck_terms(m, threshold, share);
  thread_local std::vector<float> scratch;
  thread_local std::vector<std::pair<std::size_t, std::size_t>> runs;
  scratch.resize(3 * w);
  float* const ks = scratch.data();
  float* const us = ks + w;
  float* const vs = us + w;
  for (std::size_t y = from; y < to; ++y) {
    if (y < 2 || y + 2 >= h) continue;
    FiveRows five{};
    for (std::size_t r = 0; r < 5; ++r) {
      const std::size_t at = (y - 2 + r) * w;
      five.y[r] = yp + at;
      five.u[r] = up + at;
      five.v[r] = vp + at;
    }
    // The second test only on the runs of blocks that hold a pixel past the first, and the
    // whole rule only on those that hold one past both; the others are left (their marks 0).
    if (rough_row(five, w, terms, ks) == 0) continue;
    // The runs of the second test that hold a pixel past it: the marks elsewhere are 0, so the
    // rule's blocks (which divide the second test's) are looked for in these alone.
    runs.clear();
    runs_marked<kSpeckBlock>(ks, 2, w - 2, [&](std::size_t a, std::size_t b) {
      if (excess_row(five, a, b, terms, ks) != 0) runs.emplace_back(a, b);
    });
    // The pulls lie in the runs the rule took, in order.
    std::vector<Speck>& row = out[y - from];
    for (const auto& [ra, rb] : runs) {
      runs_marked<kRuleBlock>(ks, ra, rb, [&](std::size_t a, std::size_t b) {
        despeck_row(five, a, b, terms, ks, us, vs);
        for (std::size_t x = a; x < b; ++x) {
          if (ks[x] > 0.0f) row.push_back({y * w + x, us[x], vs[x]});
        }
      });
    }
  }
}

}  // namespace tovira_develop::nrc_joint
