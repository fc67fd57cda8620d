#include "engine/model.h"

#include <vector>

#include <gtest/gtest.h>

#include "engine/xmp.h"

namespace engine {
namespace {

std::vector<float> uniform(float r, float g, float b) {
  std::vector<float> in(model::kInputSize);
  std::fill_n(in.begin(), model::kInputPixels, r);
  std::fill_n(in.begin() + model::kInputPixels, model::kInputPixels, g);
  std::fill_n(in.begin() + 2 * model::kInputPixels, model::kInputPixels, b);
  return in;
}

TEST(ImageFeatures, UniformGrey) {
  const auto s = model::image_features(uniform(0.5f, 0.5f, 0.5f));
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(s[i], i == 11 || i == 12 ? s[i] : 0.0f) << i;
  EXPECT_FLOAT_EQ(s[11] + s[12], 1.0f);  // 24 x 0.5 lands on the edge of bin 12
  for (std::size_t i = 24; i < 35; ++i) EXPECT_FLOAT_EQ(s[i], s[35]) << i;
  EXPECT_NEAR(s[35], 0.5f, 1e-6);
  EXPECT_EQ(s[36], 0);
  EXPECT_EQ(s[41], 0);
  EXPECT_EQ(s[42], 0);
  EXPECT_NEAR(s[43], 0, 1e-7);
  const auto red = model::image_features(uniform(1, 0, 0));
  EXPECT_FLOAT_EQ(red[41], 1);
  EXPECT_FLOAT_EQ(red[38], 1);
}

TEST(AutoSettings, BiasesAndClamps) {
  const auto grey = xmp::auto_settings(uniform(0.5f, 0.5f, 0.5f));
  EXPECT_FLOAT_EQ(grey[0], 0.0891f);
  EXPECT_FLOAT_EQ(grey[1], 5.15422f);
  EXPECT_FLOAT_EQ(grey[2], -45.80576f);
  EXPECT_FLOAT_EQ(grey[3], 45.81573f);
  EXPECT_FLOAT_EQ(grey[4], 80.0f);  // clamped
  const auto black = xmp::auto_settings(uniform(0, 0, 0));
  EXPECT_FLOAT_EQ(black[0], 0.0891f - 0.01945f);  // the whole histogram in bin 0
  EXPECT_FLOAT_EQ(black[1], 5.15422f - 1.74688f);
}

}  // namespace
}  // namespace engine
