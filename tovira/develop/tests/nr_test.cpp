/*
 * Exercises luminance and colour noise reduction: first the numbers derived from the sliders and
 * the preview scale, then their effect on pixels. The settings go through params or luma_params,
 * and apply changes an interleaved RGB image in place, taking the colour half as a separate
 * argument. The image tests therefore keep a copy from before the call and compare against it.
 * Noise comes from a seeded generator, so a run can be repeated.
 */
#include "tovira/develop/nr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace tovira_develop::nr {
namespace {

// A horizontal ramp from 0.1 to just under 0.4 with independent noise on each channel, so both
// luminance and chromaticity vary from pixel to pixel. At w = 40 the last column has base 0.1 +
// 0.3 * 39 / 40 = 0.3925. The lowest base is five standard deviations above zero, which keeps the
// ratios taken later well defined.
Rgb32f noisy(std::size_t w, std::size_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 0.02f);
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (std::size_t i = 0; i < w * h; ++i) {
    const float base = 0.1f + 0.3f * static_cast<float>(i % w) / static_cast<float>(w);
    for (std::size_t c = 0; c < 3; ++c) img.data[3 * i + c] = base + n(rng);
  }
  return img;
}

TEST(NrParams, WorkedExamplesAtFullSize) {
  KernelSettings s;
  s.detail.nr_luminance = 100.0;
  s.detail.nr_color = 50.0;
  const NrParams p = params(s, 1.0f);
  EXPECT_EQ(p.luminance_on, 1u);
  EXPECT_FLOAT_EQ(p.luminance_radius, 3.5f);
  EXPECT_FLOAT_EQ(p.luminance_eps, 0.1645f);
  EXPECT_FLOAT_EQ(p.luminance_strength, 1.0f);
  EXPECT_EQ(p.colour_on, 1u);
  EXPECT_FLOAT_EQ(p.colour_sigma, 6.75f);
  EXPECT_FLOAT_EQ(p.colour_blend, 0.375f);
  // A scale that is not a number or infinite counts as 1; 0 switches both halves off.
  const NrParams nan_scale = params(s, std::numeric_limits<float>::quiet_NaN());
  EXPECT_FLOAT_EQ(nan_scale.luminance_radius, 3.5f);
  EXPECT_FLOAT_EQ(params(s, std::numeric_limits<float>::infinity()).colour_sigma, 6.75f);
  const NrParams zero = params(s, 0.0f);
  EXPECT_EQ(zero.luminance_on, 0u);
  EXPECT_EQ(zero.colour_on, 0u);
  // Small scales shrink the radius towards 1 and fade the strength.
  const NrParams small = params(s, 0.1f);
  // The radius is raised to its lower bound here: 3.5 * 0.1 would be 0.35. The strength has no
  // such floor at 1, so it may fall below it, but it must not reach 0 at this scale.
  EXPECT_FLOAT_EQ(small.luminance_radius, 1.0f);
  EXPECT_LT(small.luminance_strength, 1.0f);
  EXPECT_GT(small.luminance_strength, 0.0f);
  // Default settings have both halves off even at full scale, so the amounts alone can disable
  // them.
  EXPECT_EQ(params(KernelSettings{}, 1.0f).luminance_on, 0u);
  EXPECT_EQ(params(KernelSettings{}, 1.0f).colour_on, 0u);
}

TEST(LumaParams, TwoLevelsOfTheJointFilter) {
  KernelSettings s;
  EXPECT_FALSE(luma_params(s, 1.0f));  // colour noise reduction off
  s.detail.nr_luminance = 60.0;
  EXPECT_FALSE(luma_params(s, 1.0f));  // the luminance amount alone does not engage it
  s.detail.nr_color = 25.0;
  s.detail.nr_color_smoothness = 50.0;
  s.detail.nr_color_detail = 50.0;
  const auto p = luma_params(s, 1.0f);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->levels.size(), 2u);
  EXPECT_EQ(p->levels[0], (LumaLevel{3, 6.75f, 16.0f, 0.2f}));
  EXPECT_EQ(p->levels[1], (LumaLevel{10, 20.25f, 16.0f, 0.2f}));
  EXPECT_FLOAT_EQ(p->constant, 0.003f);
  // The scale is held to 0.05..1 (1 when not a number); the radii to 1..16.
  EXPECT_EQ(luma_params(s, std::numeric_limits<float>::quiet_NaN()), p);
  // Unlike params, where scale 0 turns both halves off, a scale of 0 is raised to 0.05 here and
  // the filter still runs.
  EXPECT_EQ(luma_params(s, 0.0f), luma_params(s, 0.05f));
  EXPECT_EQ(luma_params(s, 0.01f)->levels[0].radius, 1u);
  s.detail.nr_color = 100.0;
  s.detail.nr_color_smoothness = 100.0;
  const auto big = luma_params(s, 1.0f);
  // The asserted pairs fit a radius of about half the sigma: 20.25 gives 10 above, while 72 would
  // give 36 and is cut to 16. Only the radius is capped, so the sigma keeps its full 72.
  EXPECT_EQ(big->levels[0].radius, 12u);
  EXPECT_FLOAT_EQ(big->levels[1].sigma, 72.0f);
  EXPECT_EQ(big->levels[1].radius, 16u);
}

TEST(NrApply, BothHalvesOffLeaveTheImage) {
  Rgb32f img = noisy(20, 10, 1);
  const Rgb32f before = img;
  apply(img, params(KernelSettings{}, 1.0f), NrColour{});
  EXPECT_EQ(img, before);
}

TEST(NrApply, UniformImageUnchanged) {
  KernelSettings s;
  s.detail.nr_luminance = 60.0;
  s.detail.nr_color = 80.0;
  const NrParams p = params(s, 1.0f);
  Rgb32f img{sandrel_raster::FloatBuffer(3 * 24 * 16, 0.0f), 24, 16};
  for (std::size_t i = 0; i < 24 * 16; ++i) {
    img.data[3 * i] = 0.3f;
    img.data[3 * i + 1] = 0.2f;
    img.data[3 * i + 2] = 0.1f;
  }
  const Rgb32f before = img;
  // Filtering equal pixels must return them, but the trip through luminance and chromaticity
  // rounds, hence a tolerance in place of equality.
  apply(img, p, p.colour());
  for (std::size_t i = 0; i < img.data.size(); ++i) ASSERT_NEAR(img.data[i], before.data[i], 1e-5f);
}

TEST(NrApply, LuminanceStepRescalesAllChannelsAlike) {
  KernelSettings s;
  s.detail.nr_luminance = 100.0;
  Rgb32f img = noisy(40, 30, 2);
  const Rgb32f before = img;
  apply(img, params(s, 1.0f), NrColour{});
  double var_before = 0.0, var_after = 0.0;
  for (std::size_t i = 1; i < 40 * 30; ++i) {
    // The luminance step scales a pixel by one factor, so the ratio found on red must also hold
    // for green and blue; this is what keeps the hue.
    const float f = img.data[3 * i] / before.data[3 * i];
    ASSERT_NEAR(img.data[3 * i + 1] / before.data[3 * i + 1], f, 1e-4f);
    ASSERT_NEAR(img.data[3 * i + 2] / before.data[3 * i + 2], f, 1e-4f);
    auto lum = [](const Rgb32f& m, std::size_t k) {
      return 0.2627 * m.data[3 * k] + 0.678 * m.data[3 * k + 1] + 0.0593 * m.data[3 * k + 2];
    };
    // Neighbours are compared only within a row. Between rows the ramp drops from about 0.39 to
    // 0.1, and that jump would swamp the noise being measured.
    if (i % 40 == 0) continue;
    var_before += std::pow(lum(before, i) - lum(before, i - 1), 2.0);
    var_after += std::pow(lum(img, i) - lum(img, i - 1), 2.0);
  }
  EXPECT_LT(var_after, 0.5 * var_before);
}

TEST(NrApply, ColourStepKeepsLuminanceAndClampsNegatives) {
  KernelSettings s;
  s.detail.nr_color = 100.0;
  const NrParams p = params(s, 1.0f);
  Rgb32f img = noisy(30, 30, 3);
  // Pixel 100 gets a negative blue. Clearing it raises the luminance of that pixel, so the
  // luminance check below leaves it out while the check for negatives keeps it.
  img.data[3 * 100 + 2] = -0.05f;
  Rgb32f before = img;
  apply(img, p, p.colour());
  auto lum = [](const float* px) { return 0.2627f * px[0] + 0.678f * px[1] + 0.0593f * px[2]; };
  std::size_t changed = 0;
  for (std::size_t i = 0; i < 900; ++i) {
    for (std::size_t c = 0; c < 3; ++c) ASSERT_GE(img.data[3 * i + c], 0.0f);
    if (i != 100) {
      ASSERT_NEAR(lum(&img.data[3 * i]), lum(&before.data[3 * i]), 2e-3f);
    }
    if (img.data[3 * i] != before.data[3 * i]) ++changed;
  }
  EXPECT_GT(changed, 800u);
  // Blend 0: each pixel is its chromaticity times its luminance again, negatives cleared.
  NrColour none = p.colour();
  none.colour_blend = 0.0f;
  img = before;
  // The colour half follows the third argument, so it runs here although the first one holds
  // defaults.
  apply(img, NrParams{}, none);
  for (std::size_t i = 0; i < img.data.size(); ++i) {
    ASSERT_NEAR(img.data[i], std::max(before.data[i], 0.0f), 1e-5f) << i;
  }
}

}  // namespace
}  // namespace tovira_develop::nr
