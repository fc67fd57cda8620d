#include "sandrel/pipeline/optics/defringe.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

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

Plane32f transpose(const Plane32f& p) {
  Plane32f t{std::vector<float>(p.data.size()), p.height, p.width};
  base::parallel::for_each(p.height, [&](std::size_t y) {
    for (std::size_t x = 0; x < p.width; ++x) t.data[x * p.height + y] = p.data[y * p.width + x];
  });
  return t;
}

Plane32f filter_rows(const Plane32f& p, std::size_t radius, bool max) {
  Plane32f out{std::vector<float>(p.data.size()), p.width, p.height};
  base::parallel::for_each(p.height, [&](std::size_t y) {
    min_filter(p.data.data() + y * p.width, p.width, radius, max, out.data.data() + y * p.width);
  });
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
  return transpose(filter_rows(transpose(filter_rows(plane, radius, max)), radius, max));
}

void defringe(Rgb32f& image, const sandrel_develop::DevelopSettings& settings, double scale) {
  const std::size_t w = image.width, h = image.height;
  if (w == 0 || h == 0 || image.data.size() != 3 * w * h) return;
  const auto params = defringe_params(settings, scale);
  if (!params) return;
  const sandrel_color::OklabMatrices& ok = sandrel_color::oklab_matrices();
  Rgb32f lab{sandrel_raster::FloatBuffer(image.data.size(), 0.0f), w, h};
  Plane32f lightness{std::vector<float>(w * h), w, h};
  base::parallel::for_each(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      float c[3];
      for (std::size_t k = 0; k < 3; ++k) c[k] = std::max(image.data[3 * i + k], 0.0f);
      float lms[3];
      for (std::size_t k = 0; k < 3; ++k) {
        const float* m = &ok.to_lms[3 * k];
        lms[k] = std::cbrt((m[0] * c[0] + m[1] * c[1]) + m[2] * c[2]);
      }
      for (std::size_t k = 0; k < 3; ++k) {
        const float* m = &ok.to_lab[3 * k];
        lab.data[3 * i + k] = (m[0] * lms[0] + m[1] * lms[1]) + m[2] * lms[2];
      }
      lightness.data[i] = lab.data[3 * i];
    }
  });
  const std::size_t radius = std::min(params->radius, std::max(w, h));
  const Plane32f lo = defringe_min_max(lightness, radius, false);
  const Plane32f hi = defringe_min_max(lightness, radius, true);
  defringe_rows(image, lo, hi, lab, params->purple, params->green);
}

}  // namespace sandrel_pipeline::optics
