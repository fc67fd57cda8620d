#include "sandrel/pipeline/lens_blur/level.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sandrel_pipeline::lens_blur {
namespace {

Rgb32f ramp(std::size_t w, std::size_t h) {
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = 0.1f + 0.01f * static_cast<float>(i % 37);
  return img;
}

TEST(LensBlurLevel, RadiusZeroKeepsEachPixel) {
  const Rgb32f img = ramp(6, 4);
  const Plane32f full{std::vector<float>(24, 1.0f), 6, 4};
  const LevelImage l = level(img, full, 4, 0.0, 0.0f, 0, 0);
  ASSERT_EQ(l.u, 1u);
  ASSERT_EQ(l.image.width, 6u);
  for (std::size_t i = 0; i < img.data.size(); ++i) EXPECT_NEAR(l.image.data[i], img.data[i], 1e-5f) << i;
}

TEST(LensBlurLevel, ReductionPhasesAndEmptyFootprints) {
  // Radius 64 at level 1: rho 16, factor ceil(16 / 8) = 2; origin x 5 gives phase 1.
  const Rgb32f img = ramp(16, 16);
  const Plane32f amount{std::vector<float>(256, 0.0f), 16, 16};
  const LevelImage l = level(img, amount, 1, 64.0, 0.0f, 5, 4);
  EXPECT_EQ(l.u, 2u);
  EXPECT_EQ(l.ox, 1u);
  EXPECT_EQ(l.oy, 0u);
  EXPECT_EQ(l.image.width, 9u);
  EXPECT_EQ(l.image.height, 8u);
  // A radius beyond the image caps the factor at the long side: one cell.
  const LevelImage big = level(img, amount, 4, 1e6, 0.0f, 0, 0);
  EXPECT_EQ(big.u, 16u);
  EXPECT_EQ(big.image.width, 1u);
  // A pixel with a NaN channel counts for nothing: its own cell is black at radius 0.
  Rgb32f odd = ramp(2, 1);
  odd.data[0] = NAN;
  const LevelImage n = level(odd, Plane32f{{1.0f, 1.0f}, 2, 1}, 1, 0.0, 0.0f, 0, 0);
  EXPECT_EQ(n.image.data[0], 0.0f);
  EXPECT_NEAR(n.image.data[3], odd.data[3], 1e-5f);
  // Planes of the wrong size give nothing.
  EXPECT_TRUE(level(img, Plane32f{{1.0f}, 1, 1}, 1, 4.0, 0.0f, 0, 0).image.data.empty());
  std::vector<LevelImage> levels;
  timed_level(levels, img, amount, 2, 8.0, 1.0f, 0, 0);
  EXPECT_EQ(levels.size(), 1u);
}

}  // namespace
}  // namespace sandrel_pipeline::lens_blur
