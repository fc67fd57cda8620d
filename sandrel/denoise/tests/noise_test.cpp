/*
 * Checks estimate_noise, which fits a noise variance of a * level + b to a mosaic, on inputs whose
 * answer is known. Checkerboards give an exact residual, seeded random noise gives a known line,
 * and unusable inputs must give no model. plain_estimate repeats the computation in simple steps
 * as the reference for a bit-for-bit comparison, so a change to the arithmetic or its order on one
 * side has to be matched on the other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "sandrel/denoise/noise.h"

namespace sandrel_denoise::bm3d {
namespace {

// A mosaic whose four parity planes are each a checkerboard of amplitude amp(x) around
// level(x), x the mosaic column: the residual kernel sees 16 amp in every sample.
template <class Level, class Amp>
std::vector<float> checkered(std::uint64_t w, std::uint64_t h, Level level, Amp amp) {
  std::vector<float> m(w * h);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      // Halving x and y first gives the position within a parity plane, so the sign alternates
      // between plane neighbours; x + y alone would leave each plane constant. For a + sample the
      // kernel gives 4 + 4 * 2 + 4 * 1 = 16 amplitudes, and a level linear in x cancels out.
      const float sign = ((x / 2 + y / 2) % 2 == 0) ? 1.0f : -1.0f;
      m[y * w + x] = level(x) + sign * amp(x);
    }
  return m;
}

TEST(EstimateNoise, NoEstimate) {
  const NoiseEstimateConfig cfg;
  // With patches of side 12, a plane needs 12 + 2 samples across; 27 / 2 = 13 is one short.
  std::vector<float> narrow(27 * 100, 0.2f);
  EXPECT_TRUE(estimate_noise(narrow, 27, 100, cfg).none());
  std::vector<float> bright(200 * 200, 0.3f);
  // 200 is a multiple of 5, so the bright samples form full columns, five apart in each plane. The
  // brightness limit is strict: a patch whose largest sample equals 0.9 is dropped.
  for (std::size_t i = 0; i < bright.size(); i += 5) bright[i] = 0.9f;  // every patch hits 0.9
  EXPECT_TRUE(estimate_noise(bright, 200, 200, cfg).none());
  std::vector<float> shortened(200 * 200 - 1, 0.3f);
  EXPECT_TRUE(estimate_noise(shortened, 200, 200, cfg).none());
}

TEST(EstimateNoise, OneBandIsItsQuantileOverTheSpread) {
  // 64 x 64: 16 patches, one band, every patch of variance 256 h^2 / 36.
  const float h = 0.01f;
  const auto m = checkered(64, 64, [](std::uint64_t) { return 0.3f; }, [&](std::uint64_t) { return h; });
  const NoiseModel n = estimate_noise(m, 64, 64, NoiseEstimateConfig{});
  EXPECT_EQ(n.a, 0.0f);
  // All variances are equal, so the quantile picks 256 * 0.0001 / 36 = 0.000711, and dividing by
  // the spread of 0.67 gives b = 0.00106.
  EXPECT_NEAR(n.b, 256.0f * h * h / 36.0f / 0.67f, 1e-8f);
}

TEST(EstimateNoise, SlopeRules) {
  const std::uint64_t w = 1024, h = 512;
  auto level = [&](std::uint64_t x) { return 0.05f + 0.8f * float(x) / float(w); };
  // Noise falling with the level: the slope is dropped and b is the bands' mean.
  auto falling = checkered(w, h, level, [&](std::uint64_t x) { return 0.02f - 0.015f * float(x) / float(w); });
  NoiseModel n = estimate_noise(falling, w, h, NoiseEstimateConfig{});
  EXPECT_EQ(n.a, 0.0f);
  EXPECT_GT(n.b, 1e-6f);
  // Variance proportional to (level - 0.2): the line would cross zero above level 0, so it is
  // refitted through the origin.
  auto crossing = checkered(w, h, level, [&](std::uint64_t x) {
    // Inverts variance = 256 amp^2 / 36, so that a patch measures 0.001 * (level - 0.2), or 0
    // below that level.
    return std::sqrt(36.0f * 0.001f * std::max(level(x) - 0.2f, 0.0f) / 256.0f);
  });
  n = estimate_noise(crossing, w, h, NoiseEstimateConfig{});
  EXPECT_GT(n.a, 0.0f);
  // The refit leaves an intercept of 0, which the estimate raises to its floor of 1e-10.
  EXPECT_EQ(n.b, 1e-10f);
}

TEST(EstimateNoise, RecoversSignalDependentNoise) {
  const std::uint64_t w = 1024, h = 1024;
  const float a = 0.002f, b = 0.0004f;
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> m(w * h);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      const float level = 0.05f + 0.75f * float(x) / float(w);
      // The true variance runs from 0.0005 at level 0.05 to 0.002 at level 0.8.
      m[y * w + x] = level + std::sqrt(a * level + b) * normal(rng);
    }
  const NoiseModel n = estimate_noise(m, w, h, NoiseEstimateConfig{});
  EXPECT_NEAR(n.a, a, 0.15f * a);
  EXPECT_NEAR(n.b, b, 0.15f * b);
}

// The estimate worked plainly on one thread: one plane buffer, the patches in collection order,
// a stable sort by level and a full sort of each band's variances.
NoiseModel plain_estimate(const std::vector<float>& m, std::uint64_t w, std::uint64_t h,
                          const NoiseEstimateConfig& cfg) {
  const std::uint64_t p = std::min<std::uint64_t>(cfg.patch < 7 ? 6 : cfg.patch, 64);
  const std::uint64_t hw = w / 2, hh = h / 2;
  // Patches start at 1 and end before the last sample, because the 3 x 3 kernel reads one
  // neighbour on every side.
  if (hw < p + 2 || hh < p + 2) return {};
  auto key = [](float v) {
    std::int32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // Flipping the magnitude bits of negatives makes integer order match float order, with -0 (key
    // -1) just below +0 (key 0). A plain < would treat the two zeros as equal and could order them
    // differently.
    return bits < 0 ? bits ^ 0x7fffffff : bits;
  };
  auto total_less = [&](float a, float b) { return key(a) < key(b); };
  std::vector<std::pair<float, float>> stats;
  std::vector<float> plane(hw * hh);
  for (std::uint64_t t = 0; t < 4; ++t) {
    for (std::uint64_t y = 0; y < hh; ++y)
      for (std::uint64_t x = 0; x < hw; ++x) plane[y * hw + x] = m[(2 * y + t / 2) * w + 2 * x + t % 2];
    auto at = [&](std::uint64_t x, std::uint64_t y) { return plane[y * hw + x]; };
    for (std::uint64_t y0 = 1; y0 + p < hh; y0 += p)
      for (std::uint64_t x0 = 1; x0 + p < hw; x0 += p) {
        double sum = 0.0, sum_e2 = 0.0;
        float largest = -3.4028235e38f;
        for (std::uint64_t y = y0; y < y0 + p; ++y)
          for (std::uint64_t x = x0; x < x0 + p; ++x) {
            const float c = at(x, y);
            // The squared weights sum to 16 + 4 * 4 + 4 * 1 = 36, so independent noise of variance
            // v gives a mean e^2 of 36 v; hence the division by 36 below.
            const float e = 4.0f * c - 2.0f * (at(x - 1, y) + at(x + 1, y) + at(x, y - 1) + at(x, y + 1)) +
                            (at(x - 1, y - 1) + at(x + 1, y - 1) + at(x - 1, y + 1) + at(x + 1, y + 1));
            sum += c;
            // The square is rounded to float before it is added to the double sum; squaring in
            // double would change the low bits.
            sum_e2 += e * e;
            if (c > largest) largest = c;
          }
        const float level = static_cast<float>(sum / double(p * p));
        const float variance = static_cast<float>(sum_e2 / double(p * p) / 36.0);
        if (largest < 0.9f && std::isfinite(level) && std::isfinite(variance)) stats.emplace_back(level, variance);
      }
  }
  if (stats.empty()) return {};
  std::stable_sort(stats.begin(), stats.end(), [&](auto& a, auto& b) { return total_less(a.first, b.first); });
  // Whole groups of 300 patches set the band count, up to ten: 599 patches give one band, 600 give
  // two, so no band is empty.
  const std::size_t n = stats.size(), bands = n < 300 ? 1 : std::min<std::size_t>(n / 300, 10);
  const float q = std::clamp(cfg.quantile, 0.0f, 0.5f), s = cfg.spread;
  double cnt = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < bands; ++i) {
    const std::size_t lo = i * n / bands, hi = (i + 1) * n / bands;
    double level_sum = 0;
    std::vector<float> v;
    for (std::size_t k = lo; k < hi; ++k) {
      level_sum += stats[k].first;
      v.push_back(stats[k].second);
    }
    std::sort(v.begin(), v.end(), total_less);
    const std::size_t idx = std::min<std::size_t>(std::size_t(std::floor(float(v.size()) * q)), v.size() - 1);
    // The division by the spread happens in float and is widened afterwards, which the exact
    // comparison depends on.
    const double x = level_sum / double(v.size()), y = double(v[idx] / s);
    cnt += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  double slope = 0, intercept = sy / cnt;
  bool rule = true;
  // A single band, or bands at nearly the same level, cannot determine a slope; it then stays 0
  // and the intercept is the mean of y.
  if (cnt > 1 && std::fabs(cnt * sxx - sx * sx) > 1e-12) {
    slope = (cnt * sxy - sx * sy) / (cnt * sxx - sx * sx);
    if (slope < 0) {
      slope = 0;
      rule = false;
    } else {
      intercept = (sy - sx * slope) / cnt;
    }
  }
  if (rule && intercept < 0) {
    intercept = 0;
    // Least squares for a line through the origin, since a negative intercept would mean negative
    // variance near level 0.
    slope = sxx > 0 ? sxy / sxx : 0;
  }
  return {static_cast<float>(std::max(slope, 0.0)),
          std::max(static_cast<float>(std::max(intercept, 0.0)), 1e-10f)};
}

// Many patches over ten bands, levels quantised so that many patches share a level (the sort must
// keep their collection order), some samples -0 or negative: the estimate agrees bit for bit with
// the plain one.
TEST(EstimateNoise, AgreesWithThePlainComputation) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  struct Case {
    std::uint64_t w, h, patch;
    float step, quantile;
  };
  // The second case has odd sides, whose last column and row belong to no plane. The third is not
  // quantised and has at most 26 * 19 * 4 = 1976 patches, so it fits six bands at most.
  for (const Case c : {Case{900, 700, 12, 1.0f / 8, 0.05f}, Case{1001, 613, 7, 1.0f / 64, 0.2f},
                       Case{640, 480, 12, 0.0f, 0.05f}}) {
    std::vector<float> m(c.w * c.h);
    for (std::uint64_t y = 0; y < c.h; ++y)
      for (std::uint64_t x = 0; x < c.w; ++x) {
        const float level = 0.02f + 0.8f * float(x) / float(c.w) * float(y) / float(c.h);
        float v = level + std::sqrt(0.004f * level + 0.0004f) * normal(rng);
        if (c.step > 0) v = std::round(v / c.step) * c.step;
        m[y * c.w + x] = (x * 7 + y) % 97 == 0 ? -0.0f : v;
      }
    const NoiseEstimateConfig cfg{c.patch, c.quantile, 0.67f};
    const NoiseModel got = estimate_noise(m, c.w, c.h, cfg), want = plain_estimate(m, c.w, c.h, cfg);
    // Comparing bits also tells -0 from +0, which EXPECT_EQ on floats would accept as equal.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got.a), std::bit_cast<std::uint32_t>(want.a)) << c.w;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got.b), std::bit_cast<std::uint32_t>(want.b)) << c.w;
  }
}

TEST(EstimateNoise, PatchSideClamps) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.1f, 0.5f);
  std::vector<float> m(300 * 300);
  for (float& v : m) v = u(rng);
  auto with = [&](std::uint64_t patch) {
    NoiseEstimateConfig cfg;
    cfg.patch = patch;
    const NoiseModel n = estimate_noise(m, 300, 300, cfg);
    return std::pair(n.a, n.b);
  };
  EXPECT_EQ(with(3), with(6));
  // A side of 100 would still fit the 150-sample planes, with one patch in each instead of four,
  // so equality here shows the clamp and not a refusal.
  EXPECT_EQ(with(100), with(64));
  EXPECT_NE(with(6), with(12));
}

}  // namespace
}  // namespace sandrel_denoise::bm3d
