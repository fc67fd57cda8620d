#include "sandrel/denoise/noise.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/memory.h"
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

using Stats = base::uninit_vector<PatchStat>;

// Stable sort by level in the total order, on the pool: chunks sorted stably side by side, then
// merged pairwise. A merge takes from the right run only what is strictly less, so equal levels
// keep their collection order: the result is the one stable order, however the work is split.
void sort_by_level(Stats& stats) {
  constexpr std::size_t kChunks = 8;
  const std::size_t n = stats.size();
  const auto bound = [n](std::size_t j) { return j * n / kChunks; };
  const auto less = [](const PatchStat& a, const PatchStat& b) { return total_less(a.level, b.level); };
  base::parallel::for_each(kChunks, [&](std::size_t j) {
    std::stable_sort(stats.begin() + static_cast<std::ptrdiff_t>(bound(j)),
                     stats.begin() + static_cast<std::ptrdiff_t>(bound(j + 1)), less);
  });
  Stats other(n);
  PatchStat* from = stats.data();
  PatchStat* to = other.data();
  for (std::size_t run = 1; run < kChunks; run *= 2) {
    base::parallel::for_each(kChunks / (2 * run), [&](std::size_t i) {
      const std::size_t lo = bound(2 * i * run), mid = bound((2 * i + 1) * run);
      const std::size_t hi = bound((2 * i + 2) * run);
      std::merge(from + lo, from + mid, from + mid, from + hi, to + lo, less);
    });
    std::swap(from, to);
  }
  if (from != stats.data()) stats.swap(other);
}

// For x in [begin, end): the plane sample c at x of the middle row and the square of its
// Laplacian e (the eight neighbours of rows up, mid and down), plane(x) being row[2 x]. Eight
// positions a step in the AVX2 clone: the same arithmetic lane by lane.
[[gnu::target_clones("avx2", "default")]] void laplacian_row(const float* __restrict up,
                                                             const float* __restrict mid,
                                                             const float* __restrict down,
                                                             std::size_t begin, std::size_t end,
                                                             float* __restrict centres,
                                                             float* __restrict squares) {
  for (std::size_t x = begin; x < end; ++x) {
    const std::size_t l = 2 * (x - 1), c0 = 2 * x, r = 2 * (x + 1);
    const float c = mid[c0];
    const float e = 4.0f * c - 2.0f * (mid[l] + mid[r] + up[c0] + down[c0]) +
                    (up[l] + up[r] + down[l] + down[r]);
    centres[x] = c;
    squares[x] = e * e;
  }
}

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
  // A task takes one row of patches of all four planes, which read the same mosaic rows: the
  // planes of even columns and of odd ones share their cache lines, and those of the odd rows lie
  // beside them, so each mosaic row comes from memory once rather than once a plane.
  std::size_t patches = 0;
  for (std::uint64_t x0 = 1; x0 + p < hw; x0 += p) ++patches;
  base::parallel::for_each(patch_rows, [&](std::size_t patch_row) {
    // A plane row's samples and squared Laplacians over the patches' columns, formed a row at a
    // time; each patch then adds its own in its order (row by row, left to right).
    std::vector<float> centres(hw), squares(hw);
    std::vector<double> sums(patches), sums_e2(patches);
    std::vector<float> largest(patches);
    const std::size_t x_end = 1 + patches * p;
    for (std::uint64_t t = 0; t < 4; ++t) {
      const std::uint64_t y0 = 1 + patch_row * p;
      // plane(x, y) = origin[y * 2 * width + 2 * x]
      const float* origin = mosaic.data() + (t / 2) * stride + t % 2;
      std::vector<PatchStat>& out = items[t * patch_rows + patch_row];
      std::fill(sums.begin(), sums.end(), 0.0);
      std::fill(sums_e2.begin(), sums_e2.end(), 0.0);
      std::fill(largest.begin(), largest.end(), -3.4028235e38f);
      for (std::uint64_t y = y0; y < y0 + p; ++y) {
        laplacian_row(origin + (y - 1) * 2 * stride, origin + y * 2 * stride,
                      origin + (y + 1) * 2 * stride, 1, x_end, centres.data(), squares.data());
        for (std::size_t i = 0; i < patches; ++i) {
          double sum = sums[i], sum_e2 = sums_e2[i];
          float most = largest[i];
          for (std::size_t x = 1 + i * p; x < 1 + (i + 1) * p; ++x) {
            const float c = centres[x];
            sum += c;
            sum_e2 += squares[x];
            if (c > most) most = c;
          }
          sums[i] = sum;
          sums_e2[i] = sum_e2;
          largest[i] = most;
        }
      }
      for (std::size_t i = 0; i < patches; ++i) {
        const float level = static_cast<float>(sums[i] / area);
        const float variance = static_cast<float>(sums_e2[i] / area / 36.0);
        if (largest[i] < 0.9f && std::isfinite(level) && std::isfinite(variance))
          out.push_back({level, variance});
      }
    }
  });
  std::size_t kept = 0;
  for (const std::vector<PatchStat>& item : items) kept += item.size();
  // Joined on the pool at each item's offset.
  std::vector<std::size_t> offsets(items.size() + 1, 0);
  for (std::size_t i = 0; i < items.size(); ++i) offsets[i + 1] = offsets[i] + items[i].size();
  Stats stats(kept);
  base::parallel::for_each(items.size(), [&](std::size_t i) {
    std::copy(items[i].begin(), items[i].end(), stats.begin() + static_cast<std::ptrdiff_t>(offsets[i]));
  });
  items = {};
  if (stats.empty()) return none;

  sort_by_level(stats);
  const std::size_t n = stats.size();
  const std::size_t bands = n < 300 ? 1 : std::min<std::size_t>(n / 300, 10);
  const float q = std::isfinite(config.quantile) ? std::clamp(config.quantile, 0.0f, 0.5f) : 0.1f;
  const float s = std::isfinite(config.spread) && config.spread > 0.05f ? config.spread : 1.0f;

  // Each band's point on the pool; the fit adds them up in band order.
  struct BandPoint {
    bool used = false;
    double x = 0.0, y = 0.0;
  };
  std::vector<BandPoint> points(bands);
  base::parallel::for_each(bands, [&](std::size_t i) {
    const std::size_t lo = i * n / bands, hi = (i + 1) * n / bands;
    if (lo == hi) return;
    double level_sum = 0.0;
    std::vector<float> variances(hi - lo);
    for (std::size_t k = lo; k < hi; ++k) {
      level_sum += stats[k].level;
      variances[k - lo] = stats[k].variance;
    }
    const std::size_t count = variances.size();
    const std::size_t at = std::min(
        static_cast<std::size_t>(std::floor(static_cast<float>(count) * q)), count - 1);
    // Only the value at `at` of the sorted band is used. In the total order two values are
    // equivalent only when their bits agree, so selecting it gives the sorted band's value.
    std::nth_element(variances.begin(), variances.begin() + static_cast<std::ptrdiff_t>(at),
                     variances.end(), total_less);
    points[i] = {true, level_sum / static_cast<double>(count), static_cast<double>(variances[at] / s)};
  });
  double m = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  for (const BandPoint& point : points) {
    if (!point.used) continue;
    m += 1.0;
    sx += point.x;
    sy += point.y;
    sxx += point.x * point.x;
    sxy += point.x * point.y;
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
