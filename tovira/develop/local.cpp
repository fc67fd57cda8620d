/*
 * Decides which smoothed layers a set of adjustments needs, and computes the edge-keeping base
 * layer. layer_plan turns settings and image size into radii; base_layer_guided then takes a
 * radius and a median radius, removes fine detail with medians if asked, and runs a guided filter
 * with the plane as its own guide. For large radii the filter's coefficients are computed on a
 * shrunken plane and enlarged while being applied to the full-size one. Parallel tasks write
 * separate rows or column bands, so they need no locks.
 */
#include "tovira/develop/local.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/parallel.h"
#include "sandrel/raster/resample.h"
#include "tovira/develop/float_order.h"
#include "tovira/develop/raster/raster.h"
#include "base/saturate.h"
#include "tovira/develop/tone/tone.h"

namespace tovira_develop::local {
namespace {

using sandrel_raster::ResampleFilter;
using sandrel_raster::ResampleWeights;

// Rows per task in guided_apply. Each task keeps its own cache of interpolated rows, so smaller
// bands would repeat more of that work at their edges.
constexpr std::size_t kApplyBand = 32;

// A hidden mask, or one without components, must not switch on a layer.
bool active(const Mask& m) { return m.visible && m.components > 0; }

template <class F>
bool any_mask(const KernelSettings& s, F&& f) {
  // The activity test comes first, so f sees only adjustments that count. An empty mask list gives
  // false.
  return std::any_of(s.masks.begin(), s.masks.end(),
                     [&](const Mask& m) { return active(m) && f(m.adjust); });
}

Plane32f empty_like(const Plane32f& p) {
  return Plane32f{std::vector<float>(p.data.size()), p.width, p.height};
}

// Two jobs as one fork-join pair on the pool.
template <class A, class B>
void fork_join(A&& a, B&& b) {
  // The two jobs may run at the same time, so they must not write to the same data.
  base::parallel::for_each(2, [&](std::size_t i) {
    if (i == 0) {
      a();
    } else {
      b();
    }
  });
}

// Medians are taken on the floats' total-order keys, which sort as integers; the key of a key
// (read as float bits) is the float again.
float from_key(std::int32_t k) { return std::bit_cast<float>(total_order_key(std::bit_cast<float>(k))); }

// The sorted window of 2r + 1 keys with `leaving` taken out and `entering` put in.
inline void slide(std::int32_t* win, std::size_t n, std::int32_t leaving, std::int32_t entering) {
  // Common near the edges, where clamping repeats samples; the window is then already right.
  if (leaving == entering) return;
  // The leaving key must be present in the window. Among duplicates the first copy is taken out,
  // which makes no difference to the sorted result.
  const std::size_t l = static_cast<std::size_t>(std::lower_bound(win, win + n, leaving) - win);
  const std::size_t m = static_cast<std::size_t>(std::lower_bound(win, win + n, entering) - win);
  // Here m still counts the slot of the leaving key, hence m - 1. With 1 3 5, leaving 1 and
  // entering 4, l = 0 and m = 2: the 3 moves down and 4 goes to index 1, giving 3 4 5.
  if (l < m) {
    std::memmove(win + l, win + l + 1, (m - l - 1) * sizeof(std::int32_t));
    win[m - 1] = entering;
  } else {
    // With 1 3 5, leaving 5 and entering 2, l = 2 and m = 1: the 3 moves up over the 5 and 2 takes
    // its place, giving 1 2 3. When l equals m nothing moves and the key is replaced in place.
    std::memmove(win + m + 1, win + m, (l - m) * sizeof(std::int32_t));
    win[m] = entering;
  }
}

// The running median of a row of n samples (edges clamped).
void median_row(const float* in, float* out, std::size_t n, std::size_t r,
                std::vector<std::int32_t>& window) {
  // Clamping needs at least one sample, so callers must not pass an empty row.
  auto at = [&](std::ptrdiff_t i) {
    return total_order_key(in[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(i, 0, std::ptrdiff_t(n) - 1))]);
  };
  const auto sr = static_cast<std::ptrdiff_t>(r);
  window.clear();
  for (std::ptrdiff_t k = -sr; k <= sr; ++k) window.push_back(at(k));
  std::sort(window.begin(), window.end());
  for (std::size_t x = 0; x < n; ++x) {
    // The window has 2r + 1 keys, an odd number, so index r is the exact middle.
    out[x] = from_key(window[r]);
    if (x + 1 == n) break;
    const auto sx = static_cast<std::ptrdiff_t>(x);
    // Moves the window from centre x to x + 1. With r = 1 and x = 0, sample -1, clamped to 0,
    // leaves and sample 2 enters.
    slide(window.data(), window.size(), at(sx - sr), at(sx + sr + 1));
  }
}

// Columns a task of the column median covers: its windows stay in the cache while it walks down
// the rows, reading runs of neighbouring samples.
constexpr std::size_t kMedianBand = 32;

// The running median along the columns, kMedianBand columns side by side, each with its own
// sorted window: the same windows, and so the same medians, as along the rows of the transposed
// plane.
Plane32f median_columns(const Plane32f& p, std::size_t r) {
  const std::size_t w = p.width, h = p.height;
  Plane32f out = empty_like(p);
  const std::size_t n = 2 * r + 1;
  base::parallel::for_each((w + kMedianBand - 1) / kMedianBand, [&](std::size_t band) {
    // The last band may be narrower: 70 columns make bands of 32, 32 and 6.
    const std::size_t x0 = band * kMedianBand, nb = std::min(kMedianBand, w - x0);
    const auto row = [&](std::ptrdiff_t y) {
      return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(y, 0, std::ptrdiff_t(h) - 1)) * w + x0;
    };
    // One block holds all windows of the band; column c owns the n keys from c * n on, and its
    // median sits at c * n + r.
    std::vector<std::int32_t> windows(nb * n);
    const auto sr = static_cast<std::ptrdiff_t>(r);
    for (std::size_t c = 0; c < nb; ++c) {
      std::int32_t* win = &windows[c * n];
      for (std::ptrdiff_t k = -sr; k <= sr; ++k) win[k + sr] = total_order_key(p.data[row(k) + c]);
      std::sort(win, win + n);
    }
    for (std::size_t y = 0; y < h; ++y) {
      float* o = &out.data[y * w + x0];
      for (std::size_t c = 0; c < nb; ++c) o[c] = from_key(windows[c * n + r]);
      if (y + 1 == h) break;
      // Both pointers are clamped to the first and last row, so the columns get the same edge
      // treatment as median_row gives the rows.
      const float* leaving = &p.data[row(static_cast<std::ptrdiff_t>(y) - sr)];
      const float* entering = &p.data[row(static_cast<std::ptrdiff_t>(y) + sr + 1)];
      for (std::size_t c = 0; c < nb; ++c) {
        slide(&windows[c * n], n, total_order_key(leaving[c]), total_order_key(entering[c]));
      }
    }
  });
  return out;
}

// Limits p to the interval between f and coarse, whichever is larger. With f = 2 and coarse = 5, a
// p of 7 becomes 5 and a p of 3 stays. If p or f is NaN both comparisons fail and p is returned.
float clamp_between(float p, float f, float coarse) {
  float lo = std::min(f, coarse);
  float hi = std::max(f, coarse);
  if (std::isnan(coarse)) lo = hi = f;
  if (p < lo) return lo;
  if (p > hi) return hi;
  return p;
}

// Sums the taps of one entry over a row of floats, in tap order from 0.
float tap_sum(const sandrel_raster::ResampleEntry& e, const float* row) {
  float acc = 0.0f;
  for (std::size_t k = 0; k < e.weights.size(); ++k) acc = acc + e.weights[k] * row[e.first + k];
  return acc;
}

}  // namespace

// Each layer is enabled when a global setting or an active mask needs it. Radii are mostly
// fractions of the long side, so a preview and a full-size image are smoothed alike, with lower
// limits for small images.
LayerPlan layer_plan(const KernelSettings& s, double long_side, double full_side, bool cap) {
  LayerPlan plan;
  const auto l = static_cast<float>(long_side);
  // Used twice: below process 3 sharpening draws on the texture layer, from 3 on it has a layer of
  // its own.
  const bool sharpen_asked =
      s.detail.sharpen_amount != 0.0 || any_mask(s, [](auto& a) { return a.sharpness != 0.0; });

  if (s.light.highlights != 0.0 || s.light.shadows != 0.0 ||
      any_mask(s, [](auto& a) { return a.highlights != 0.0 || a.shadows != 0.0; })) {
    float radius = std::max(0.015f * l, 1.0f);
    // A long side of 2000 gives 0.015 * 2000 = 30, which the cap cuts to 24.
    if (cap) radius = std::min(radius, 24.0f);
    plan.base = {1, radius};
  }
  if (s.effects.clarity != 0.0 || any_mask(s, [](auto& a) { return a.clarity != 0.0; })) {
    plan.clarity = {1, std::max(0.012f * l, 1.0f)};
  }
  if (s.effects.texture != 0.0 ||
      any_mask(s, [](auto& a) { return a.texture != 0.0 || a.noise != 0.0 || a.defringe > 0.0; }) ||
      (s.process < 3 && sharpen_asked)) {
    plan.texture = {1, std::max(0.0018f * l, 0.6f)};
  }
  if (s.process >= 3) {
    const double r = s.detail.sharpen_radius;
    // std::clamp would pass a NaN through, so radii that are not finite become 1 first.
    const double sr = std::isfinite(r) ? std::clamp(r, 0.1, 10.0) : 1.0;
    // Scales the radius from full size to the current size: radius 2 at 1500 of 6000 pixels
    // becomes 0.5. The lower limit of 1 prevents division by zero.
    const auto k = static_cast<float>(long_side * sr / std::max(full_side, 1.0));
    // The gain is tested on k before it is raised to 0.5; testing the raised value could enable
    // sharpening at sizes where the real radius is too small.
    if (tone::nyquist_gain(k) > 0.0f && sharpen_asked) {
      plan.sharpen = {1, std::min(std::max(k, 0.5f), 64.0f)};
    }
  }
  if (s.effects.dehaze != 0.0 || any_mask(s, [](auto& a) { return a.dehaze != 0.0; })) {
    plan.dehaze = {1, std::max(0.02f * l, 1.0f)};
  }
  if (any_mask(s, [](auto& a) { return a.moire != 0.0 || a.noise > 0.0; })) {
    plan.moire = {1, std::max(0.004f * l, 1.0f)};
  }
  if (plan.base.enabled == 1 && s.process >= 2) {
    // A long side of 2000 gives a median radius of 3. Small images round to 0, which
    // base_layer_guided takes as no median at all.
    plan.median_radius = std::min<std::uint64_t>(base::saturate_cast<std::uint64_t>(std::round(0.0015 * long_side)), 24);
  }
  return plan;
}

// Fits out = a * p + b around each pixel, with p as its own guide. Flat areas get a near 0 and b
// near the local mean, so they are smoothed; strong edges get a near 1 and b near 0, so they stay.
std::pair<Plane32f, Plane32f> guided_coefficients(const Plane32f& p, float radius, float eps) {
  Plane32f m, c;
  fork_join([&] { m = raster::blur::gaussian_plane(p, radius); },
            [&] { c = raster::blur::gaussian_plane_squared(p, radius); });
  Plane32f a = empty_like(p);
  Plane32f b = empty_like(p);
  base::parallel::for_each(p.height, [&](std::size_t y) {
    for (std::size_t i = y * p.width; i < (y + 1) * p.width; ++i) {
      // The local variance, mean of squares minus squared mean. Rounding can push it slightly
      // below zero, which would make a negative.
      const float v = std::max(c.data[i] - m.data[i] * m.data[i], 0.0f);
      // eps sets the variance at which smoothing is half as strong: v equal to eps gives a = 0.5.
      // It must be positive, or a flat area would divide 0 by 0.
      a.data[i] = v / (eps + v);
      b.data[i] = m.data[i] - a.data[i] * m.data[i];
    }
  });
  Plane32f a2, b2;
  // Neighbouring windows disagree on a and b, so both are averaged before use. This smoothness is
  // also what lets base_layer enlarge them from a small plane.
  fork_join([&] { a2 = raster::blur::gaussian_plane(a, radius); },
            [&] { b2 = raster::blur::gaussian_plane(b, radius); });
  return {std::move(a2), std::move(b2)};
}

// Computes a * g + b at the size of g. Both coefficient planes must share one size, since the
// weights and the branch below are taken from a alone.
Plane32f guided_apply(const Plane32f& g, const Plane32f& a, const Plane32f& b) {
  Plane32f out = empty_like(g);
  if (g.width == 0 || g.height == 0) return out;
  if (a.width == g.width && a.height == g.height) {
    base::parallel::for_each(g.height, [&](std::size_t y) {
      for (std::size_t i = y * g.width; i < (y + 1) * g.width; ++i) {
        out.data[i] = a.data[i] * g.data[i] + b.data[i];
      }
    });
    return out;
  }
  if (a.width == 0 || a.height == 0) return out;
  const ResampleWeights wx = sandrel_raster::resample::weights(a.width, g.width, ResampleFilter::Bilinear);
  const ResampleWeights wy = sandrel_raster::resample::weights(a.height, g.height, ResampleFilter::Bilinear);
  const std::size_t bands = (g.height + kApplyBand - 1) / kApplyBand;
  base::parallel::for_each(bands, [&](std::size_t band) {
    // Four interpolated source rows, slot N mod 4 for source row N.
    std::vector<float> ah(4 * g.width), bh(4 * g.width);
    // Left unset on purpose: filled is tested first, so a slot's row number is read only after it
    // was written.
    std::size_t cached[4];
    bool filled[4] = {false, false, false, false};
    auto row_of = [&](std::size_t n) {
      const std::size_t slot = n % 4;
      // Neighbouring source rows land in different slots, and a slot is reused only for the same
      // row. Row 6 replaces row 2, for example, and row 2 would be interpolated again if asked
      // for.
      if (!filled[slot] || cached[slot] != n) {
        const float* ar = a.data.data() + n * a.width;
        const float* br = b.data.data() + n * b.width;
        for (std::size_t x = 0; x < g.width; ++x) {
          ah[slot * g.width + x] = tap_sum(wx[x], ar);
          bh[slot * g.width + x] = tap_sum(wx[x], br);
        }
        cached[slot] = n;
        filled[slot] = true;
      }
      return slot;
    };
    std::vector<float> ay(g.width), by(g.width);
    const std::size_t y1 = std::min((band + 1) * kApplyBand, g.height);
    for (std::size_t y = band * kApplyBand; y < y1; ++y) {
      std::fill(ay.begin(), ay.end(), 0.0f);
      std::fill(by.begin(), by.end(), 0.0f);
      const auto& e = wy[y];
      for (std::size_t k = 0; k < e.weights.size(); ++k) {
        // The slot is used up before the next row_of call, so a later row that overwrites it does
        // no harm.
        const std::size_t slot = row_of(e.first + k);
        const float w = e.weights[k];
        for (std::size_t x = 0; x < g.width; ++x) {
          ay[x] = ay[x] + w * ah[slot * g.width + x];
          by[x] = by[x] + w * bh[slot * g.width + x];
        }
      }
      for (std::size_t x = 0; x < g.width; ++x) {
        // Only the coefficients were interpolated; g enters at full resolution, which keeps its
        // edges sharp.
        out.data[y * g.width + x] = ay[x] * g.data[y * g.width + x] + by[x];
      }
    }
  });
  return out;
}

Plane32f base_layer_full(const Plane32f& p, float radius, float eps) {
  const auto [a, b] = guided_coefficients(p, radius, eps);
  return guided_apply(p, a, b);
}

Plane32f base_layer(const Plane32f& p, float radius, float eps) {
  // Aims at a reduced radius of about 3: radius 24 gives f = 8, and radius 60 is held at 16,
  // leaving 3.75. Below radius 6 f is 1 and the full-size path runs.
  const std::uint64_t f = base::saturate_cast<std::uint64_t>(std::clamp(std::floor(radius / 3.0f), 1.0f, 16.0f));
  if (f < 2 || p.width == 0 || p.height == 0) return base_layer_full(p, radius, eps);
  // Sizes round up, so no side becomes 0: 100 columns at f = 8 give 13.
  const Plane32f q = p.resize((p.width + f - 1) / f, (p.height + f - 1) / f, ResampleFilter::Box);
  // The radius shrinks with the plane and so covers the same part of the image; eps measures
  // sample values and stays as it is.
  const auto [a, b] = guided_coefficients(q, radius / static_cast<float>(f), eps);
  return guided_apply(p, a, b);
}

Plane32f base_layer_guided(const Plane32f& p, float radius, std::uint64_t median_radius,
                           bool reduced) {
  if (median_radius == 0) return base_layer(p, radius, 0.35f);
  // Both variants remove small detail before the guided filter, whose guide is then the cleaned
  // plane and not p.
  const Plane32f pre = reduced ? detail_free(p, median_radius) : median_hv(p, median_radius);
  return base_layer(pre, radius, 0.35f);
}

Plane32f median_rows(const Plane32f& p, std::uint64_t radius) {
  Plane32f out = empty_like(p);
  if (p.width == 0) return out;
  base::parallel::for_range(p.height, [&](std::size_t begin, std::size_t end) {
    // One window per range of rows, refilled by median_row, avoids an allocation for each row.
    std::vector<std::int32_t> window;
    for (std::size_t y = begin; y < end; ++y) {
      median_row(p.data.data() + y * p.width, out.data.data() + y * p.width, p.width, radius, window);
    }
  });
  return out;
}

Plane32f transpose(const Plane32f& p) {
  Plane32f out{std::vector<float>(p.data.size()), p.height, p.width};
  base::parallel::for_each(out.height, [&](std::size_t y) {
    // Row y of the result is column y of p, so p is read with a stride of its width.
    for (std::size_t x = 0; x < out.width; ++x) out.data[y * out.width + x] = p.data[x * p.width + y];
  });
  return out;
}

Plane32f median_hv(const Plane32f& p, std::uint64_t radius) {
  if (radius == 0 || p.width == 0 || p.height == 0) return p;
  // Row medians followed by column medians: cheaper than the median of the full square, and in
  // general not equal to it.
  return median_columns(median_rows(p, radius), radius);
}

Plane32f detail_free(const Plane32f& p, std::uint64_t radius) {
  if (radius == 0 || p.width == 0 || p.height == 0) return p;
  if (p.width == 1 && p.height == 1) return median_hv(p, radius);
  const std::size_t w3 = (p.width + 2) / 3;
  const std::size_t h3 = (p.height + 2) / 3;
  // The same radius on a plane a third of the size reaches about three times as far, so this
  // median drops larger detail than f below.
  const Plane32f s = median_hv(p.resize(w3, h3, ResampleFilter::Box), radius);
  // Only the width is enlarged here. The rows stay at h3 and are blended per output row through
  // wy, which avoids storing a second full-size plane.
  const Plane32f s2 = s.resize(p.width, h3, ResampleFilter::Bilinear);
  const Plane32f f = median_hv(p, radius);
  const ResampleWeights wy = sandrel_raster::resample::weights(h3, p.height, ResampleFilter::Bilinear);
  Plane32f out = empty_like(p);
  base::parallel::for_each(p.height, [&](std::size_t y) {
    const auto& e = wy[y];
    for (std::size_t x = 0; x < p.width; ++x) {
      float coarse = 0.0f;
      for (std::size_t k = 0; k < e.weights.size(); ++k) {
        coarse = coarse + e.weights[k] * s2.data[(e.first + k) * p.width + x];
      }
      const std::size_t i = y * p.width + x;
      // Each sample stays if it lies between the fine and the coarse median, and otherwise moves
      // to the nearer of the two.
      out.data[i] = clamp_between(p.data[i], f.data[i], coarse);
    }
  });
  return out;
}

}  // namespace tovira_develop::local
