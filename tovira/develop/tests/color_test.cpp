/*
 * Checks the colour conversions by properties that must hold instead of by stored outputs: round
 * trips, continuity around the hue circle, and white staying white. The calibration test ties
 * these together, sending white and the red primary through the calibration matrix and reading the
 * result back in Oklab.
 */
#include "tovira/develop/color.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tovira_develop::color {
namespace {

float chroma(const Lab& l) { return std::hypot(l.a, l.b); }

TEST(Oklab, WorkingWhiteAndRoundTrip) {
  const Lab white = to_oklab({1.0f, 1.0f, 1.0f});
  EXPECT_NEAR(white.l, 1.0f, 5e-4f);
  EXPECT_NEAR(white.a, 0.0f, 5e-4f);
  EXPECT_NEAR(white.b, 0.0f, 5e-4f);
  for (const Rgb& c : {Rgb{0.2f, 0.5f, 0.9f}, Rgb{1.5f, 0.01f, 0.3f}, Rgb{0.0f, 0.0f, 0.0f}}) {
    const Rgb back = from_oklab(to_oklab(c));
    // The tolerance grows with the component: 5e-5 for 1.5, while black still gets an absolute
    // 2e-5.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], c[i], 2e-5f * (1 + c[i]));
  }
}

TEST(HueToRgb, WheelOrder) {
  const float red = hue_to_rgb(0.0);
  EXPECT_EQ(hue_to_rgb(360.0), red);
  EXPECT_EQ(hue_to_rgb(-360.0), red);
  EXPECT_EQ(hue_to_rgb(720.0), red);
  const float orange = hue_to_rgb(30.0);
  const float yellow = hue_to_rgb(60.0);
  EXPECT_GT(orange, std::min(red, yellow));
  EXPECT_LT(orange, std::max(red, yellow));
  // Exactly 300 is sector 5 (magenta) and joins sector 4 continuously.
  EXPECT_NEAR(hue_to_rgb(300.0), hue_to_rgb(299.999), 1e-4f);
  EXPECT_NEAR(hue_to_rgb(-60.0), hue_to_rgb(300.0), 1e-6f);
  for (double h = 0.0; h < 360.0; h += 7.5) {
    const float a = hue_to_rgb(h);
    EXPECT_GE(a, -3.1415927f);
    EXPECT_LE(a, 3.1415927f);
  }
}

TEST(FixedMatrices, ProPhotoPair) {
  const auto [to, from] = fixed_matrix_f32();
  for (int r = 0; r < 3; ++r) {
    // A row sum of 1 means that (1, 1, 1) maps to itself, so neutral colours stay neutral.
    EXPECT_NEAR(to[r * 3] + to[r * 3 + 1] + to[r * 3 + 2], 1.0f, 1e-6f);
    for (int c = 0; c < 3; ++c) {
      float v = 0.0f;
      for (int k = 0; k < 3; ++k) v += from[r * 3 + k] * to[k * 3 + c];
      EXPECT_NEAR(v, r == c ? 1.0f : 0.0f, 1e-6f);
    }
  }
}

Rgb mul(const std::array<float, 9>& m, const Rgb& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

TEST(Calibration, Matrix) {
  Calibration c;
  c.shadows_tint = 40;
  EXPECT_FALSE(c.matrix().has_value());

  const Lab red = to_oklab({1, 0, 0});
  struct Case {
    double red_hue, red_sat, chroma_factor, hue_shift;
  };
  // Saturation -100 scales red's relative chroma by 0.4 and +100 by 1.6; hue 100 turns it by 0.5
  // radians. Hue -250 must give the same -0.5 as -100, which pins the clamp.
  for (const Case& k : {Case{0, -100, 0.4, 0}, Case{0, 100, 1.6, 0}, Case{100, 0, 1, 0.5},
                        Case{-100, 0, 1, -0.5}, Case{-250, 0, 1, -0.5}}) {
    Calibration cal;
    cal.red_hue = k.red_hue;
    cal.red_sat = k.red_sat;
    cal.green_sat = 10;  // the other primaries move too; white still maps to white
    const auto m = cal.matrix();
    ASSERT_TRUE(m.has_value());
    for (float v : mul(*m, {1, 1, 1})) EXPECT_NEAR(v, 1.0f, 1e-5f);
    // The red primary comes out as a multiple of its shifted self: a scale changes L and C by
    // the same cube root, so C / L and the hue tell the shift.
    const Lab out = to_oklab(mul(*m, {1, 0, 0}));
    EXPECT_NEAR(chroma(out) / out.l, k.chroma_factor * chroma(red) / red.l, 2e-4) << k.red_sat;
    // This difference is not wrapped, so it is valid just while both angles stay clear of the jump
    // at pi.
    const float dh = std::atan2(out.b, out.a) - std::atan2(red.b, red.a);
    EXPECT_NEAR(dh, k.hue_shift, 2e-4) << k.red_hue;
  }
}

}  // namespace
}  // namespace tovira_develop::color
