#include "rawload/finish.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <algorithm>

#include "base/parallel.h"
#include "base/rgb_lanes.h"

namespace rawload::files {
namespace {

using camera_preview::mul3;
using camera_preview::Pixel;

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

Pixel finish_pixel(const FinishInputs& in, float r, float g, float b) {
  Pixel w = mul3(in.matrix, r * in.wb[0], g * in.wb[1], b * in.wb[2]);
  if (in.profile != nullptr) {
    const auto& maps = *in.profile;
    Pixel p = mul3(maps.to_prophoto, w[0], w[1], w[2]);
    if (maps.hue_sat_map) p = sandrel_raw::hsv_apply(*maps.hue_sat_map, p[0], p[1], p[2]);
    for (float& v : p) v *= in.exposure_gain;
    if (maps.look_table) p = sandrel_raw::hsv_apply(*maps.look_table, p[0], p[1], p[2]);
    w = mul3(maps.from_prophoto, p[0], p[1], p[2]);
  } else {
    for (float& v : w) v *= in.exposure_gain;
  }
  if (in.look != nullptr) w = camera_preview::apply_look(*in.look, w);
  return w;
}

void for_rows(sandrel_raster::Rgb32f& image, auto&& row_fn) {
  const std::size_t width = image.width;
  float* data = image.data.data();
  base::parallel::for_range(image.height, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) row_fn(data + 3 * y * width, width);
  });
}

constexpr std::size_t kLanes = 16;

// Lanes of one block, struct-of-arrays.
struct Block {
  alignas(64) float r[kLanes], g[kLanes], b[kLanes];
};

// out = m x in over n lanes, each output summed left to right as mul3 does.
void mul3_lanes(const std::array<float, 9>& m, const Block& in, Block& out, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    out.r[k] = m[0] * in.r[k] + m[1] * in.g[k] + m[2] * in.b[k];
    out.g[k] = m[3] * in.r[k] + m[4] * in.g[k] + m[5] * in.b[k];
    out.b[k] = m[6] * in.r[k] + m[7] * in.g[k] + m[8] * in.b[k];
  }
}

// The hue/saturation/value map of a look, lane by lane with the scalar map's arithmetic in its
// order, for tables it can read this way: no value axis, no sRGB-encoded value, every hue and
// saturation entry present. A lane whose pixel or hue leaves the ranges these steps cover (a
// non-finite component or spread, a hue outside one period either side) goes through
// sandrel_raw::hsv_apply instead.
bool lanes_can_map(const sandrel_raw::HsvTable& t) {
  const std::uint64_t hn = t.hue_divisions, sn = t.sat_divisions;
  return hn >= 1 && sn >= 1 && hn < (1u << 20) && sn < (1u << 20) && hn * sn < (1u << 24) &&
         t.val_divisions < 2 && !t.srgb_value && t.entries.size() >= hn * sn;
}

// Eight lanes of the map. The helpers are macros over these vectors: the kernel is built twice
// (AVX2 and the x86-64 baseline), and a 32-byte vector passed or returned by value from the
// baseline clone would change the calling convention. Comparisons give lane masks (all ones or
// zero), and `m ? a : b` picks lane by lane.
using LookV8 = float __attribute__((vector_size(32)));
using LookV8i = std::int32_t __attribute__((vector_size(32)));
#define DRAVIK_LOOK_SPLAT(f) (LookV8{} + (f))
#define DRAVIK_LOOK_SPLATI(i) (LookV8i{} + (i))
// std::min as the scalar map takes it: b < a ? b : a.
#define DRAVIK_LOOK_MIN(a, b) ((b) < (a) ? (b) : (a))
// std::clamp(v, lo, hi): v < lo ? lo : (hi < v ? hi : v).
#define DRAVIK_LOOK_CLAMP(v, lo, hi) ((v) < (lo) ? (lo) : ((hi) < (v) ? (hi) : (v)))
// The axis clamp: NaN to lo.
#define DRAVIK_LOOK_AXIS(v, lo, hi) (!((v) >= (lo)) ? (lo) : ((v) > (hi) ? (hi) : (v)))
// The wrap into [0, period) for v in (-period, 2 period), the only range these lanes take.
#define DRAVIK_LOOK_WRAP(v, p) ((v) < 0.0f ? (v) + (p) : ((v) >= (p) ? (v) - (p) : (v)))
#define DRAVIK_LOOK_NEAR(v, p) (((v) > -(p)) & ((v) < 2.0f * (p)))
#define DRAVIK_LOOK_FINITE(v) (((v) <= 3.4028235e38f) & ((v) >= -3.4028235e38f))

[[gnu::target_clones("avx2", "default")]] void hsv_apply_lanes(const sandrel_raw::HsvTable& t,
                                                             float* __restrict r,
                                                             float* __restrict g,
                                                             float* __restrict b,
                                                             std::size_t n) {
  constexpr std::size_t kN = 16;
  alignas(64) float hue[kN], sat[kN], val[kN], fh[kN], fs[kN];
  alignas(64) std::int32_t i00[kN], i01[kN], i10[kN], i11[kN], fast[kN], keep[kN];
  const auto hn = static_cast<std::int32_t>(t.hue_divisions);
  const auto sn = static_cast<std::int32_t>(t.sat_divisions);
  const float h_count = static_cast<float>(t.hue_divisions);
  const float s_last = static_cast<float>(t.sat_divisions - 1);
  const std::int32_t s0_max = sn >= 2 ? sn - 2 : 0;
  for (std::size_t k0 = 0; k0 < kN; k0 += 8) {
    LookV8 rr, gg, bb;
    std::memcpy(&rr, r + k0, sizeof rr);
    std::memcpy(&gg, g + k0, sizeof gg);
    std::memcpy(&bb, b + k0, sizeof bb);
    const LookV8i finite = DRAVIK_LOOK_FINITE(rr) & DRAVIK_LOOK_FINITE(gg) & DRAVIK_LOOK_FINITE(bb);
    // The largest and smallest component in the scalar map's order of comparisons.
    const LookV8 m1 = gg > rr ? gg : rr;
    const LookV8 v = bb > m1 ? bb : m1;
    const LookV8 n1 = gg < rr ? gg : rr;
    const LookV8 lo = bb < n1 ? bb : n1;
    const LookV8 c = v - lo;
    const LookV8 xr = (gg - bb) / c;
    const LookV8 hr = DRAVIK_LOOK_WRAP(xr, 6.0f);
    const LookV8 hg = (bb - rr) / c + 2.0f;
    const LookV8 hb = (rr - gg) / c + 4.0f;
    const LookV8i spread = c > 0.0f;
    const LookV8i red_top = rr == v, green_top = gg == v;
    const LookV8 h = spread ? (red_top ? hr : (green_top ? hg : hb)) * 60.0f : DRAVIK_LOOK_SPLAT(0.0f);
    const LookV8 s = c / v;
    const LookV8 hw = DRAVIK_LOOK_WRAP(h, 360.0f);
    const LookV8 x0 = hw / 360.0f * h_count;
    const LookV8 x = DRAVIK_LOOK_AXIS(x0, DRAVIK_LOOK_SPLAT(0.0f), DRAVIK_LOOK_SPLAT(h_count));
    // x and y are never negative, so truncation is the floor.
    const LookV8i hf = __builtin_convertvector(x, LookV8i);
    const LookV8i h0 = DRAVIK_LOOK_MIN(hf, DRAVIK_LOOK_SPLATI(hn - 1));
    const LookV8i h1 = h0 + 1 == hn ? DRAVIK_LOOK_SPLATI(0) : h0 + 1;
    const LookV8 ys = DRAVIK_LOOK_AXIS(s, DRAVIK_LOOK_SPLAT(0.0f), DRAVIK_LOOK_SPLAT(1.0f));
    const LookV8 y = ys * s_last;
    const LookV8i sf = __builtin_convertvector(y, LookV8i);
    const LookV8i s0 = DRAVIK_LOOK_MIN(sf, DRAVIK_LOOK_SPLATI(s0_max));
    const LookV8i s1 = DRAVIK_LOOK_MIN(s0 + 1, DRAVIK_LOOK_SPLATI(sn - 1));
    const LookV8 fhv = x - __builtin_convertvector(h0, LookV8);
    const LookV8 fsv = y - __builtin_convertvector(s0, LookV8);
    const LookV8 f_h = DRAVIK_LOOK_CLAMP(fhv, DRAVIK_LOOK_SPLAT(0.0f), DRAVIK_LOOK_SPLAT(1.0f));
    const LookV8 f_s = DRAVIK_LOOK_CLAMP(fsv, DRAVIK_LOOK_SPLAT(0.0f), DRAVIK_LOOK_SPLAT(1.0f));
    const LookV8i red_near = ~(spread & red_top) | DRAVIK_LOOK_NEAR(xr, 6.0f);
    const LookV8i ok = finite & DRAVIK_LOOK_FINITE(c) & red_near & DRAVIK_LOOK_NEAR(h, 360.0f);
    // A finite pixel without a positive component is left as it is.
    const LookV8i kept = finite & ~(v > 0.0f);
    const LookV8i a00 = 3 * (h0 * sn + s0), a01 = 3 * (h0 * sn + s1);
    const LookV8i a10 = 3 * (h1 * sn + s0), a11 = 3 * (h1 * sn + s1);
    std::memcpy(hue + k0, &h, sizeof h);
    std::memcpy(sat + k0, &s, sizeof s);
    std::memcpy(val + k0, &v, sizeof v);
    std::memcpy(fh + k0, &f_h, sizeof f_h);
    std::memcpy(fs + k0, &f_s, sizeof f_s);
    std::memcpy(i00 + k0, &a00, sizeof a00);
    std::memcpy(i01 + k0, &a01, sizeof a01);
    std::memcpy(i10 + k0, &a10, sizeof a10);
    std::memcpy(i11 + k0, &a11, sizeof a11);
    std::memcpy(fast + k0, &ok, sizeof ok);
    std::memcpy(keep + k0, &kept, sizeof kept);
  }
  // The table read: the four entries about each lane's hue and saturation, mixed along
  // saturation and then hue.
  static_assert(sizeof(std::array<float, 3>) == 3 * sizeof(float));
  const float* e = t.entries.front().data();
  alignas(64) float res[3][kN];
  for (int ch = 0; ch < 3; ++ch) {
    for (std::size_t k = 0; k < kN; ++k) {
      const float f_s = fs[k], f_h = fh[k];
      const float a = e[i00[k] + ch], bq = e[i01[k] + ch], cq = e[i10[k] + ch], dq = e[i11[k] + ch];
      const float lo_mix = (1.0f - f_s) * a + f_s * bq;
      const float hi_mix = (1.0f - f_s) * cq + f_s * dq;
      res[ch][k] = (1.0f - f_h) * lo_mix + f_h * hi_mix;
    }
  }
  for (std::size_t k0 = 0; k0 < kN; k0 += 8) {
    LookV8 dh, ks, kv, s, v, h, rr, gg, bb;
    LookV8i ok, kept;
    std::memcpy(&dh, res[0] + k0, sizeof dh);
    std::memcpy(&ks, res[1] + k0, sizeof ks);
    std::memcpy(&kv, res[2] + k0, sizeof kv);
    std::memcpy(&s, sat + k0, sizeof s);
    std::memcpy(&v, val + k0, sizeof v);
    std::memcpy(&h, hue + k0, sizeof h);
    std::memcpy(&ok, fast + k0, sizeof ok);
    std::memcpy(&kept, keep + k0, sizeof kept);
    std::memcpy(&rr, r + k0, sizeof rr);
    std::memcpy(&gg, g + k0, sizeof gg);
    std::memcpy(&bb, b + k0, sizeof bb);
    const LookV8 one = DRAVIK_LOOK_SPLAT(1.0f);
    const LookV8 sk = s * ks, kvv = kv * v;
    const LookV8 s2 = s <= 1.0f ? DRAVIK_LOOK_MIN(sk, one) : s * DRAVIK_LOOK_MIN(ks, one);
    const LookV8 v2 = v <= 1.0f ? DRAVIK_LOOK_MIN(kvv, one) : v * DRAVIK_LOOK_MIN(kv, one);
    const LookV8 hd = h + dh;
    const LookV8 h2 = DRAVIK_LOOK_WRAP(hd, 360.0f) / 60.0f;
    // h2 is not negative on the lanes kept, so truncation is the floor.
    const LookV8 sector = h2 >= 0.0f ? __builtin_convertvector(__builtin_convertvector(h2, LookV8i), LookV8)
                                     : DRAVIK_LOOK_SPLAT(0.0f);
    const LookV8 f = h2 - sector;
    const LookV8 p = (1.0f - s2) * v2;
    const LookV8 q = (1.0f - s2 * f) * v2;
    const LookV8 u = (1.0f - s2 * (1.0f - f)) * v2;
    const LookV8 five = DRAVIK_LOOK_SPLAT(5.0f);
    const LookV8i si = __builtin_convertvector(DRAVIK_LOOK_MIN(sector, five), LookV8i);
    const LookV8 nr = ((si == 0) | (si == 5)) ? v2 : (si == 1 ? q : (si == 4 ? u : p));
    const LookV8 ng = si == 0 ? u : (((si == 1) | (si == 2)) ? v2 : (si == 3 ? q : p));
    const LookV8 nb = ((si == 0) | (si == 1)) ? p : (si == 2 ? u : (si == 5 ? q : v2));
    const LookV8i fast_lane = ok & DRAVIK_LOOK_NEAR(hd, 360.0f);
    const LookV8i take = fast_lane & ~kept;
    const LookV8 out_r = take ? nr : rr, out_g = take ? ng : gg, out_b = take ? nb : bb;
    std::memcpy(r + k0, &out_r, sizeof out_r);
    std::memcpy(g + k0, &out_g, sizeof out_g);
    std::memcpy(b + k0, &out_b, sizeof out_b);
    const LookV8i done = fast_lane | kept;
    std::memcpy(fast + k0, &done, sizeof done);
  }
  // Lanes outside the ranges above through the scalar map.
  for (std::size_t k = 0; k < n; ++k) {
    if (fast[k] != 0) continue;
    const auto mapped = sandrel_raw::hsv_apply(t, r[k], g[k], b[k]);
    r[k] = mapped[0], g[k] = mapped[1], b[k] = mapped[2];
  }
}

#undef DRAVIK_LOOK_SPLAT
#undef DRAVIK_LOOK_SPLATI
#undef DRAVIK_LOOK_MIN
#undef DRAVIK_LOOK_CLAMP
#undef DRAVIK_LOOK_AXIS
#undef DRAVIK_LOOK_WRAP
#undef DRAVIK_LOOK_NEAR
#undef DRAVIK_LOOK_FINITE

void finish_row_with_look(const FinishInputs& in, float* row, std::size_t width) {
  const camera_preview::LookTransform& look = *in.look;
  const bool lanes = lanes_can_map(*look.table);
  Block cam{}, work{}, pro{};
  for (std::size_t x0 = 0; x0 < width; x0 += kLanes) {
    const std::size_t n = std::min(kLanes, width - x0);
    float* px = row + 3 * x0;
    for (std::size_t k = 0; k < n; ++k) {
      cam.r[k] = px[3 * k] * in.wb[0];
      cam.g[k] = px[3 * k + 1] * in.wb[1];
      cam.b[k] = px[3 * k + 2] * in.wb[2];
    }
    mul3_lanes(in.matrix, cam, work, n);
    for (std::size_t k = 0; k < n; ++k) {
      work.r[k] *= in.exposure_gain;
      work.g[k] *= in.exposure_gain;
      work.b[k] *= in.exposure_gain;
    }
    mul3_lanes(look.to_prophoto, work, pro, n);
    if (lanes) {
      hsv_apply_lanes(*look.table, pro.r, pro.g, pro.b, n);
    } else {
      for (std::size_t k = 0; k < n; ++k) {
        const auto h = sandrel_raw::hsv_apply(*look.table, pro.r[k], pro.g[k], pro.b[k]);
        pro.r[k] = h[0], pro.g[k] = h[1], pro.b[k] = h[2];
      }
    }
    mul3_lanes(look.from_prophoto, pro, cam, n);
    for (std::size_t k = 0; k < n; ++k) {
      const Pixel out =
          camera_preview::blend_look({work.r[k], work.g[k], work.b[k]}, {cam.r[k], cam.g[k], cam.b[k]});
      px[3 * k] = finite_or_zero(out[0]);
      px[3 * k + 1] = finite_or_zero(out[1]);
      px[3 * k + 2] = finite_or_zero(out[2]);
    }
  }
}

// Eight floats, and the masks their comparisons give.
using FinishV8 = float __attribute__((vector_size(32)));
using FinishM8 = std::int32_t __attribute__((vector_size(32)));

}  // namespace

// A row of n pixels (rgb after rgb) through finish_pixel without profile tables or look, in
// place: eight pixels a step, their values gathered into a red, a green and a blue register and
// put back in their places afterwards, each lane with the per-pixel arithmetic of the tail's
// loop; finite_or_zero as a select.
[[gnu::target_clones("avx2", "default")]] void finish_plain_row(float* __restrict row,
                                                                std::size_t n,
                                                                const float* __restrict wb,
                                                                const float* __restrict m,
                                                                float gain) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    float* p = row + 3 * i;
    FinishV8 pr, pg, pb;
    base::split_rgb8(p, pr, pg, pb);
    const FinishV8 r = pr * wb[0], g = pg * wb[1], b = pb * wb[2];
    const FinishV8 w[3] = {(m[0] * r + m[1] * g + m[2] * b) * gain,
                           (m[3] * r + m[4] * g + m[5] * b) * gain,
                           (m[6] * r + m[7] * g + m[8] * b) * gain};
    FinishV8 o[3];
    for (int c = 0; c < 3; ++c) {
      const FinishM8 finite = (w[c] <= 3.4028235e38f) & (w[c] >= -3.4028235e38f);
      o[c] = __builtin_bit_cast(FinishV8, __builtin_bit_cast(FinishM8, w[c]) & finite);
    }
    base::join_rgb8(o[0], o[1], o[2], p);
  }
  for (; i < n; ++i) {
    float* px = row + 3 * i;
    const float r = px[0] * wb[0], g = px[1] * wb[1], b = px[2] * wb[2];
    const float w[3] = {(m[0] * r + m[1] * g + m[2] * b) * gain,
                        (m[3] * r + m[4] * g + m[5] * b) * gain,
                        (m[6] * r + m[7] * g + m[8] * b) * gain};
    for (int c = 0; c < 3; ++c) px[c] = finite_or_zero(w[c]);
  }
}

void finish_row(float* row, std::size_t n, const FinishInputs& in, bool with_look) {
  if (with_look && in.look != nullptr && in.profile == nullptr && in.look->table != nullptr) {
    finish_row_with_look(in, row, n);
    return;
  }
  if (in.profile == nullptr && in.look == nullptr) {
    finish_plain_row(row, n, in.wb.data(), in.matrix.data(), in.exposure_gain);
    return;
  }
  for (std::size_t x = 0; x < n; ++x) {
    float* px = row + 3 * x;
    const Pixel w = finish_pixel(in, px[0], px[1], px[2]);
    for (int c = 0; c < 3; ++c) px[c] = finite_or_zero(w[c]);
  }
}

void finish_rows(sandrel_raster::Rgb32f& image, const FinishInputs& in) {
  for_rows(image, [&](float* row, std::size_t width) { finish_row(row, width, in, false); });
}

void finish_rows_with_look(sandrel_raster::Rgb32f& image, const FinishInputs& in) {
  for_rows(image, [&](float* row, std::size_t width) { finish_row(row, width, in, true); });
}

}  // namespace rawload::files
