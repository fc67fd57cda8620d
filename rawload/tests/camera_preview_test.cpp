#include "rawload/camera_preview.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sandrel/color/color.h"

namespace rawload::camera_preview {
namespace {

// A one-cell table: every colour gets the same hue shift, saturation and value scales.
HsvTable uniform_table(float hue_shift, float sat_scale, float val_scale) {
  HsvTable t;
  t.hue_divisions = 1;
  t.sat_divisions = 1;
  t.val_divisions = 1;
  t.entries = {{hue_shift, sat_scale, val_scale}};
  return t;
}

float luminance(const Pixel& p) { return sandrel_color::luminance_2020(p[0], p[1], p[2]); }

TEST(LookTransform, MatricesAreInversesAndKeepTheWhite) {
  const HsvTable table = uniform_table(0, 1, 1);
  const auto look = prophoto_to_rec2020(table);
  ASSERT_TRUE(look.has_value());
  EXPECT_EQ(look->table, &table);
  // Rec.2020 white adapted from D65 to D50 is ProPhoto white.
  const Pixel white = mul3(look->to_prophoto, 1, 1, 1);
  for (float v : white) EXPECT_NEAR(v, 1.0f, 1e-4f);
  for (int c = 0; c < 3; ++c) {
    Pixel unit{};
    unit[c] = 1.0f;
    const Pixel q = mul3(look->to_prophoto, unit[0], unit[1], unit[2]);
    const Pixel back = mul3(look->from_prophoto, q[0], q[1], q[2]);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k], unit[k], 1e-5f);
  }
}

TEST(ApplyLook, IdentityCellLeavesGreyAlone) {
  const HsvTable table = uniform_table(0, 1, 1);
  const auto look = *prophoto_to_rec2020(table);
  const Pixel out = apply_look(look, {0.3f, 0.3f, 0.3f});
  for (float v : out) EXPECT_NEAR(v, 0.3f, 1e-6f);
}

// The table's own result for p, back in Rec.2020.
Pixel table_result(const LookTransform& look, const Pixel& p) {
  const Pixel q = mul3(look.to_prophoto, p[0], p[1], p[2]);
  const auto h = sandrel_raw::hsv_apply(*look.table, q[0], q[1], q[2]);
  return mul3(look.from_prophoto, h[0], h[1], h[2]);
}

TEST(ApplyLook, KeepsLuminanceAndFadesOutWhereTheTableDarkens) {
  const Pixel p{0.40f, 0.25f, 0.10f};
  struct Case {
    float val_scale;
    float weight;  // of the luminance-matched table colour
  };
  // With no hue shift and a saturation change, the value scale sets the luminance ratio.
  for (const Case c : {Case{0.5f, 1.0f}, Case{0.9f, 1.0f}, Case{0.1f, 0.0f}}) {
    const HsvTable table = uniform_table(20, 0.7f, c.val_scale);
    const auto look = *prophoto_to_rec2020(table);
    const Pixel y = table_result(look, p);
    const Pixel out = apply_look(look, p);
    EXPECT_NEAR(luminance(out), luminance(p), 1e-6f) << c.val_scale;
    const float k = luminance(p) / luminance(y);
    for (int ch = 0; ch < 3; ++ch) {
      const float matched = y[ch] * k;
      EXPECT_NEAR(out[ch], p[ch] + c.weight * (matched - p[ch]), 1e-6f) << c.val_scale;
    }
  }
}

TEST(ApplyLook, RatioOfOneFifthBlendsHalfway) {
  // A grey input through a value scale of 0.2 is darkened to exactly a fifth of its luminance
  // (no hue or saturation change), so t = 0.5 and w = 0.5 there; the blend then lands halfway
  // between the input and the luminance-matched table colour, which is the input itself.
  // Tilting the hue shows the halfway point on a colour.
  const Pixel p{0.2f, 0.3f, 0.4f};
  const HsvTable table = uniform_table(40, 1.0f, 0.2f);
  const auto look = *prophoto_to_rec2020(table);
  const Pixel y = table_result(look, p);
  const float ratio = luminance(y) / luminance(p);
  const float t = std::clamp((ratio - 0.15f) / 0.099999994f, 0.0f, 1.0f);
  const float w = t * t * (3 - 2 * t);
  ASSERT_GT(w, 0.0f);
  ASSERT_LT(w, 1.0f);
  const Pixel out = apply_look(look, p);
  for (int ch = 0; ch < 3; ++ch) {
    const float matched = y[ch] * luminance(p) / luminance(y);
    EXPECT_NEAR(out[ch], p[ch] + w * (matched - p[ch]), 1e-6f);
  }
}

TEST(ApplyLook, InputReturnedWhereTheLookCannotApply) {
  const HsvTable darken = uniform_table(0, 1, 0.15f);
  const HsvTable nan_table = uniform_table(NAN, 1, 1);
  const HsvTable identity = uniform_table(0, 1, 1);
  struct Case {
    const HsvTable* table;
    Pixel p;
  };
  const Case cases[] = {
      {&darken, {0.3f, 0.2f, 0.1f}},      // ratio at most 0.15
      {&identity, {0, 0, 0}},             // black
      {&identity, {-0.2f, 0.05f, 0.0f}},  // negative luminance
      {&nan_table, {0.3f, 0.2f, 0.1f}},   // NaN table result
  };
  for (const Case& c : cases) {
    const auto look = *prophoto_to_rec2020(*c.table);
    const Pixel out = apply_look(look, c.p);
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(out[ch], c.p[ch]);
  }
}

}  // namespace
}  // namespace rawload::camera_preview
