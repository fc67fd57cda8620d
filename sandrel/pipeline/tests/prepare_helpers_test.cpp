/*
 * Checks four small helpers that feed the render: the quantile of a plane, the white balance pass,
 * the neutral tone curve and the lens blur weight. They share no state. Inputs are tiny so that
 * the expected numbers can be worked out by hand.
 */
#include "sandrel/pipeline/prepare_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace sandrel_pipeline {
namespace {

TEST(PlanQuantile, SubsamplesEverySeventhValue) {
  // An empty plane gives 1, and results are held at 0.05 or more, so an all-black plane does not
  // give 0.
  EXPECT_EQ(plan_quantile(std::vector<float>{}), 1.0f);
  EXPECT_EQ(plan_quantile(std::vector<float>{0.7f}), 0.7f);
  EXPECT_EQ(plan_quantile(std::vector<float>{0.01f}), 0.05f);
  EXPECT_EQ(plan_quantile(std::vector<float>(50, 0.0f)), 0.05f);
  // Of eight values only the first and the eighth are read: rank min(2 * 0.995, 1) = 1.
  std::vector<float> eight{0.2f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 0.4f};
  EXPECT_EQ(plan_quantile(eight), 0.4f);
  // The two values read are now 0.2 and 0.1; rank 1 after sorting is 0.2. The 9.0s never count.
  eight[7] = 0.1f;
  EXPECT_EQ(plan_quantile(eight), 0.2f);
}

TEST(WhiteBalancePass, AsShotWhiteOnlyClampsNegatives) {
  sandrel_develop::DevelopSettings s;  // 6500 K, tint 0: the preset photo's own white
  SourceMeta source;
  sandrel_raster::Rgb32f image;
  image.width = 2;
  image.height = 1;
  image.data = {0.25f, 0.5f, 1.5f, -0.1f, std::numeric_limits<float>::quiet_NaN(), 0.0f};
  apply_white_balance(image, source, s, 1.0f);
  // Negative values and NaN become 0, while 1.5 stays: there is no upper limit.
  EXPECT_EQ(image.data, (std::vector<float>{0.25f, 0.5f, 1.5f, 0.0f, 0.0f, 0.0f}));
  // Works in place on the result of the first call, so the gain of 2 doubles the cleaned values.
  apply_white_balance(image, source, s, 2.0f);
  EXPECT_EQ(image.data, (std::vector<float>{0.5f, 1.0f, 3.0f, 0.0f, 0.0f, 0.0f}));
}

TEST(WhiteBalancePass, WarmerTargetRaisesRedAgainstBlue) {
  sandrel_develop::DevelopSettings s;
  s.wb.mode = sandrel_develop::WbMode::Custom;
  s.wb.temp = 8000.0;
  SourceMeta source;
  sandrel_raster::Rgb32f image;
  image.width = 1;
  image.height = 1;
  // Starts from grey, so any gap between red and blue comes from the pass.
  image.data = {0.5f, 0.5f, 0.5f};
  apply_white_balance(image, source, s, 1.0f);
  EXPECT_GT(image.data[0], image.data[2]);
}

TEST(NeutralCameraTone, KnotsFollowTheDefaultFilmicCurve) {
  const auto tone = tone::neutral_camera_tone();
  ASSERT_TRUE(tone);
  const auto lut = tovira_develop::tone::filmic_lut(0.0, 0.0, 0.0, 1.0f, false);
  EXPECT_FLOAT_EQ(tone->knots[0][0], 0.18f * std::exp2(-8.0f));
  // The knots run from 8 stops below 0.18 to 2.6 above it, about 1.09.
  EXPECT_NEAR(tone->knots[31][0], 0.18f * std::exp2(2.6f), 1e-5f);
  for (const auto& [x, y] : tone->knots) EXPECT_EQ(y, lut.lookup(x));
  for (float c : tone->chroma) EXPECT_EQ(c, 1.0f);
}

TEST(LensBlurWeight, EasedPlaneValue) {
  lens_blur::BlurSampling zero;
  zero.plane.assign(4, 0.0f);
  zero.pw = zero.ph = 2;
  zero.row_length = 4;
  zero.d = 2;
  // With nothing in the plane the weight is 0.1, its lowest value, not 0.
  EXPECT_EQ(lens_blur::blur_weight(zero, 5), 0.1f);

  lens_blur::BlurSampling full = zero;
  full.plane.assign(4, 0.5f);
  full.q = 1.0f;  // v * d = 1 reaches q
  EXPECT_EQ(lens_blur::blur_weight(full, 3), 1.0f);

  // Half way: h = 0.5 gives 0.1 + 0.9 * 0.5.
  lens_blur::BlurSampling half = zero;
  // v * d = 0.25 * 2 = 0.5, half of q.
  half.plane.assign(4, 0.25f);
  half.q = 1.0f;
  EXPECT_FLOAT_EQ(lens_blur::blur_weight(half, 0), 0.55f);

  // A plane too short for its size reads the largest float past its end.
  lens_blur::BlurSampling short_plane = zero;
  short_plane.plane.assign(1, 0.0f);
  // Pixel 15 is row 3, column 3, which halves to cell 1, 1, past the single value; the huge
  // reading saturates at 1.
  EXPECT_EQ(lens_blur::blur_weight(short_plane, 15), 1.0f);
}

}  // namespace
}  // namespace sandrel_pipeline
