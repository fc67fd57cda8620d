#include "rawload/camera_preview/framing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "rawload/camera_preview/camera_look.h"
#include "rawload/camera_preview/diagnostics.h"
#include "rawload/camera_preview/look_proxy.h"

namespace rawload::camera_preview {
namespace {

float grid_luminance(const Rgb32f& img, std::size_t x, std::size_t y) {
  const float* p = img.data.data() + 3 * (y * img.width + x);
  return 0.2627f * p[0] + 0.678f * p[1] + 0.0593f * p[2];
}

std::size_t round_side(double v) {
  const double r = std::round(v);
  if (!(r >= 1.0)) return 1;
  if (r >= 1.8446744073709552e19) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(r);
}

std::size_t scaled_side(std::size_t side, double s) {
  return round_side(static_cast<double>(side) * s);
}

}  // namespace

std::array<float, 2> Cr3Framing::map(float px, float py, float w, float h) const {
  return {(offset[0] + 0.5f) * w + scale * (px - w / 2.0f),
          (offset[1] + 0.5f) * h + scale * (py - h / 2.0f)};
}

std::array<float, 2> edge_gradient(const Rgb32f& image, std::size_t x, std::size_t y) {
  return {grid_luminance(image, x + 1, y) - grid_luminance(image, x - 1, y),
          grid_luminance(image, x, y + 1) - grid_luminance(image, x, y - 1)};
}

std::optional<double> edge_agreement(std::span<const EdgeSample> samples, std::size_t pw,
                                     std::size_t ph, const Rgb32f& raw_gradients,
                                     const Cr3Framing& framing, bool holdout) {
  const float w = static_cast<float>(pw), h = static_cast<float>(ph);
  std::size_t considered = 0, usable = 0;
  double sum = 0.0, weights = 0.0;
  for (const EdgeSample& s : samples) {
    if (s.holdout != holdout) continue;
    ++considered;
    const auto q = framing.map(s.position[0], s.position[1], w, h);
    if (!(q[0] >= 1.5f && q[0] <= w - 1.5f && q[1] >= 1.5f && q[1] <= h - 1.5f)) continue;
    const auto gr = raw_gradients.sample_bilinear(q[0], q[1]);
    const float norm = std::sqrt(gr[0] * gr[0] + gr[1] * gr[1]);
    if (!(std::isfinite(norm) && norm > 0.01f)) continue;
    ++usable;
    const float c = (s.gradient[0] * gr[0] + s.gradient[1] * gr[1]) / (norm * s.magnitude);
    const float wt = std::min(s.magnitude, 0.25f);
    sum += static_cast<double>(c) * static_cast<double>(wt);
    weights += static_cast<double>(wt);
  }
  if (usable < 64 || usable * 5 < considered * 4 || !(weights > 0.0)) return std::nullopt;
  return sum / weights;
}

std::optional<Cr3Framing> find_framing(const Rgb32f& raw, const Rgb32f& jpeg) {
  if (raw.width == 0 || raw.height == 0 || jpeg.width == 0 || jpeg.height == 0) return std::nullopt;
  const auto [pw, ph] = fitted_size(raw.width, raw.height, 96.0);
  if (pw < 16 || ph < 16) return std::nullopt;
  const double js = std::min({static_cast<double>(pw) / static_cast<double>(jpeg.width),
                              static_cast<double>(ph) / static_cast<double>(jpeg.height), 1.0});
  if (scaled_side(jpeg.width, js) != pw || scaled_side(jpeg.height, js) != ph) return std::nullopt;
  const Rgb32f r = raw.resize(pw, ph, sandrel_raster::ResampleFilter::Box);
  const Rgb32f j = jpeg.resize(pw, ph, sandrel_raster::ResampleFilter::Box);

  Rgb32f gr;
  gr.width = pw;
  gr.height = ph;
  gr.data.assign(3 * pw * ph, 0.0f);
  std::vector<EdgeSample> samples;
  for (std::size_t y = 1; y + 1 < ph; ++y) {
    for (std::size_t x = 1; x + 1 < pw; ++x) {
      const auto g = edge_gradient(r, x, y);
      gr.data[3 * (y * pw + x)] = g[0];
      gr.data[3 * (y * pw + x) + 1] = g[1];
    }
  }
  for (std::size_t y = 1; y + 1 < ph; ++y) {
    for (std::size_t x = 1; x + 1 < pw; ++x) {
      const auto g = edge_gradient(j, x, y);
      const float m = std::sqrt(g[0] * g[0] + g[1] * g[1]);
      const float lum = grid_luminance(j, x, y);
      if (!(std::isfinite(m) && m > 0.03f && lum >= 0.02f && lum < 0.9f)) continue;
      samples.push_back({g,
                         {static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f},
                         m,
                         (11 * y + 17 * x) % 3 == 0});
    }
  }
  if (samples.size() < 192) return std::nullopt;

  const Cr3Framing identity{};
  const auto score = [&](const Cr3Framing& f, bool holdout) {
    return edge_agreement(samples, pw, ph, gr, f, holdout);
  };
  const auto s0 = score(identity, false);
  if (!s0) return std::nullopt;
  double best_score = *s0;
  Cr3Framing best = identity;
  const float fw = static_cast<float>(pw), fh = static_cast<float>(ph);
  const auto consider = [&](const Cr3Framing& f) {
    const auto s = score(f, false);
    if (s && *s > best_score) {
      best_score = *s;
      best = f;
    }
  };
  for (int i = -10; i <= 10; ++i) {
    for (int u = -4; u <= 4; ++u) {
      for (int v = -4; v <= 4; ++v) {
        consider({static_cast<float>(i) * 0.01f + 1.0f,
                  {static_cast<float>(u) * 0.5f / fw, static_cast<float>(v) * 0.5f / fh}});
      }
    }
  }
  const Cr3Framing centre = best;
  for (int i = -5; i <= 5; ++i) {
    const float scale = static_cast<float>(i) * 0.002f + centre.scale;
    if (scale < 0.9f || scale > 1.1f) continue;
    for (int u = -4; u <= 4; ++u) {
      const float ox = static_cast<float>(u) * 0.125f / fw + centre.offset[0];
      if (std::abs(ox) > 2.0f / fw) continue;
      for (int v = -4; v <= 4; ++v) {
        const float oy = static_cast<float>(v) * 0.125f / fh + centre.offset[1];
        if (std::abs(oy) > 2.0f / fh) continue;
        consider({scale, {ox, oy}});
      }
    }
  }
  const auto h0 = score(identity, true);
  const auto h = score(best, true);
  if (!h0 || !h) return std::nullopt;
  if (!(best_score >= 0.9 && *h >= *h0 + 0.04 && *h >= 0.9 && best_score >= *s0 + 0.04)) {
    return std::nullopt;
  }
  if (profiling()) {
    profile_line(base::format("[profile] camera JPEG framing {}, held-out edge agreement {:.4f} -> {:.4f}\n",
                              framing_debug_text(best.scale, best.offset[0], best.offset[1]), *h0, *h));
  }
  return best;
}

Rgb32f apply_framing(const Cr3Framing& framing, const Rgb32f& image) {
  Rgb32f out;
  out.width = image.width;
  out.height = image.height;
  out.data.assign(image.data.size(), std::numeric_limits<float>::quiet_NaN());
  if (image.data.empty()) return out;
  const float w = static_cast<float>(image.width), h = static_cast<float>(image.height);
  for (std::size_t y = 0; y < image.height; ++y) {
    for (std::size_t x = 0; x < image.width; ++x) {
      const auto q = framing.map(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f, w, h);
      if (!(q[0] >= 0.5f && q[0] <= w - 0.5f && q[1] >= 0.5f && q[1] <= h - 0.5f)) continue;
      const auto c = image.sample_bilinear(q[0], q[1]);
      float* o = out.data.data() + 3 * (y * image.width + x);
      o[0] = c[0];
      o[1] = c[1];
      o[2] = c[2];
    }
  }
  return out;
}

}  // namespace rawload::camera_preview
