/*
 * Checks how slider values become the words of a mask's terms, and how the terms of several masks
 * add up under their plane values. Words 17 to 20 hold the tint: an on switch, the cosine and sine
 * of its angle, and a strength.
 */
#include "sandrel/pipeline/masks/terms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tovira/develop/color.h"

namespace sandrel_pipeline::masks {
namespace {

TEST(MaskTermsTest, WordsFromTheSliders) {
  sandrel_develop::LocalAdjustments a;
  a.exposure = 1;
  a.contrast = 100;
  a.hue = 100;
  a.temp = -50;
  a.defringe = 25;
  a.amount = 40;
  a.lens_blur = 80;
  a.color_hue = 200;
  const MaskTerms t = MaskTerms::from_adjust(a);
  EXPECT_EQ(t.words[0], 1.0f);
  EXPECT_EQ(t.words[1], -0.5f);
  EXPECT_EQ(t.words[3], 1.0f);
  EXPECT_FLOAT_EQ(t.words[12], 0.6f);
  EXPECT_EQ(t.words[16], 0.25f);
  // No tint without a positive tint amount, whatever the hue.
  for (std::size_t k = 17; k < 21; ++k) EXPECT_EQ(t.words[k], 0.0f);
  // Neither the amount nor the lens blur enters the terms.
  sandrel_develop::LocalAdjustments b = a;
  b.amount = 100;
  b.lens_blur = 0;
  EXPECT_EQ(MaskTerms::from_adjust(b), t);

  a.color_sat = 100;
  const MaskTerms tinted = MaskTerms::from_adjust(a);
  // Despite the name of the call, its result is used as an angle, in the radians that std::cos
  // expects.
  const float theta = tovira_develop::color::hue_to_rgb(200);
  EXPECT_EQ(tinted.words[17], 1.0f);
  EXPECT_EQ(tinted.words[18], std::cos(theta));
  EXPECT_EQ(tinted.words[19], std::sin(theta));
  EXPECT_EQ(tinted.words[20], 1.0f);
}

TEST(MaskTermsTest, SumsWeightByPlaneAndTheLastTintWins) {
  sandrel_develop::LocalAdjustments a;
  a.exposure = 1;
  a.contrast = 100;
  a.color_sat = 100;
  a.color_hue = 30;
  sandrel_develop::LocalAdjustments b;
  b.exposure = 2;
  b.color_sat = 50;
  b.color_hue = 220;
  const std::vector<MaskTerms> terms{MaskTerms::from_adjust(a), MaskTerms::from_adjust(b)};

  // b has weight 0, so its later tint does not replace a's.
  const MaskTerms one = sum_terms(terms, std::vector<float>{0.5f, 0.0f});
  EXPECT_EQ(one.words[0], 0.5f);
  EXPECT_EQ(one.words[3], 0.5f);
  EXPECT_EQ(one.words[18], terms[0].words[18]);
  EXPECT_EQ(one.words[20], 0.5f);

  const MaskTerms both = sum_terms(terms, std::vector<float>{0.5f, 0.25f});
  // Plain words add up, 0.5 * 1 + 0.25 * 2 = 1, but the tint is replaced: word 20 is b's 0.25 *
  // 0.5 = 0.125, with nothing left of a's 0.5.
  EXPECT_EQ(both.words[0], 0.5f + 0.5f);
  EXPECT_EQ(both.words[18], terms[1].words[18]);
  EXPECT_EQ(both.words[19], terms[1].words[19]);
  EXPECT_EQ(both.words[20], 0.25f * 0.5f);

  // Negative and NaN plane values add nothing and switch no tint on.
  const MaskTerms none = sum_terms(terms, std::vector<float>{-1.0f, std::nanf("")});
  EXPECT_EQ(none, MaskTerms{});
}

}  // namespace
}  // namespace sandrel_pipeline::masks
