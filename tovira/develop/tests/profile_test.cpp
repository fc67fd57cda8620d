/*
 * Checks how a profile id and amount turn into slider changes, and the two helpers that shape
 * curves and grading wheels. apply_profile_look returns a changed copy of the whole settings, or
 * nothing when no look applies, so tests compare either the complete result or chosen fields.
 */
#include "tovira/develop/profile.h"

#include <gtest/gtest.h>

namespace tovira_develop::profile {
namespace {

KernelSettings look(const char* id, double amount = 100) {
  KernelSettings s;
  s.profile.id = id;
  s.profile.amount = amount;
  return s;
}

// Ids must match exactly: another case or a trailing space finds no look. An amount of zero or
// below also gives no result, even for a known id.
TEST(ProfileLook, NoLook) {
  for (const char* id : {"", "sd.color", "SD.VIVID", "sd.vivid ", "lut:film", "sd.bw"}) {
    EXPECT_FALSE(apply_profile_look(look(id)).has_value()) << id;
  }
  EXPECT_FALSE(apply_profile_look(look("sd.vivid", 0)).has_value());
  EXPECT_FALSE(apply_profile_look(look("sd.vivid", -50)).has_value());
}

TEST(ProfileLook, VividOnlyTouchesItsSliders) {
  const auto out = apply_profile_look(look("sd.vivid"));
  ASSERT_TRUE(out.has_value());
  KernelSettings expected = look("sd.vivid");
  expected.light.contrast = 16;
  expected.color.saturation = 14;
  expected.color.vibrance = 14;
  expected.light.blacks = -6;
  EXPECT_EQ(*out, expected);

  KernelSettings high = look("sd.vivid", 300);  // acts as 200
  // The look adds to what the user has set and the sum is limited: 95 + 2 * 16 = 127 becomes 100.
  high.light.contrast = 95;
  const auto doubled = apply_profile_look(high);
  EXPECT_EQ(doubled->light.contrast, 100);
  EXPECT_EQ(doubled->color.saturation, 28);
  EXPECT_EQ(doubled->light.blacks, -12);
}

TEST(ProfileLook, BwSoftCurveAndTreatment) {
  const auto at100 = apply_profile_look(look("sd.bw.soft"));
  ASSERT_TRUE(at100.has_value());
  EXPECT_EQ(at100->treatment, Treatment::Bw);
  EXPECT_EQ(at100->light.contrast, -14);
  EXPECT_EQ(at100->bw_mix.orange, 12);
  ASSERT_EQ(at100->curve.master.size(), 2u);
  EXPECT_DOUBLE_EQ(at100->curve.master[0].y, 0.06);
  EXPECT_DOUBLE_EQ(at100->curve.master[1].y, 0.97);
  EXPECT_EQ(at100->curve.master[1].x, 1.0);
  EXPECT_TRUE(at100->curve.red.empty());

  // The distance from the full range scales with the amount: the black end goes from 0.06 to 0.12,
  // and the white end from 1 - 0.03 to 1 - 0.06 = 0.94.
  const auto at200 = apply_profile_look(look("sd.bw.soft", 200));
  EXPECT_DOUBLE_EQ(at200->curve.master[0].y, 0.12);
  EXPECT_DOUBLE_EQ(at200->curve.master[1].y, 0.94);
  EXPECT_EQ(at200->light.contrast, -28);
  EXPECT_EQ(at200->bw_mix.orange, 24);
}

TEST(ProfileLook, CurvesAndWheels) {
  const auto haze = apply_profile_look(look("sd.muted.pastel-haze", 200));
  EXPECT_DOUBLE_EQ(haze->curve.master[0].y, 0.2);
  EXPECT_DOUBLE_EQ(haze->curve.master[1].y, 1.0);

  const auto night = apply_profile_look(look("sd.cine.night-blue", 150));
  // Luminance and saturation follow the amount, but the hue is a direction and stays at 220
  // whatever the amount.
  EXPECT_DOUBLE_EQ(night->grading.shadows.lum, -6);
  EXPECT_DOUBLE_EQ(night->grading.shadows.hue, 220);
  EXPECT_DOUBLE_EQ(night->grading.shadows.sat, 42);
  EXPECT_DOUBLE_EQ(night->grading.midtones.sat, 15);

  const auto mono = apply_profile_look(look("sd.mono"));
  EXPECT_EQ(mono->treatment, Treatment::Bw);
  KernelSettings bw = look("sd.film.cool-fade");
  bw.treatment = Treatment::Bw;
  EXPECT_EQ(apply_profile_look(bw)->treatment, Treatment::Bw);  // no look sets colour back
}

TEST(CurveOutputRange, Limits) {
  std::vector<Point> pts{{0.0, -0.5}, {0.5, 0.5}, {1.0, 2.0}};
  // Doubling the limits gives 0.6 for the bottom and 1 - 2 * 0.3 = 0.4 for the top, which would
  // cross, so they stop at 0.45 and 0.55. The inputs -0.5 and 2.0 count as 0 and 1, and x is left
  // alone.
  curve_output_range(pts, 0.3, 0.7, 2.0);  // squeezed to 0.45 .. 0.55 at most
  EXPECT_DOUBLE_EQ(pts[0].y, 0.45);
  EXPECT_DOUBLE_EQ(pts[1].y, 0.5);
  EXPECT_DOUBLE_EQ(pts[2].y, 0.55);
  EXPECT_EQ(pts[1].x, 0.5);
  std::vector<Point> one{{0.3, 0.3}};
  // Fewer than two points do not make a curve, so the lone point is replaced by the two ends of a
  // straight line before the range is applied.
  curve_output_range(one, 0.1, 0.9, 1.0);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_DOUBLE_EQ(one[0].y, 0.1);
  EXPECT_DOUBLE_EQ(one[1].y, 0.9);
}

// Tints add as vectors with the hue as angle and the saturation as length. Equal hues therefore
// sum, 10 + 18 = 28, and the length is capped at 100.
TEST(AddToWheel, Cases) {
  auto add = [](Wheel w, double hue, double sat, double lum = 0) {
    add_to_wheel(w, hue, sat, lum, 1.0);
    return w;
  };
  Wheel w = add({0, 0, 0}, 28, 18);
  EXPECT_NEAR(w.hue, 28, 1e-9);
  EXPECT_NEAR(w.sat, 18, 1e-9);
  w = add({28, 10, 0}, 28, 18);
  EXPECT_NEAR(w.hue, 28, 1e-9);
  EXPECT_NEAR(w.sat, 28, 1e-9);
  w = add({28, 95, 0}, 28, 18);
  EXPECT_EQ(w.sat, 100);
  // Opposite tints cancel: the hue stays; nothing on an empty wheel: the tint's hue.
  w = add({90, 10, 5}, 270, 10);
  EXPECT_EQ(w.hue, 90);
  EXPECT_LT(w.sat, 1e-9);
  EXPECT_EQ(w.lum, 5);
  w = add({0, 0, 0}, 300, 0);
  EXPECT_EQ(w.hue, 300);
  // Across 0 degrees the hue stays within 0..360.
  w = add({350, 10, 0}, 20, 10);
  // Two equal lengths at 350 and 20 degrees meet halfway at 365, which wraps to 5. Averaging the
  // plain numbers would give 185.
  EXPECT_NEAR(w.hue, 5, 1e-9);
  w = add({340, 10, 0}, 0, 10);
  EXPECT_NEAR(w.hue, 350, 1e-9);
  w = add({0, 0, 90}, 0, 0, 30);
  EXPECT_EQ(w.lum, 100);
}

}  // namespace
}  // namespace tovira_develop::profile
