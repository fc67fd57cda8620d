#include "rawload/camera_preview/dng_tone.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/env.h"
#include "sandrel/raw/header.h"
#include "sandrel/raw/tone_spline.h"

namespace rawload::camera_preview {

namespace {

float finite_part(float c) { return std::isfinite(c) ? std::max(c, 0.0f) : 0.0f; }

void dng_tone_line(std::string line) {
  if (!base::env::present("SANDREL_PROFILE")) return;
  line.push_back('\n');
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::vector<double> log_luminance_map(std::size_t w, std::size_t h, std::span<const float> pixels) {
  const std::size_t n = pixels.size() / 3;
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float* p = pixels.data() + 3 * i;
    const float y = 0.2627f * finite_part(p[0]) + 0.678f * finite_part(p[1]) + 0.0593f * finite_part(p[2]);
    v[i] = std::log(std::max(static_cast<double>(y), 1e-4));
  }
  std::vector<double> map(w * h, 0.0);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      double sum = 0.0;
      std::size_t count = 0;
      for (std::size_t yy = y >= 2 ? y - 2 : 0; yy <= std::min(y + 2, h - 1); ++yy) {
        for (std::size_t xx = x >= 2 ? x - 2 : 0; xx <= std::min(x + 2, w - 1); ++xx) {
          const std::size_t index = yy * w + xx;
          if (index >= n) continue;
          sum += v[index];
          ++count;
        }
      }
      map[y * w + x] = sum / static_cast<double>(std::max<std::size_t>(count, 1));
    }
  }
  return map;
}

double shifted_correlation(std::span<const double> a, std::span<const double> b, std::size_t w, std::size_t h,
                           int dx, int dy) {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  double n = 0;
  const auto iw = static_cast<std::ptrdiff_t>(w), ih = static_cast<std::ptrdiff_t>(h);
  for (std::ptrdiff_t y = 3; y < ih - 3; ++y) {
    for (std::ptrdiff_t x = 3; x < iw - 3; ++x) {
      const std::ptrdiff_t bx = x + dx, by = y + dy;
      if (bx < 0 || by < 0 || bx >= iw || by >= ih) continue;
      const auto ia = static_cast<std::size_t>(y * iw + x), ib = static_cast<std::size_t>(by * iw + bx);
      if (ia >= a.size() || ib >= b.size()) continue;
      const double va = a[ia], vb = b[ib];
      sa += va;
      sb += vb;
      saa += va * va;
      sbb += vb * vb;
      sab += va * vb;
      n += 1;
    }
  }
  if (n < 2) return 0.0;
  const double product = (saa - sa * sa / n) * (sbb - sb * sb / n);
  if (!(product > 1e-12)) return 0.0;
  return (sab - sa * sb / n) / std::sqrt(product);
}

bool same_structure(std::span<const double> a, std::span<const double> b, std::size_t w, std::size_t h) {
  const double r0 = shifted_correlation(a, b, w, h, 0, 0);
  double best = r0;
  int best_dx = 0, best_dy = 0;
  for (int dy = -3; dy <= 3; ++dy) {
    for (int dx = -3; dx <= 3; ++dx) {
      const double r = shifted_correlation(a, b, w, h, dx, dy);
      if (r > best + 1e-9) {
        best = r;
        best_dx = dx;
        best_dy = dy;
      }
    }
  }
  return r0 >= 0.85 && std::abs(best_dx) <= 1 && std::abs(best_dy) <= 1;
}

bool tone_curve_is_identity(const std::vector<std::pair<float, float>>& knots) {
  // A curve the spline cannot be built from is no identity.
  const auto spline = sandrel_raw::profile::ToneSpline::from_knots(knots);
  if (!spline) return false;
  for (int i = 0; i <= 32; ++i) {
    const float x = i == 32 ? 1.0f : static_cast<float>(i) / 32.0f;
    if (!(std::fabs(spline->eval(x) - x) < 0.005f)) return false;
  }
  return true;
}

bool dng_tone_wanted(const sandrel_raw::RawHeader& raw, bool no_camera_matrix) {
  if (raw.format != sandrel_raw::RawFormat::Dng || no_camera_matrix) return false;
  const auto& maps = raw.color.profile_maps;
  if (maps.tone_curve && !tone_curve_is_identity(*maps.tone_curve)) return false;
  return !maps.gain_table_map.has_value();
}

void dng_tone_refused(std::string_view reason) { dng_tone_line("DNGTONE refused " + std::string(reason)); }

void dng_tone_accepted() { dng_tone_line("DNGTONE accepted"); }

}  // namespace rawload::camera_preview
