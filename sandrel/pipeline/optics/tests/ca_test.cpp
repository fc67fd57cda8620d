#include "sandrel/pipeline/optics/ca.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace sandrel_pipeline::optics {
namespace {

using sandrel_raster::Rgb32f;

// Concentric rings about the image centre, the red image larger by `red` and the blue one by
// `blue` (fractions), as a lens with lateral chromatic aberration draws them.
Rgb32f rings(std::size_t w, std::size_t h, double red, double blue, double phase = 0.0) {
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  auto ring = [phase](double r) {
    return static_cast<float>(0.5 + 0.3 * std::sin(2 * std::numbers::pi * r / 12.0 + phase));
  };
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const double r = std::hypot(double(x) - w / 2.0, double(y) - h / 2.0);
      float* px = &img.data[3 * (y * w + x)];
      px[0] = ring(r / (1 + red));
      px[1] = ring(r);
      px[2] = ring(r / (1 + blue));
    }
  }
  return img;
}

TEST(EstimateCaTest, MeasuresTheScaleOfRedAndBlue) {
  const auto [red, blue] = estimate_ca(rings(240, 180, 0.004, -0.003));
  EXPECT_NEAR(red, 0.004, 0.0005);
  EXPECT_NEAR(blue, -0.003, 0.0005);
  const auto [red0, blue0] = estimate_ca(rings(240, 180, 0.0, 0.0, 1.0));
  EXPECT_NEAR(red0, 0.0, 0.0003);
  EXPECT_NEAR(blue0, 0.0, 0.0003);
}

TEST(EstimateCaTest, SmallFlatAndEmptyImagesGiveNothing) {
  using Scales = std::pair<double, double>;
  EXPECT_EQ(estimate_ca(rings(31, 100, 0.01, 0.01)), Scales(0, 0));
  EXPECT_EQ(estimate_ca(rings(100, 31, 0.01, 0.01)), Scales(0, 0));
  EXPECT_EQ(estimate_ca(Rgb32f{sandrel_raster::FloatBuffer(3 * 64 * 64, 0.4f), 64, 64}), Scales(0, 0));
  EXPECT_EQ(estimate_ca(Rgb32f{}), Scales(0, 0));
  // A record whose data does not match its size is left alone.
  EXPECT_EQ(estimate_ca(Rgb32f{sandrel_raster::FloatBuffer(5, 0.0f), 64, 64}), Scales(0, 0));
}

TEST(EstimateCaTest, CacheKeepsSixteenImagesAndDropsTheOldest) {
  const Rgb32f first = rings(40, 40, 0.0, 0.0, 0.5);
  const std::uint64_t key = ca_key(first);
  const auto scales = estimate_ca(first);
  ASSERT_TRUE(ca_cached(key).has_value());
  EXPECT_EQ(*ca_cached(key), scales);
  for (int i = 1; i <= 15; ++i) estimate_ca(rings(40 + i, 40, 0.0, 0.0, 0.5));
  EXPECT_TRUE(ca_cached(key).has_value());
  estimate_ca(rings(40, 41, 0.0, 0.0, 0.5));
  EXPECT_FALSE(ca_cached(key).has_value());
  // Sizes enter the key even when the sampled pixels agree.
  EXPECT_NE(ca_key(Rgb32f{sandrel_raster::FloatBuffer(3 * 64, 1.0f), 8, 8}),
            ca_key(Rgb32f{sandrel_raster::FloatBuffer(3 * 64, 1.0f), 4, 16}));
}

std::vector<CaRecord> on_line(double slope, std::size_t n) {
  std::vector<CaRecord> out;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = 50.0 + 10.0 * double(i);
    out.push_back({r, slope * r, 1.0});
  }
  return out;
}

TEST(FitCaSlopeTest, NeedsTwelveRecordsAndIgnoresOutliers) {
  EXPECT_EQ(fit_ca_slope(on_line(0.002, 11)), 0.0);
  EXPECT_NEAR(fit_ca_slope(on_line(0.002, 12)), 0.002, 1e-12);
  std::vector<CaRecord> rec = on_line(0.002, 20);
  rec.push_back({100.0, 2.9, 50.0});
  rec.push_back({120.0, -2.9, 50.0});
  EXPECT_NEAR(fit_ca_slope(rec), 0.002, 1e-12);
  // Records that are not numbers are left out.
  std::vector<CaRecord> dirty = on_line(0.002, 20);
  dirty.push_back({std::nan(""), 1.0, 1.0});
  dirty.push_back({100.0, std::numeric_limits<double>::infinity(), 1.0});
  EXPECT_NEAR(fit_ca_slope(dirty), 0.002, 1e-12);
  EXPECT_EQ(fit_ca_slope(std::vector<CaRecord>(12, CaRecord{std::nan(""), 1.0, 1.0})), 0.0);
  // No usable radius: the slope is 0.
  std::vector<CaRecord> zero(12, CaRecord{0.0, 1.0, 1.0});
  EXPECT_EQ(fit_ca_slope(zero), 0.0);
}

TEST(FitCaSlopeTest, TooScatteredKeepsTheFirstFit) {
  // Half the records on each of two far-apart lines: at most 7 lie within the threshold of the
  // overall fit, so it stands.
  std::vector<CaRecord> rec;
  for (int i = 0; i < 6; ++i) rec.push_back({100.0, 2.0, 1.0});
  for (int i = 0; i < 6; ++i) rec.push_back({100.0, -2.0, 1.0});
  EXPECT_NEAR(fit_ca_slope(rec), 0.0, 1e-15);
}

}  // namespace
}  // namespace sandrel_pipeline::optics
