/*
 * Rebuilds the flagged channels of a pixel in weighted form (each channel times its k_weights
 * entry) and divides the weights out again on writing. repair_rows walks the rows in parallel,
 * finds the flagged pixels and hands each to repair_pixel, which blends estimates from the local
 * chroma, the grid colour and the neutral and passes the blend through overshoot. candidate makes
 * each estimate from a chroma and the kept channels. Fields is only read, and a row writes only
 * its own pixels.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/fminmax.h"
#include "base/parallel.h"
#include "tovira/develop/sensor/highlight_internal.h"

namespace tovira_develop::sensor::highlight {
namespace {

using sandrel_raster::Rgb32f;

// How far a channel value sits into the last quarter below the clip level, 0 to 1.
float near_clip(float v, float clip) { return smoothstep((v / clip - 0.75f) * 4.0f); }

// The usable weighted maximum over channels that are clipped or kept, at least the ceiling.
float grey_level(const Vec3& weighted, const PixelFlags& flags, float ceiling) {
  // A suspect channel (need without clipped) has no say here, while a clipped one counts because
  // its reading is a lower bound.
  float u = 0.0f;
  for (int c = 0; c < 3; ++c)
    if (flags.clipped[c] || !flags.need[c]) u = base::fmax(u, base::fmax(weighted[c], 0.0f));
  return base::fmax(u, ceiling);
}

Vec3 lerp(const Vec3& a, const Vec3& b, float t) {
  return {a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), a[2] + t * (b[2] - a[2])};
}

// Saturation weight of a chroma triple over the balance: smoothstep((sat - 0.2) / 0.2), 0 when
// its largest ratio is not a positive finite number.
float chroma_saturation_weight(const Vec3& chroma, const Vec3& f) {
  // Dividing by the balance gives a neutral chroma three equal ratios and so saturation 0. Ratios
  // 1, 0.9 and 0.7 give 0.3, which maps to a weight of 0.5.
  const float a = chroma[0] / f[0], b = chroma[1] / f[1], c = chroma[2] / f[2];
  const float hi = base::fmax(base::fmax(a, b), c), lo = base::fmin(base::fmin(a, b), c);
  if (!std::isfinite(hi) || !(hi > 1e-9f)) return 0.0f;
  const float sat = 1.0f - base::fmax(lo, 0.0f) / hi;
  return smoothstep((sat - 0.2f) / 0.2f);
}

float rec709_luma(const Vec3& x) { return 0.2126f * x[0] + 0.7152f * x[1] + 0.0722f * x[2]; }

}  // namespace

// Each kept channel with a share above 0.001 votes for a luminance p / rho, and the needed
// channels become their share of the chosen luminance. Without a vote the result is empty and the
// caller must fall back. Kept channels are returned unchanged.
std::optional<Vec3> candidate(const float* v, const Vec3& p, const PixelFlags& flags,
                              const Vec3& rho, float clip, float ceiling) {
  float sum = 0.0f, largest = 0.0f;
  int n = 0;
  for (int c = 0; c < 3; ++c) {
    if (flags.need[c] || !(rho[c] > 0.001f)) continue;
    const float l = p[c] / rho[c];
    sum += l;
    ++n;
    // A kept channel below three quarters of the clip level has near_clip 0, so it moves the mean
    // but does not raise the maximum.
    largest = base::fmax(largest, near_clip(v[c], clip) * l);
  }
  if (n == 0) return std::nullopt;
  const float mean = sum / static_cast<float>(n);
  // A clipped channel is at least as bright as it reads, so the luminance it implies may raise the
  // estimate too.
  for (int c = 0; c < 3; ++c)
    if (flags.clipped[c])
      largest = base::fmax(largest, base::fmax(p[c] / base::fmax(rho[c], 0.001f), 0.0f));
  // The cap keeps the channel with the largest share at the ceiling: shares 0.25, 0.5, 0.25 under
  // a ceiling of 0.5 give a cap of 1. It limits the maximum only; a higher mean still wins below.
  const float cap = ceiling / base::fmax(base::fmax(base::fmax(rho[0], rho[1]), rho[2]), 0.001f);
  largest = base::fmin(largest, cap);
  const float lum = largest > mean ? largest : mean;
  Vec3 out = p;
  for (int c = 0; c < 3; ++c) {
    if (!flags.need[c]) continue;
    out[c] = rho[c] * lum;
    // A clipped channel may not end below its reading, whereas a suspect one may be lowered.
    if (flags.clipped[c]) out[c] = base::fmax(out[c], p[c]);
  }
  return out;
}

void overshoot(Vec3& x, const float* v, const Vec3& p, const PixelFlags& flags,
               const Fields& fields) {
  float o = 0.0f;
  for (int c = 0; c < 3; ++c) {
    if (!flags.clipped[c]) continue;
    // The lift is counted in stops, and a channel that was not raised counts as 0.
    const float lift = std::log2(base::fmax(x[c] / base::fmax(p[c], 1e-9f), 1.0f));
    o = base::fmax(o, base::fmax(lift, 0.0f));
  }
  // If no channel is kept, m stays at the float maximum, which makes psi 0 below.
  float m = std::numeric_limits<float>::max();
  for (int c = 0; c < 3; ++c)
    if (!flags.need[c]) m = base::fmin(m, v[c]);
  const float hu = base::fmax(std::log2(fields.clip / base::fmax(m, 0.000001f)), 0.0f);
  // The share of the lift in lift plus headroom. With the lowest kept channel one stop under the
  // clip level and a lift of three stops, psi is 0.75, so a neutral result gets kappa 1 and lambda
  // 0.5.
  const float psi = m < fields.clip && o > 0.0f ? o / (o + hu) : 0.0f;
  const Vec3& f = fields.balance;
  const Vec3 y = {x[0] / f[0], x[1] / f[1], x[2] / f[2]};
  const float ymax = base::fmax(base::fmax(y[0], y[1]), y[2]);
  const float ymin = base::fmin(base::fmin(y[0], y[1]), y[2]);
  const float sat = ymax > 0.0f && std::isfinite(ymax) ? 1.0f - base::fmax(ymin, 0.0f) / ymax : 1.0f;
  // Saturated results are allowed more lift: from saturation 0.4 on, the pull starts only when psi
  // passes 0.5.
  const float h = 0.5f * smoothstep((sat - 0.2f) / 0.2f);
  const float kappa = smoothstep((psi - h) / 0.5f);
  // Written as a negation so that a NaN kappa also leaves x alone.
  if (!(kappa > 0.0f)) return;
  const float lambda = smoothstep(2.0f * psi - 1.0f);
  const float n = (x[0] + x[1] + x[2]) / fields.balance_sum;
  const float level = grey_level(p, flags, fields.ceiling);
  const float t = n + lambda * (level - n);
  for (int c = 0; c < 3; ++c) x[c] = x[c] + kappa * (t * f[c] - x[c]);
}

Vec3 repair_pixel(const Fields& fields, std::size_t px, std::size_t py, const float* v,
                  const PixelFlags& flags) {
  const Vec3& K = fields.k_weights;
  const float clip = fields.clip;
  const Vec3 p = {K[0] * v[0], K[1] * v[1], K[2] * v[2]};
  const float fx = static_cast<float>(px), fy = static_cast<float>(py);

  // Local chroma and its confidence.
  const auto half = sample_level<3>(fields.chroma, fx, fy, 2.0f);
  // The level stores the red and blue shares; green is the rest, so the three sum to 1.
  const Vec3 rho = {half[0], 1.0f - half[0] - half[1], half[1]};
  float conf = std::clamp(half[2], 0.0f, 1.0f);
  Vec3 q{};
  float qsum = 0.0f;
  if (fields.grid) {
    const auto g = sample_level<4>(*fields.grid, fx, fy, 4.0f);
    q = {g[0], g[1], g[2]};
    qsum = q[0] + q[1] + q[2];
  }

  // Consistency of the local chroma with the kept channels.
  if (conf > 0.0f) {
    // Bounds on the luminance that the readings allow under rho. A kept channel with l = 0.6 and
    // near_clip 0.5 permits at most 1.2; a clipped one sets no upper bound.
    float lower = 0.0f, upper = std::numeric_limits<float>::infinity();
    for (int c = 0; c < 3; ++c) {
      if (flags.need[c] && !flags.clipped[c]) continue;
      const float s = flags.need[c] ? 1.0f : near_clip(v[c], clip);
      const float l = p[c] / base::fmax(rho[c], 0.001f);
      lower = base::fmax(lower, l);
      if (rho[c] > 0.001f && s < 1.0f) upper = base::fmin(upper, l / (1.0f - s));
    }
    float t = lower > 0.0f && upper > 0.0f && std::isfinite(upper)
                  ? base::fmax(std::log2(lower / upper), 0.0f)
                  : 0.0f;
    // The bright colour may excuse a contradiction it shares; without one nothing excuses it.
    if (t > 0.15f && fields.grid && qsum > 0.000001f) {
      Vec3 g, r;
      for (int c = 0; c < 3; ++c) {
        g[c] = base::fmax(q[c] / qsum, 0.000001f);
        r[c] = base::fmax(rho[c], 0.000001f);
      }
      // The largest difference between the two chromas over the three channel pairs, in stops.
      const float d = base::fmax(base::fmax(std::fabs(std::log2((r[1] * g[0]) / (g[1] * r[0]))),
                                          std::fabs(std::log2((r[2] * g[0]) / (r[0] * g[2])))),
                                std::fabs(std::log2((g[1] * r[2]) / (g[2] * r[1]))));
      if (!std::isnan(d)) t = base::fmin(t, d);
    }
    // A contradiction of up to 0.15 stops costs nothing, and from 0.4 stops on the local chroma is
    // dropped.
    conf = conf * (1.0f - smoothstep((t - 0.15f) * 4.0f));
  }

  // Agreement with the grid.
  float sigma = 1.0f;
  std::optional<Vec3> grid_candidate;
  if (fields.grid) {
    float e_max = 1.0f;
    for (int c = 0; c < 3; ++c) {
      if (!(flags.clipped[c] || !flags.need[c])) continue;
      const float pc = base::fmax(p[c], 1e-12f), gc = base::fmax(q[c], 1e-12f);
      float e;
      // A clipped channel that reads below the grid does not contradict it, as its true value may
      // be higher. For a kept one the mismatch shrinks the closer it is to clipping.
      if (pc >= gc) {
        e = pc / gc;
      } else if (flags.need[c]) {
        e = 1.0f;
      } else {
        const float s = near_clip(v[c], clip);
        e = s <= 0.0f ? gc / pc : s >= 1.0f ? 1.0f : std::pow(gc / pc, 1.0f - s);
      }
      e_max = base::fmax(e_max, e);
    }
    // Sigma is 0 up to 0.03 stops of mismatch, where the grid replaces the other candidates, and 1
    // from 0.23 stops on, where it is not used. A ratio of 1.1 gives about 0.56.
    sigma = smoothstep((base::fmin(std::log2(e_max), 64.0f) - 0.03f) / 0.2f);
    if (qsum > 0.000001f && sigma < 1.0f)
      grid_candidate =
          candidate(v, p, flags, {q[0] / qsum, q[1] / qsum, q[2] / qsum}, clip, fields.ceiling);
  }

  // Candidates and blend.
  std::optional<Vec3> local;
  if (conf > 0.0f) {
    local = candidate(v, p, flags, rho, clip, fields.ceiling);
    if (local && grid_candidate) local = lerp(*grid_candidate, *local, sigma);
  }
  std::optional<Vec3> x;
  if (conf < 1.0f) {
    std::optional<Vec3> neutral = candidate(v, p, flags, fields.neutral, clip, fields.ceiling);
    if (neutral) {
      if (grid_candidate) neutral = lerp(*grid_candidate, *neutral, sigma);
      x = local ? lerp(*neutral, *local, conf) : *neutral;
    }
  }
  if (!x && local) x = local;
  // Reached for instance when all three channels are needed, since then no candidate has a vote.
  if (!x) {
    const float level = grey_level(p, flags, fields.ceiling);
    x = Vec3{level * fields.balance[0], level * fields.balance[1], level * fields.balance[2]};
  }
  overshoot(*x, v, p, flags, fields);
  return *x;
}

void repair_rows(Rgb32f& image, const Fields& fields, std::span<const std::uint8_t> map,
                 std::span<const std::uint8_t> flagged_rows) {
  const Vec3& K = fields.k_weights;
  const float clip = fields.clip;
  base::parallel::for_each(image.height, [&](std::size_t y) {
    if (!flagged_rows.empty() && flagged_rows[y] == 0) return;
    // The row's flagged pixels found ahead, from the row before any of it is repaired.
    thread_local std::vector<std::uint8_t> any;
    // The buffer belongs to the thread and is reused from row to row.
    any.resize(image.width);
    flag_row(image.data.data() + 3 * y * image.width, image.width, clip,
             map.empty() ? nullptr : map.data() + y * image.width, any.data());
    for (std::size_t x = 0; x < image.width; ++x) {
      if (any[x] == 0) continue;
      const std::size_t i = y * image.width + x;
      float* px = image.data.data() + 3 * i;
      const PixelFlags flags =
          map.empty() ? threshold_flags(px, clip) : map_flags(px, clip, map[i]);
      if (!flags.any()) continue;
      Vec3 out = repair_pixel(fields, x, y, px, flags);
      bool suspect_only = false;
      for (int c = 0; c < 3; ++c)
        suspect_only = suspect_only || (flags.need[c] && !flags.clipped[c]);
      // Only a channel that is flagged but not clipped opens the comparison; channels the map
      // marks as clipped are taken at its word.
      if (!map.empty() && suspect_only) {
        const PixelFlags plain = threshold_flags(px, clip);
        // If the threshold alone flags nothing, the alternative is the pixel as it was read.
        const Vec3 second = plain.any() ? repair_pixel(fields, x, y, px, plain)
                                        : Vec3{K[0] * px[0], K[1] * px[1], K[2] * px[2]};
        const float ratio = rec709_luma(out) / base::fmax(rec709_luma(second), 1e-9f);
        if (!std::isfinite(ratio) || ratio < 0.8f) {
          out = second;
        } else if (ratio > 1.25f) {
          const auto half =
              sample_level<3>(fields.chroma, static_cast<float>(x), static_cast<float>(y), 2.0f);
          float w = chroma_saturation_weight({half[0], 1.0f - half[0] - half[1], half[1]},
                                             fields.balance);
          if (fields.grid) {
            const auto g =
                sample_level<4>(*fields.grid, static_cast<float>(x), static_cast<float>(y), 4.0f);
            w = base::fmax(w, chroma_saturation_weight({g[0], g[1], g[2]}, fields.balance));
          }
          // The constant is log2(1.25). At full saturation weight each ratio above 1.25 is
          // refused, at weight 0.5 only one above 1.5625.
          if (std::log2(ratio) * w > 0.321928084f) out = second;
        }
      }
      // Written after both repairs, as each of them reads the original pixel.
      for (int c = 0; c < 3; ++c) px[c] = out[c] / K[c];
    }
  });
}

}  // namespace tovira_develop::sensor::highlight
