#include "sandrel/pipeline/finish/proof.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sandrel_pipeline::finish {
namespace {

constexpr Mat3f kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr Rgb kLuma{0.2627f, 0.6780f, 0.0593f};

TEST(GamutMap, InsideColoursAndNeutralClipsRaiseNoWarning) {
  ProofMatrices warn_display;
  warn_display.disp_warn = true;
  warn_display.to_proof = warn_display.proof_to_out = kIdentity;
  warn_display.proof_luma = kLuma;

  const OutputColour inside = output_colour({0.2f, 0.5f, 0.9f}, kIdentity, kLuma, 1.0f, &warn_display);
  EXPECT_EQ(inside.r, (Rgb{0.2f, 0.5f, 0.9f}));
  EXPECT_EQ(inside.warning, GamutWarning::None);

  const OutputColour white = output_colour({2, 2, 2}, kIdentity, kLuma, 1.0f, &warn_display);
  EXPECT_EQ(white.r, (Rgb{1, 1, 1}));
  EXPECT_EQ(white.warning, GamutWarning::None);

  // Negative luminance becomes black.
  EXPECT_EQ(output_colour({-1, -0.5f, 0.2f}, kIdentity, kLuma, 1.0f, nullptr).r, (Rgb{0, 0, 0}));
}

TEST(GamutMap, PullsJustFarEnoughTowardsTheLuminance) {
  const Rgb r{0.8f, -0.1f, 0.3f};
  const float g = gamut_map_to(r, kLuma, 1.0f);
  ASSERT_LT(g, 1.0f);
  const Rgb m = gamut_scale(r, kLuma, 1.0f, g);
  EXPECT_NEAR(m[1], 0.0f, 1e-6f);
  EXPECT_GT(m[0], m[2]);
  EXPECT_TRUE(out_of_gamut(r, g));
  // Above the peak on one channel only: that channel comes down to the peak.
  const Rgb hot{3.0f, 0.5f, 0.5f};
  const Rgb h = gamut_scale(hot, kLuma, 2.0f, gamut_map_to(hot, kLuma, 2.0f));
  EXPECT_NEAR(h[0], 2.0f, 1e-5f);
  EXPECT_EQ(gamut_map_to({std::nanf(""), 0.5f, 0.5f}, kLuma, 1.0f), 1.0f);
}

TEST(GamutMap, DestinationWarningWinsAndGridThresholdIsStrict) {
  ProofMatrices p;
  p.to_proof = kIdentity;
  // Out of the proof space, green loses red: saturated reds leave the output gamut.
  p.proof_to_out = {1, 0, 0, -1, 1, 0, 0, 0, 1};
  p.proof_luma = kLuma;
  p.dest_warn = p.disp_warn = true;
  EXPECT_EQ(output_colour({0.9f, -0.2f, 0.1f}, kIdentity, kLuma, 1.0f, &p).warning,
            GamutWarning::Destination);
  EXPECT_EQ(output_colour({0.9f, 0.5f, 0.1f}, kIdentity, kLuma, 1.0f, &p).warning,
            GamutWarning::Display);
  p.disp_warn = false;
  EXPECT_EQ(output_colour({0.9f, 0.5f, 0.1f}, kIdentity, kLuma, 1.0f, &p).warning,
            GamutWarning::None);

  // A grid at its first corner reads that entry exactly.
  for (float measure : {0.02f, 0.0201f}) {
    auto grid = std::make_shared<ProofGrid>();
    grid->n = 2;
    grid->entries.assign(8, {0.1f, 0.2f, 0.3f, measure});
    ProofMatrices g;
    g.grid = grid;
    g.dest_warn = true;
    const OutputColour out = output_colour({0, 0, 0}, kIdentity, kLuma, 1.0f, &g);
    EXPECT_EQ(out.warning, measure > 0.02f ? GamutWarning::Destination : GamutWarning::None);
    EXPECT_EQ(out.r, (Rgb{0.1f, 0.2f, 0.3f}));
  }
}

TEST(ProofGrid, TrilinearBlendOverTheEncodedColour) {
  ProofGrid grid;
  grid.n = 3;
  // Entry value: its red index, so the blend along red is the encoded red times n - 1.
  for (int r = 0; r < 3; ++r)
    for (int g = 0; g < 3; ++g)
      for (int b = 0; b < 3; ++b) grid.entries.push_back({float(r), float(g), float(b), 0});
  const float lin = srgb_to_linear(0.75f);
  const auto s = grid.sample({lin, 1.0f, -1.0f});
  EXPECT_NEAR(s[0], 1.5f, 1e-5f);
  EXPECT_NEAR(s[1], 2.0f, 1e-6f);
  EXPECT_EQ(s[2], 0.0f);
  // A short grid: missing corners add nothing instead of being read.
  grid.entries.resize(20);
  EXPECT_NO_FATAL_FAILURE(grid.sample({1, 1, 1}));
}

TEST(ProofMatrices, BuiltOnlyForSoftProofing) {
  ProofTarget t{99, OutputSpace::AdobeRgb, true, 2};
  EXPECT_FALSE(proof_matrices(t, OutputSpace::Srgb).has_value());

  t.soft_proof = 1;
  const auto m = proof_matrices(t, OutputSpace::AdobeRgb);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->dest_warn);
  EXPECT_TRUE(m->disp_warn);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m->proof_to_out[i], kIdentity[i], 1e-6f) << i;
  const auto xyz = sandrel_color::rgb_to_xyz(sandrel_color::RgbSpace::ADOBE_RGB);
  EXPECT_EQ(m->proof_luma[1], static_cast<float>(xyz.at(1, 1)));

  t.space = OutputSpace::Srgb;
  t.soft_proof = 0;
  const auto s = proof_matrices(t, OutputSpace::Rec2020);
  EXPECT_EQ(s->proof_luma, (Rgb{0.2126f, 0.7152f, 0.0722f}));
  EXPECT_FALSE(s->disp_warn);

  // Proofed out to a display whose matrix is Rec.2020 -> sRGB: sRGB proof comes out unchanged.
  DisplayTransform display{
      sandrel_color::rgb_to_rgb(sandrel_color::RgbSpace::REC2020, sandrel_color::RgbSpace::SRGB)
          .to_f32(),
      {0.2126f, 0.7152f, 0.0722f}};
  const auto d = display_proof_matrices(t, display);
  ASSERT_TRUE(d.has_value());
  // Key 99 was never registered.
  EXPECT_EQ(d->grid, nullptr);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(d->proof_to_out[i], kIdentity[i], 1e-5f) << i;
}

TEST(GamutWarning, Colours) {
  const Rgb e{0.4f, 0.5f, 0.6f};
  EXPECT_EQ(warning_colour(GamutWarning::None, e), e);
  EXPECT_EQ(warning_colour(GamutWarning::Destination, e), (Rgb{1, 0, 0}));
  EXPECT_EQ(warning_colour(GamutWarning::Display, e), (Rgb{0, 0.25f, 1}));
}

}  // namespace
}  // namespace sandrel_pipeline::finish
