#include "sandrel/denoise/noise.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/parallel.h"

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

  // Work items: one row of patches of one parity plane, planes in turn. Each reads the plane
  // straight from the mosaic (every second sample of every second row) and keeps its patches
  // in order; the items' lists are joined in item order, so the collection order is plane by
  // plane, row of patches by row, left to right, whatever the scheduling.
  std::size_t patch_rows = 0;
  for (std::uint64_t y0 = 1; y0 + p < hh; y0 += p) ++patch_rows;
  std::vector<std::vector<PatchStat>> items(4 * patch_rows);
  const double area = static_cast<double>(p * p);
  const std::size_t stride = static_cast<std::size_t>(width);
  base::parallel::for_each(items.size(), [&](std::size_t item) {
    const std::uint64_t t = item / patch_rows;
    const std::uint64_t y0 = 1 + (item % patch_rows) * p;
    // plane(x, y) = origin[y * 2 * width + 2 * x]
    const float* origin = mosaic.data() + (t / 2) * stride + t % 2;
    std::vector<PatchStat>& out = items[item];
    for (std::uint64_t x0 = 1; x0 + p < hw; x0 += p) {
      double sum = 0.0, sum_e2 = 0.0;
      float largest = -3.4028235e38f;
      for (std::uint64_t y = y0; y < y0 + p; ++y) {
        const float* up = origin + (y - 1) * 2 * stride;
        const float* mid = origin + y * 2 * stride;
        const float* down = origin + (y + 1) * 2 * stride;
        for (std::uint64_t x = x0; x < x0 + p; ++x) {
          const std::size_t l = 2 * (x - 1), c0 = 2 * x, r = 2 * (x + 1);
          const float c = mid[c0];
          const float e = 4.0f * c - 2.0f * (mid[l] + mid[r] + up[c0] + down[c0]) +
                          (up[l] + up[r] + down[l] + down[r]);
          sum += c;
          sum_e2 += e * e;
          if (c > largest) largest = c;
        }
      }
      const float level = static_cast<float>(sum / area);
      const float variance = static_cast<float>(sum_e2 / area / 36.0);
      if (largest < 0.9f && std::isfinite(level) && std::isfinite(variance))
        out.push_back({level, variance});
    }
  });
  std::size_t kept = 0;
  for (const std::vector<PatchStat>& item : items) kept += item.size();
  std::vector<PatchStat> stats;
  stats.reserve(kept);
  for (const std::vector<PatchStat>& item : items) stats.insert(stats.end(), item.begin(), item.end());
  items = {};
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
