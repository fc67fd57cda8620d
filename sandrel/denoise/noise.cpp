#include "sandrel/denoise/noise.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace sandrel_denoise::bm3d {

namespace {

struct PatchStat {
  float level;
  float variance;
};

// IEEE total order on f32: negative values by reversed magnitude, NaN at the ends.
std::int32_t total_order_key(float v) {
  std::int32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

}  // namespace

NoiseModel estimate_noise(std::span<const float> mosaic, std::uint64_t width,
                          std::uint64_t height, const NoiseEstimateConfig& config) {
  const NoiseModel none{};
  const std::size_t p = static_cast<std::size_t>(
      std::min<std::uint64_t>(config.patch < 7 ? 6 : config.patch, 64));
  const std::uint64_t hw = width / 2, hh = height / 2;
  if (hw < p + 2 || hh < p + 2) return none;
  if (width > mosaic.size() / height || width * height != mosaic.size()) return none;

  std::vector<float> plane(hw * hh);
  std::vector<PatchStat> stats;
  const double area = static_cast<double>(p * p);
  for (std::uint64_t t = 0; t < 4; ++t) {
    for (std::uint64_t y = 0; y < hh; ++y)
      for (std::uint64_t x = 0; x < hw; ++x)
        plane[y * hw + x] = mosaic[(2 * y + t / 2) * width + 2 * x + t % 2];
    for (std::uint64_t y0 = 1; y0 + p < hh; y0 += p) {
      for (std::uint64_t x0 = 1; x0 + p < hw; x0 += p) {
        double sum = 0.0, sum_e2 = 0.0;
        float largest = -3.4028235e38f;
        for (std::uint64_t y = y0; y < y0 + p; ++y) {
          const float* up = plane.data() + (y - 1) * hw;
          const float* mid = plane.data() + y * hw;
          const float* down = plane.data() + (y + 1) * hw;
          for (std::uint64_t x = x0; x < x0 + p; ++x) {
            const float c = mid[x];
            const float e = 4.0f * c - 2.0f * (mid[x - 1] + mid[x + 1] + up[x] + down[x]) +
                            (up[x - 1] + up[x + 1] + down[x - 1] + down[x + 1]);
            sum += c;
            sum_e2 += e * e;
            if (c > largest) largest = c;
          }
        }
        const float level = static_cast<float>(sum / area);
        const float variance = static_cast<float>(sum_e2 / area / 36.0);
        if (largest < 0.9f && std::isfinite(level) && std::isfinite(variance))
          stats.push_back({level, variance});
      }
    }
  }
  if (stats.empty()) return none;

  std::stable_sort(stats.begin(), stats.end(),
                   [](const PatchStat& a, const PatchStat& b) { return total_less(a.level, b.level); });
  const std::size_t n = stats.size();
  const std::size_t bands = n < 300 ? 1 : std::min<std::size_t>(n / 300, 10);
  const float q = std::isfinite(config.quantile) ? std::clamp(config.quantile, 0.0f, 0.5f) : 0.1f;
  const float s = std::isfinite(config.spread) && config.spread > 0.05f ? config.spread : 1.0f;

  double m = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  std::vector<float> scratch;
  for (std::size_t i = 0; i < bands; ++i) {
    const std::size_t lo = i * n / bands, hi = (i + 1) * n / bands;
    if (lo == hi) continue;
    double level_sum = 0.0;
    scratch.clear();
    for (std::size_t k = lo; k < hi; ++k) {
      level_sum += stats[k].level;
      scratch.push_back(stats[k].variance);
    }
    std::sort(scratch.begin(), scratch.end(), total_less);
    const std::size_t count = scratch.size();
    const std::size_t at = std::min(
        static_cast<std::size_t>(std::floor(static_cast<float>(count) * q)), count - 1);
    const double x = level_sum / static_cast<double>(count);
    const double y = static_cast<double>(scratch[at] / s);
    m += 1.0;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }

  double slope = 0.0, intercept = sy / m;
  bool intercept_rule = true;
  if (m > 1.0) {
    const double d = m * sxx - sx * sx;
    if (std::fabs(d) > 1e-12) {
      slope = (m * sxy - sx * sy) / d;
      if (slope < 0.0) {
        slope = 0.0;
        intercept_rule = false;
      } else {
        intercept = (sy - sx * slope) / m;
      }
    }
  }
  if (intercept_rule && intercept < 0.0) {
    intercept = 0.0;
    slope = sxx > 0.0 ? sxy / sxx : 0.0;
  }
  NoiseModel out;
  out.a = static_cast<float>(std::max(slope, 0.0));
  out.b = std::max(static_cast<float>(std::max(intercept, 0.0)), 1e-10f);
  return out;
}

}  // namespace sandrel_denoise::bm3d
