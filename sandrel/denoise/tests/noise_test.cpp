#include <gtest/gtest.h>

#include <cmath>
#include <random>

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
      const float sign = ((x / 2 + y / 2) % 2 == 0) ? 1.0f : -1.0f;
      m[y * w + x] = level(x) + sign * amp(x);
    }
  return m;
}

TEST(EstimateNoise, NoEstimate) {
  const NoiseEstimateConfig cfg;
  std::vector<float> narrow(27 * 100, 0.2f);
  EXPECT_TRUE(estimate_noise(narrow, 27, 100, cfg).none());
  std::vector<float> bright(200 * 200, 0.3f);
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
    return std::sqrt(36.0f * 0.001f * std::max(level(x) - 0.2f, 0.0f) / 256.0f);
  });
  n = estimate_noise(crossing, w, h, NoiseEstimateConfig{});
  EXPECT_GT(n.a, 0.0f);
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
      m[y * w + x] = level + std::sqrt(a * level + b) * normal(rng);
    }
  const NoiseModel n = estimate_noise(m, w, h, NoiseEstimateConfig{});
  EXPECT_NEAR(n.a, a, 0.15f * a);
  EXPECT_NEAR(n.b, b, 0.15f * b);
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
  EXPECT_EQ(with(100), with(64));
  EXPECT_NE(with(6), with(12));
}

}  // namespace
}  // namespace sandrel_denoise::bm3d
