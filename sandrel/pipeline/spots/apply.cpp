/*
 * Repairs spots one after another, each inside its own box of the image. For a spot, apply settles
 * a source offset, copies destination and shifted source pixels into box buffers, turns the source
 * copy into a patch (as it is, healed or filled) and blends that patch in by the feather weight.
 * The buffers are filled before the image is written, so a source that overlaps the stroke is read
 * unrepaired. Automatic offsets come from scoring a fixed table of candidates, where a lower score
 * is better and the float maximum means unusable. Later spots see earlier repairs, so their order
 * matters.
 */
#include "sandrel/pipeline/spots/apply.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <numeric>

#include "sandrel/pipeline/rows.h"
#include "sandrel/pipeline/spots/prepare.h"
#include "sandrel/raster/blur.h"
#include "tovira/develop/inpaint/membrane.h"
#include "tovira/develop/inpaint/patchmatch.h"

namespace sandrel_pipeline::spots {
namespace {

using sandrel_raster::Plane32f;
using sandrel_raster::Rgb32f;

constexpr float kFloatMax = std::numeric_limits<float>::max();
// Largest box, in pixels, that apply gives to pinned_heal; a bigger one takes the
// blurred-difference heal even when pinned.
constexpr std::uint64_t kDistanceMapLimit = 33554432;
// Added before each log so that black stays finite, and taken off again after exp in pinned_heal;
// both sides must use the same value.
const float kLogFloor = std::ldexp(1.0f, -12);

// Compares the surroundings of the spot with those of the candidate at 1.05, 1.325 and 1.6 r, as
// squared differences of square roots. If either ring leaves the image the result is kFloatMax,
// which rank_sources drops.
float score(const Rgb32f& image, Offset c, Offset o, float r) {
  const float a = 1.05f * r, b = 1.6f * r;
  const std::array<float, 3> around{a, (a + b) / 2.0f, b};
  const auto A = ring_stats(image, c, around);
  const auto B = ring_stats(image, {c[0] + o[0], c[1] + o[1]}, around);
  if (!A || !B) return kFloatMax;
  float s = 0.0f;
  for (std::size_t j = 0; j < 72; ++j) {
    float t[3];
    for (std::size_t k = 0; k < 3; ++k) {
      const float d = std::sqrt(std::max((*A)[j][k], 0.0f)) - std::sqrt(std::max((*B)[j][k], 0.0f));
      t[k] = d * d;
    }
    s += (t[0] + t[1]) + t[2];
  }
  // A second term looks inside the candidate's disc, at 0.2, 0.55 and 0.9 r, and penalises green
  // values that stray from the mean around the spot, so a source with a blemish of its own ranks
  // lower.
  const float i0 = 0.2f * r, i1 = 0.9f * r;
  const auto C = ring_stats(image, {c[0] + o[0], c[1] + o[1]}, {i0, (i0 + i1) / 2.0f, i1});
  if (!C) return s;
  float mean = 0.0f;
  for (const auto& px : *A) mean += std::sqrt(std::max(px[1], 0.0f));
  mean /= 72.0f;
  float v = 0.0f;
  for (const auto& px : *C) {
    const float d = std::sqrt(std::max(px[1], 0.0f)) - mean;
    v += d * d;
  }
  // The two 72s cancel except for rounding, leaving half the sum; dropping them could change the
  // last bits and so the order of close candidates.
  return s + v / 72.0f * 72.0f * 0.5f;
}

// The spot's feather: 1 at the stroke, falling to 0 at the brush radius.
float alpha(const SpotK& k, float d) {
  // The first branch is a hard edge and keeps the division below from a zero or negative width.
  // With inner 6, r 10 and d 8, smooth01(0.5) is 0.5, so the weight is half the opacity.
  float w;
  if (k.inner >= k.r) {
    w = d < k.r ? 0.0f : 1.0f;
  } else {
    w = smooth01((d - k.inner) / (k.r - k.inner));
  }
  return (1.0f - w) * k.opacity;
}

// Measures to the nearest listed point, not to the line between points. An empty list leaves
// kFloatMax, which lies beyond the feather.
float stroke_distance(const SpotK& k, float px, float py) {
  float d = kFloatMax;
  for (const auto& p : k.points) d = std::min(d, std::hypot(px - p[0], py - p[1]));
  return d;
}

Plane32f box_plane(std::size_t w, std::size_t h) { return Plane32f{std::vector<float>(w * h), w, h}; }

// Negative levels count as 0, so the result bottoms out near -8.32. A NaN passes through std::max
// here, which is why later steps test for finite values.
float log_level(float v) { return std::log(std::max(v, 0.0f) + kLogFloor); }

// |L - blur(L)| of the log luminance of an interleaved box.
Plane32f detail_magnitude(const std::vector<float>& rgb, std::size_t w, std::size_t h) {
  Plane32f l = box_plane(w, h);
  for (std::size_t i = 0; i < w * h; ++i) {
    l.data[i] = log_level(luma_2020(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]));
  }
  const Plane32f b = sandrel_raster::blur::gaussian(l, 1.5f);
  for (std::size_t i = 0; i < l.data.size(); ++i) l.data[i] = std::fabs(l.data[i] - b.data[i]);
  return l;
}

// Takes a copy because it sorts. Fewer than 32 samples, or a middle value that is not finite, give
// none; 32 samples pick index 16, the upper middle. strong_order keeps the sort valid with NaNs
// present, which a plain < would not.
std::optional<float> median_of(std::vector<float> v) {
  if (v.size() < 32) return std::nullopt;
  std::sort(v.begin(), v.end(), [](float a, float b) { return std::strong_order(a, b) < 0; });
  const float m = v[v.size() / 2];
  if (!std::isfinite(m)) return std::nullopt;
  return m;
}

// The newer healing: the source's log levels moved onto the destination by a smooth offset that
// a membrane carries in from the ring around the hole, with the source's fine detail scaled to
// the destination's.
std::vector<float> pinned_heal(const SpotK& k, const std::vector<float>& dst,
                               const std::vector<float>& src, const std::vector<float>& dist) {
  const std::size_t w = k.bw, h = k.bh, n = w * h;
  std::vector<std::uint8_t> hole(n);
  std::size_t x0 = w, y0 = h, x1 = 0, y1 = 0;
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    hole[i] = dist[i] < k.r ? 1 : 0;
    if (!hole[i]) continue;
    any = true;
    x0 = std::min(x0, i % w), x1 = std::max(x1, i % w);
    y0 = std::min(y0, i / w), y1 = std::max(y1, i / w);
  }
  if (!any) return dst;
  // Grows the hole's bounds by one pixel, within the box, so the outside neighbours that pin the
  // membrane are included: columns 5 to 9 become 4 to 10.
  x0 = x0 > 0 ? x0 - 1 : 0, y0 = y0 > 0 ? y0 - 1 : 0;
  x1 = std::min(x1 + 1, w - 1), y1 = std::min(y1 + 1, h - 1);

  const Plane32f dd = detail_magnitude(dst, w, h);
  const Plane32f ds = detail_magnitude(src, w, h);
  std::vector<float> ring, core;
  for (std::size_t i = 0; i < n; ++i) {
    // The destination's detail is measured clear of the stroke and the source's well inside it.
    // Medians of 0.03 and 0.01 ask for a gain of 3, which the clamp below holds to 2; a missing or
    // zero median means 1.
    if (!hole[i] && dist[i] >= 1.05f * k.r && dist[i] < 2.0f * k.r) ring.push_back(dd.data[i]);
    if (dist[i] < 0.9f * k.r) core.push_back(ds.data[i]);
  }
  const auto m1 = median_of(std::move(ring));
  const auto m2 = median_of(std::move(core));
  const float g = (m1 && m2 && *m1 > 0.0f && *m2 > 0.0f) ? std::clamp(*m1 / *m2, 0.5f, 2.0f) : 1.0f;

  std::array<Plane32f, 3> t;
  for (std::size_t c = 0; c < 3; ++c) {
    t[c] = box_plane(w, h);
    for (std::size_t i = 0; i < n; ++i) t[c].data[i] = log_level(src[3 * i + c]);
    if (std::fabs(g - 1.0f) >= 0.001f) {
      const Plane32f b = sandrel_raster::blur::gaussian(t[c], 1.5f);
      // Only the difference from the blur is scaled, so the source's broad tones stay as they are.
      for (std::size_t i = 0; i < n; ++i) t[c].data[i] = b.data[i] + g * (t[c].data[i] - b.data[i]);
    }
  }
  // Blurring the outside mask as well, then dividing by it, stops the zeros in the hole from
  // diluting the offsets: a constant 0.2 with 0.6 of the weight outside blurs to 0.12, and 0.12 /
  // 0.6 is 0.2 again.
  Plane32f outside = box_plane(w, h);
  for (std::size_t i = 0; i < n; ++i) outside.data[i] = hole[i] ? 0.0f : 1.0f;
  const Plane32f bo = sandrel_raster::blur::gaussian(outside, 1.5f);
  std::array<Plane32f, 3> off;
  for (std::size_t c = 0; c < 3; ++c) {
    Plane32f a = box_plane(w, h);
    for (std::size_t i = 0; i < n; ++i) {
      a.data[i] = hole[i] ? 0.0f : log_level(dst[3 * i + c]) - t[c].data[i];
    }
    off[c] = sandrel_raster::blur::gaussian(a, 1.5f);
    for (std::size_t i = 0; i < n; ++i) off[c].data[i] /= std::max(bo.data[i], 0.0001f);
  }

  const std::size_t rw = x1 - x0 + 1, rh = y1 - y0 + 1;
  std::vector<float> values(3 * rw * rh, 0.0f);
  // Everything starts unknown; only outside pixels that share an edge with the hole are pinned.
  // The rx and ry tests below stop a neighbour index from wrapping into another row or leaving the
  // rectangle.
  std::vector<std::uint8_t> unknown(rw * rh, 1);
  for (std::size_t ry = 0; ry < rh; ++ry) {
    for (std::size_t rx = 0; rx < rw; ++rx) {
      const std::size_t i = (y0 + ry) * w + (x0 + rx);
      if (hole[i]) continue;
      const bool by_hole = (rx > 0 && hole[i - 1]) || (rx + 1 < rw && hole[i + 1]) ||
                           (ry > 0 && hole[i - w]) || (ry + 1 < rh && hole[i + w]);
      if (!by_hole) continue;
      const std::size_t j = ry * rw + rx;
      unknown[j] = 0;
      for (std::size_t c = 0; c < 3; ++c) values[3 * j + c] = off[c].data[i];
    }
  }
  const std::vector<float> membrane =
      tovira_develop::inpaint::membrane::blend(rw, rh, 3, values, unknown);

  std::vector<float> out = dst;
  for (std::size_t ry = 0; ry < rh; ++ry) {
    for (std::size_t rx = 0; rx < rw; ++rx) {
      const std::size_t i = (y0 + ry) * w + (x0 + rx);
      if (!hole[i]) continue;
      const std::size_t j = ry * rw + rx;
      float v[3];
      bool finite = true;
      for (std::size_t c = 0; c < 3; ++c) {
        // A value absent from the membrane counts as no offset, leaving the source's own level.
        const float m = 3 * j + c < membrane.size() ? membrane[3 * j + c] : 0.0f;
        v[c] = std::max(std::exp(t[c].data[i] + m) - kLogFloor, 0.0f);
        finite = finite && std::isfinite(v[c]);
      }
      // One bad channel leaves the whole pixel at its destination value, so no colour is mixed
      // from two origins.
      if (!finite) continue;
      for (std::size_t c = 0; c < 3; ++c) out[3 * i + c] = v[c];
    }
  }
  return out;
}

}  // namespace

// The nearest ring comes first, which matters because ties in rank_sources keep this order. For r
// = 10, entry 4 is a quarter turn on the first ring, about (0, 24).
std::array<Offset, 48> ring_directions(float r) {
  std::array<Offset, 48> out{};
  const float rings[3] = {2.4f, 3.2f, 4.2f};
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t i = 0; i < 16; ++i) {
      const float a = static_cast<float>(i) * 0.0625f * 6.2831855f;
      out[16 * k + i] = {std::cos(a) * r * rings[k], std::sin(a) * r * rings[k]};
    }
  }
  return out;
}

std::optional<RingSamples> ring_stats(const Rgb32f& image, Offset c,
                                      const std::array<float, 3>& radii) {
  if (image.width == 0 || image.height == 0) return std::nullopt;
  const float w = static_cast<float>(image.width), h = static_cast<float>(image.height);
  RingSamples out{};
  for (std::size_t j = 0; j < 24; ++j) {
    const double a = static_cast<double>(j) * 15.0 * 3.14159265358979323846 / 180.0;
    const float dx = static_cast<float>(std::cos(a)), dy = static_cast<float>(std::sin(a));
    for (std::size_t k = 0; k < 3; ++k) {
      const float x = c[0] + dx * radii[k], y = c[1] + dy * radii[k];
      // Written as a negated test so that a NaN position also gives none.
      if (!(x >= 0.0f && x < w && y >= 0.0f && y < h)) return std::nullopt;
      out[3 * j + k] = image.sample_bilinear(x, y);
    }
  }
  return out;
}

std::vector<Offset> rank_sources(std::span<const Offset> offsets, std::span<const float> scores) {
  std::vector<std::size_t> keep;
  for (std::size_t i = 0; i < offsets.size() && i < scores.size(); ++i) {
    // Also drops NaN and positive infinity, as neither compares below the maximum.
    if (scores[i] < kFloatMax) keep.push_back(i);
  }
  std::stable_sort(keep.begin(), keep.end(), [&](std::size_t a, std::size_t b) {
    return std::strong_order(scores[a], scores[b]) < 0;
  });
  std::vector<Offset> out;
  for (std::size_t i : keep) out.push_back(offsets[i]);
  return out;
}

std::vector<Offset> search_sources(const Rgb32f& image, Offset centre, float r) {
  const auto cand = ring_directions(r);
  std::array<float, 48> scores{};
  for (std::size_t i = 0; i < cand.size(); ++i) scores[i] = score(image, centre, cand[i], r);
  return rank_sources(cand, scores);
}

void apply(Rgb32f& image, std::span<const sandrel_develop::Spot> spots,
           const sandrel_develop::Affine& to_working, double scale, bool pinned) {
  const std::size_t W = image.width, H = image.height;
  if (W == 0 || H == 0 || image.data.size() != 3 * W * H) return;
  for (const sandrel_develop::Spot& spot : spots) {
    const auto prepared = prepare_spot(spot, to_working, W, H, scale);
    if (!prepared) continue;
    const SpotK& k = *prepared;
    const std::size_t bw = k.bw, bh = k.bh, n = bw * bh;
    const bool with_map = pinned && k.heal && n <= kDistanceMapLimit;

    Offset off = k.off;
    if (!k.has_offset) {
      // Searches around the first stroke point, so a spot without an offset needs at least one
      // point. If no candidate fits, the source is 2.5 r to the right.
      const auto found = search_sources(image, k.points[0], k.r);
      off = found.empty() ? Offset{2.5f * k.r, 0.0f} : found.front();
    }
    // Whole pixels keep each source sample at the same place within its pixel as its destination;
    // 24.5 becomes 25. PlanOne rounds the same way, so the two must change together.
    if (pinned) off = {std::round(off[0]), std::round(off[1])};

    std::vector<float> dist(n), m(n), src(3 * n), dst(3 * n);
    for (std::size_t y = 0; y < bh; ++y) {
      for (std::size_t x = 0; x < bw; ++x) {
        const std::size_t i = y * bw + x;
        const float px = static_cast<float>(k.bx + x) + 0.5f;
        const float py = static_cast<float>(k.by + y) + 0.5f;
        dist[i] = stroke_distance(k, px, py);
        m[i] = alpha(k, dist[i]);
        const auto s = image.sample_bilinear(px + off[0], py + off[1]);
        // Not bounds-checked: the box from prepare_spot has to lie inside the image.
        const float* d = &image.data[3 * ((k.by + y) * W + k.bx + x)];
        for (std::size_t c = 0; c < 3; ++c) {
          src[3 * i + c] = s[c];
          dst[3 * i + c] = d[c];
        }
      }
    }

    // Fill is tested first and wins over heal. It discards the sampled source and works from the
    // destination pixels outside the feather.
    if (k.fill) {
      std::vector<std::uint8_t> hole(n);
      for (std::size_t i = 0; i < n; ++i) hole[i] = m[i] > 0.0f ? 1 : 0;
      // A fill that leaves no pixel of the frame around it has nothing to fill from.
      if (std::all_of(hole.begin(), hole.end(), [](std::uint8_t h) { return h == 1; })) continue;
      const tovira_develop::inpaint::patchmatch::PatchMatchParams params{3, 8, 2, 2, 96, 1};
      auto filled = tovira_develop::inpaint::patchmatch::inpaint_patchmatch(
          bw, bh, 3, dst, hole, params, [] { return false; });
      // When the patch search returns nothing, a smooth membrane over the same hole takes its
      // place.
      src = filled ? std::move(*filled)
                   : tovira_develop::inpaint::membrane::blend(bw, bh, 3, dst, hole);
    } else if (k.heal && with_map) {
      src = pinned_heal(k, dst, src, dist);
    } else if (k.heal) {
      Plane32f keep = box_plane(bw, bh);
      Rgb32f delta{sandrel_raster::FloatBuffer(3 * n, 0.0f), bw, bh};
      for (std::size_t i = 0; i < n; ++i) {
        // Only pixels the feather barely touches (under 0.02) tell how far the source is from the
        // destination. The blurred difference over the blurred mask carries that inward: a steady
        // 0.1 outside raises the source by 0.1. The 0.0001 floor keeps the division finite deep
        // inside wide strokes.
        keep.data[i] = m[i] < 0.02f ? 1.0f : 0.0f;
        for (std::size_t c = 0; c < 3; ++c) {
          delta.data[3 * i + c] = (dst[3 * i + c] - src[3 * i + c]) * keep.data[i];
        }
      }
      const float sigma = std::max(0.6f * k.r, 1.0f);
      const Rgb32f corr = sandrel_raster::blur::gaussian_rgb(delta, sigma);
      const Plane32f norm = sandrel_raster::blur::gaussian(keep, sigma);
      for (std::size_t i = 0; i < n; ++i) {
        const float q = std::max(norm.data[i], 0.0001f);
        for (std::size_t c = 0; c < 3; ++c) src[3 * i + c] += corr.data[3 * i + c] / q;
      }
    }

    for (std::size_t y = 0; y < bh; ++y) {
      for (std::size_t x = 0; x < bw; ++x) {
        const std::size_t i = y * bw + x;
        // Skips zero and NaN weights, so pixels beyond the brush keep their exact values.
        if (!(m[i] > 0.0f)) continue;
        float* d = &image.data[3 * ((k.by + y) * W + k.bx + x)];
        for (std::size_t c = 0; c < 3; ++c) {
          d[c] = std::max(d[c] + (src[3 * i + c] - d[c]) * m[i], 0.0f);
        }
      }
    }
  }
}

}  // namespace sandrel_pipeline::spots
