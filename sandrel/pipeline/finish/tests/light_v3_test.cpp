/*
 * Tests the light operators and the sRGB table they encode with, the grain computed a row at a
 * time, and the choice of base tone table. The operator tests push single pixels through
 * light_v3::apply, with tables or line segments simple enough to work the result out by hand. The
 * grain test looks only at whether a row comes back and how long it is. The base table test
 * compares whole tables with ones built directly by the expected function.
 */
#include "sandrel/pipeline/finish/light_v3.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sandrel/pipeline/finish/base_lut.h"
#include "sandrel/pipeline/finish/grain_row.h"

namespace sandrel_pipeline {
namespace {

// Stands in for both matrices of an operator set, so channels are not mixed and the expected
// values follow from the input channels alone.
constexpr std::array<float, 9> kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

// An operator that squares the encoded value: F(e) = e^2 tabulated at e = j / 1023.
tovira_develop::tone::LightOps squaring(std::uint8_t mode, float weight = 1.0f) {
  tovira_develop::tone::Operator op;
  // The last entry, j = 1023, comes to exactly 1, which the exact comparison for an input of 1
  // relies on.
  for (int j = 0; j < 1024; ++j) op.table.push_back(float(j) / 1023 * float(j) / 1023);
  op.mode = mode;
  op.weight = weight;
  op.table[0] = 0.01f;  // F(0), the offset for negative input
  return {{op}, kIdentity, kIdentity};
}

TEST(SrgbLutTest, EndsAndShape) {
  const auto& t = finish::srgb_lut();
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_FLOAT_EQ(t[4096], 1.0f);
  EXPECT_FLOAT_EQ(t[2048], float(1.055 * std::pow(0.5, 1 / 2.4) - 0.055));
  EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
  EXPECT_EQ(&t, &finish::srgb_lut());
}

TEST(LightOpsTest, ChannelRulesPerMode) {
  const auto& srgb = finish::srgb_lut();
  const auto ops = squaring(0);
  // Above 1 stays, exactly 1 is the last entry, below 0 gets F(0).
  const light_v3::Rgb out = light_v3::apply({1.5f, 1.0f, -0.2f}, &ops, nullptr, true, srgb);
  EXPECT_EQ(out[0], 1.5f);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_FLOAT_EQ(out[2], -0.19f);
  // Mid values: the square of the encoding, exact curve or table, nearly equal.
  const float e = float(1.055 * std::pow(0.2, 1 / 2.4) - 0.055);
  // 0.2 encodes to about 0.4845 and the operator returns its square, about 0.2348, with no
  // decoding after it. The fourth argument picks the exact curve, hence a tighter tolerance than
  // for the table on the next line.
  EXPECT_NEAR(light_v3::apply({0.2f, 0.2f, 0.2f}, &ops, nullptr, true, srgb)[0], e * e, 2e-6f);
  EXPECT_NEAR(light_v3::apply({0.2f, 0.2f, 0.2f}, &ops, nullptr, false, srgb)[0], e * e, 1e-5f);
  EXPECT_EQ(light_v3::apply({0.2f, 0.3f, 0.4f}, nullptr, nullptr, true, srgb),
            (light_v3::Rgb{0.2f, 0.3f, 0.4f}));

  // On luminance: a ProPhoto luminance of exactly 1 is still scaled (by F(1) = 1), above 1 not.
  const auto lum = squaring(1);
  const light_v3::Rgb grey{0.2f, 0.2f, 0.2f};
  const light_v3::Rgb l = light_v3::apply(grey, &lum, nullptr, true, srgb);
  EXPECT_NEAR(l[0] / l[2], 1.0f, 1e-6f);
  const light_v3::Rgb bright{2.0f, 2.0f, 2.0f};
  EXPECT_EQ(light_v3::apply(bright, &lum, nullptr, true, srgb), bright);
  // Mixed: the weighted blend of both.
  const auto mixed = squaring(2, 0.25f);
  // Unequal channels make the per-channel and the luminance results differ; the weight 0.25 is the
  // share of the per-channel one.
  const light_v3::Rgb pixel{0.1f, 0.5f, 0.3f};
  const light_v3::Rgb a = light_v3::apply(pixel, &ops, nullptr, true, srgb);
  const light_v3::Rgb b = light_v3::apply(pixel, &lum, nullptr, true, srgb);
  const light_v3::Rgb m = light_v3::apply(pixel, &mixed, nullptr, true, srgb);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(m[k], 0.25f * a[k] + 0.75f * b[k], 1e-6f);
}

TEST(LightOpsTest, FusedSegmentsTakePrecedence) {
  light_v3::FusedLightOps fused{{}, kIdentity, kIdentity};
  light_v3::FusedOperator op;
  // All segments hold offset 0.1 and slope 2, so it does not matter which one 0.25 falls into.
  // They act on the linear value: 0.25 * 2 + 0.1 = 0.6, where the squaring table would give about
  // 0.288.
  op.segments.assign(light_v3::kFusedSegments, {0.1f, 2.0f});
  op.at_one = 0.9f;
  op.at_zero = 0.05f;
  fused.operators.push_back(op);
  const auto ops = squaring(0);
  const light_v3::Rgb out =
      light_v3::apply({0.25f, 1.0f, -1.0f}, &ops, &fused, false, finish::srgb_lut());
  EXPECT_FLOAT_EQ(out[0], 0.25f * 2.0f + 0.1f);
  EXPECT_EQ(out[1], 0.9f);
  EXPECT_EQ(out[2], -0.95f);
  EXPECT_EQ(light_v3::apply({3.0f, 0.0f, 0.0f}, nullptr, &fused, false, finish::srgb_lut())[0],
            3.0f);
}

TEST(GrainRowTest, OnlyAxisAlignedRowsWithTheFootprint) {
  auto tables = std::make_shared<tovira_develop::crystal::GrainTables>();
  tables->sat[0].assign((1280 + 1) * (1280 + 1), 0.0f);
  tables->sat[1].assign((1134 + 1) * (1134 + 1), 0.0f);
  tovira_develop::crystal::CrystalGrain grain{tables, 1.0f, 0.0f};
  // A 400 x 300 output over the whole 4000 x 3000 source: one pixel is 12000 / 400 = 30 units.
  crystal::RowGrain setup;
  setup.bx = {1.0 / 400, 0};
  setup.by = {0, 1.0 / 300};
  setup.ex = 4000;
  setup.ey = 3000;
  // The setup keeps a pointer, so later changes to grain.w reach it and the copies made from it.
  setup.grain = &grain;
  grain.w = 30.0f;
  EXPECT_EQ(crystal::grain_row(setup, 7, 400).size(), 400u);
  grain.w = 31.0f;
  EXPECT_TRUE(crystal::grain_row(setup, 7, 400).empty());
  // Has to be back at 30 before the turned setup, which reads this same grain and expects a row.
  grain.w = 30.0f;
  // A quarter-turned output steps along y.
  crystal::RowGrain turned = setup;
  // 1/300 of the 3000 pixel side is 10 source pixels; at 12000 / 4000 = 3 units each, the step is
  // again 30 units.
  turned.bx = {0, 1.0 / 300};
  turned.by = {1.0 / 400, 0};
  EXPECT_EQ(crystal::grain_row(turned, 0, 10).size(), 10u);
  // Rotated: diagonal steps give no row.
  crystal::RowGrain diagonal = setup;
  diagonal.bx = {0.7 / 400, 0.7 / 400};
  EXPECT_TRUE(crystal::grain_row(diagonal, 0, 10).empty());
  crystal::RowGrain broken = setup;
  broken.o = {std::nan(""), 0};
  EXPECT_TRUE(crystal::grain_row(broken, 0, 10).empty());
  broken.grain = nullptr;
  EXPECT_TRUE(crystal::grain_row(broken, 0, 10).empty());
}

TEST(BaseLutTest, SourceAndProcessChooseTheTable) {
  namespace vt = tovira_develop::tone;
  sandrel_develop::DevelopSettings s;
  s.light.contrast = 30;
  s.light.whites = -10;
  s.light.blacks = 20;
  auto same = [](const vt::ToneLut& a, const vt::ToneLut& b) {
    return a.values == b.values && a.chroma == b.chroma;
  };
  const vt::ToneLut other = tone::base_lut(s, false, nullptr, 1.0f);
  EXPECT_TRUE(same(other, vt::base_curve_lut(30, -10, 20, 1.0f)));
  s.process = 2;
  EXPECT_TRUE(same(tone::base_lut(s, false, nullptr, 1.0f), other));
  EXPECT_TRUE(same(tone::base_lut(s, true, nullptr, 2.0f), vt::filmic_lut(30, -10, 20, 2.0f, false)));
  s.process = 5;
  EXPECT_TRUE(same(tone::base_lut(s, true, nullptr, 2.0f), vt::filmic_lut(30, -10, 20, 2.0f, true)));

  std::array<vt::CameraTone::Knot, 32> knots{};
  for (std::size_t i = 0; i < 32; ++i) {
    knots[i] = {0.02f * float(i + 1), 0.9f * float(i) / 32.0f};
  }
  const auto camera = vt::CameraTone::from_knots(knots);
  // Ends the test if the knots were refused, since camera is dereferenced from here on.
  ASSERT_TRUE(camera);
  s.process = 3;
  EXPECT_TRUE(same(tone::base_lut(s, true, &*camera, 1.0f),
                   vt::camera_tone_lut(*camera, 30, -10, 20, 1.0f)));
  s.process = 4;
  // Process 3 takes all three sliders; for 4, and for 14 below, contrast and blacks go in as 0 and
  // whites still counts.
  EXPECT_TRUE(same(tone::base_lut(s, true, &*camera, 1.0f),
                   vt::camera_tone_lut(*camera, 0, -10, 0, 1.0f)));
  s.process = 14;
  EXPECT_TRUE(same(tone::base_lut(s, true, &*camera, 1.0f),
                   vt::curve_lut_with_knots(*camera, 0, -10, 0, 1.0f)));
}

}  // namespace
}  // namespace sandrel_pipeline
