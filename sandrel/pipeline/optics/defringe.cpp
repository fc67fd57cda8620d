#include "sandrel/pipeline/optics/defringe.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/cube_root.h"
#include "base/memory.h"
#include "base/parallel.h"
#include "sandrel/color/color.h"
#include "sandrel/pipeline/optics/min_filter.h"

namespace sandrel_pipeline::optics {
namespace {

// A slider 0..100 as a hue angle from `base` over 120 degrees.
float band_angle(double v, float base) { return static_cast<float>(v / 100.0) * 120.0f + base; }

FringeBand band(double amount, double lo, double hi, float base) {
  const float a = band_angle(lo, base);
  const float b = band_angle(hi, base);
  FringeBand out;
  out.lo = std::min(a, b);
  out.hi = std::max(a, b);
  // An amount that is not a number removes nothing.
  out.strength = amount > 0.0 ? static_cast<float>(std::min(amount * 0.125, 1.0)) : 0.0f;
  return out;
}

// Columns a band of the vertical pass covers: one task's running blocks stay in the cache and
// its inner loops run along contiguous columns.
constexpr std::size_t kBand = 64;

// max_skip_nan or min_skip_nan as selects, which the inner loops vectorise.
template <bool Max>
float window_pick(float a, float b) {
  const float m = Max ? (a < b ? b : a) : (b < a ? b : a);
  const float t = b != b ? a : m;
  return a != a ? b : t;
}

// The window minimum (maximum) along rows, by min_filter, one row a task.
template <bool Max>
void filter_rows(const Plane32f& p, std::size_t radius, Plane32f& out) {
  base::parallel::for_each(p.height, [&](std::size_t y) {
    min_filter(p.data.data() + y * p.width, p.width, radius, Max, out.data.data() + y * p.width);
  });
}

// The same along columns, for bands of columns side by side: min_filter's blocks of 2r + 1 over
// the column padded by r neutral values at each end, one running value from each block's start
// and one from its end, so every output is the same pick of the same two values as min_filter
// gives on the transposed plane.
template <bool Max>
void filter_columns(const Plane32f& p, std::size_t radius, Plane32f& out) {
  const std::size_t w = p.width, h = p.height;
  const std::size_t r = std::min(radius, h);
  const std::size_t len = h + 2 * r, block = 2 * r + 1;
  const float pad = Max ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  const std::vector<float> pads(kBand, pad);
  base::parallel::for_each((w + kBand - 1) / kBand, [&](std::size_t band) {
    const std::size_t x0 = band * kBand, n = std::min(kBand, w - x0);
    const auto in = [&](std::size_t i) { return i < r || i >= r + h ? pads.data() : &p.data[(i - r) * w + x0]; };
    const auto forward = std::make_unique_for_overwrite<float[]>(len * n);
    const auto backward = std::make_unique_for_overwrite<float[]>(len * n);
    for (std::size_t i = 0; i < len; ++i) {
      const float* src = in(i);
      float* f = &forward[i * n];
      if (i % block == 0) {
        std::copy(src, src + n, f);
      } else {
        const float* prev = f - n;
        for (std::size_t c = 0; c < n; ++c) f[c] = window_pick<Max>(prev[c], src[c]);
      }
    }
    for (std::size_t i = len; i-- > 0;) {
      const float* src = in(i);
      float* b = &backward[i * n];
      if (i % block == block - 1 || i == len - 1) {
        std::copy(src, src + n, b);
      } else {
        const float* next = b + n;
        for (std::size_t c = 0; c < n; ++c) b[c] = window_pick<Max>(next[c], src[c]);
      }
    }
    for (std::size_t y = 0; y < h; ++y) {
      const float* b = &backward[y * n];
      const float* f = &forward[(y + 2 * r) * n];
      float* o = &out.data[y * w + x0];
      for (std::size_t c = 0; c < n; ++c) o[c] = window_pick<Max>(b[c], f[c]);
    }
  });
}

template <bool Max>
Plane32f window(const Plane32f& plane, std::size_t radius) {
  Plane32f rows{base::large_vector<float>(plane.data.size()), plane.width, plane.height};
  filter_rows<Max>(plane, radius, rows);
  Plane32f out{base::large_vector<float>(plane.data.size()), plane.width, plane.height};
  filter_columns<Max>(rows, radius, out);
  return out;
}

}  // namespace

std::optional<DefringeParams> defringe_params(const sandrel_develop::DevelopSettings& settings,
                                              double scale) {
  const auto& o = settings.optics;
  const auto& off = settings.disabled_sections;
  if (std::find(off.begin(), off.end(), std::string("optics")) != off.end()) return std::nullopt;
  if (!(o.defringe_purple_amount > 0.0) && !(o.defringe_green_amount > 0.0)) return std::nullopt;
  const double m = std::fmax(o.defringe_purple_amount, o.defringe_green_amount);
  const double r = std::round(scale * (std::min(m, 20.0) * 0.3 + 1.0));
  DefringeParams p;
  p.radius = std::isfinite(r) ? static_cast<std::size_t>(std::clamp(r, 1.0, 1e6)) : 1;
  p.purple = band(o.defringe_purple_amount, o.defringe_purple_hue_lo, o.defringe_purple_hue_hi,
                  240.0f);
  p.green = band(o.defringe_green_amount, o.defringe_green_hue_lo, o.defringe_green_hue_hi, 90.0f);
  return p;
}

Plane32f defringe_min_max(const Plane32f& plane, std::size_t radius, bool max) {
  if (plane.data.size() != plane.width * plane.height || plane.data.empty()) return plane;
  return max ? window<true>(plane, radius) : window<false>(plane, radius);
}

void defringe(Rgb32f& image, const sandrel_develop::DevelopSettings& settings, double scale) {
  const std::size_t w = image.width, h = image.height;
  if (w == 0 || h == 0 || image.data.size() != 3 * w * h) return;
  const auto params = defringe_params(settings, scale);
  if (!params) return;
  const sandrel_color::OklabMatrices& ok = sandrel_color::oklab_matrices();
  // Every sample of lab is written below.
  Rgb32f lab{sandrel_raster::FloatBuffer(image.data.size()), w, h};
  Plane32f lightness{base::large_vector<float>(w * h), w, h};
  base::parallel::for_each(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      float c[3];
      for (std::size_t k = 0; k < 3; ++k) c[k] = std::max(image.data[3 * i + k], 0.0f);
      float lms[3];
      for (std::size_t k = 0; k < 3; ++k) {
        const float* m = &ok.to_lms[3 * k];
        lms[k] = base::cube_root((m[0] * c[0] + m[1] * c[1]) + m[2] * c[2]);
      }
      for (std::size_t k = 0; k < 3; ++k) {
        const float* m = &ok.to_lab[3 * k];
        lab.data[3 * i + k] = (m[0] * lms[0] + m[1] * lms[1]) + m[2] * lms[2];
      }
      lightness.data[i] = lab.data[3 * i];
    }
  });
  const std::size_t radius = std::min(params->radius, std::max(w, h));
  Plane32f lo, hi;
  base::parallel::join([&] { lo = defringe_min_max(lightness, radius, false); },
                       [&] { hi = defringe_min_max(lightness, radius, true); });
  defringe_rows(image, lo, hi, lab, params->purple, params->green);
}

}  // namespace sandrel_pipeline::optics
