// The parametric develop's parameter block: its layout against the shader's, the point-curve
// and tone tables, and the scaling and clamping of the recipe's settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "engine/auto_expo.h"
#include "engine/gpu/params.h"
#include "engine/recipe.h"

namespace {

using engine::CurvePoint;
using engine::Recipe;
using engine::gpu::Params;
using engine::gpu::Vec4;

// Checks how a recipe's settings become the numbers in the shader's parameter block, entirely on
// the CPU. Curve points go through curve_table into 256 samples over 0..1, tone_table combines the
// curves with the parametric sliders into a four-lane table, and build_params packs that table
// with the scaled sliders into Params. The expected values are literals, hand-worked formulas, or
// a second run whose input should act the same. The last test covers the step before packing,
// where preset_recipe fills a preset's missing sliders from the photo. The tests share no state,
// so they can run in any order.
std::array<float, 256> identity_table() {
  std::array<float, 256> t{};
  for (std::size_t i = 0; i < 256; ++i) t[i] = static_cast<float>(i) / 255.0f;
  return t;
}

// The offsets are literal because the shader reads this block by byte position, so a member that
// is moved, added or resized has to change on both sides together. The total closes the check:
// tone_lut starts at 448 and holds 256 entries of 16 bytes, and 448 + 4096 = 4544.
TEST(GpuParams, LayoutMatchesTheShadersUniformBlock) {
  EXPECT_EQ(offsetof(Params, dims), 0u);
  EXPECT_EQ(offsetof(Params, tone), 16u);
  EXPECT_EQ(offsetof(Params, tone2), 32u);
  EXPECT_EQ(offsetof(Params, misc), 48u);
  EXPECT_EQ(offsetof(Params, vig), 64u);
  EXPECT_EQ(offsetof(Params, hue), 80u);
  EXPECT_EQ(offsetof(Params, sat), 112u);
  EXPECT_EQ(offsetof(Params, lum), 144u);
  EXPECT_EQ(offsetof(Params, gray), 176u);
  EXPECT_EQ(offsetof(Params, k), 208u);
  EXPECT_EQ(offsetof(Params, cg_sh), 272u);
  EXPECT_EQ(offsetof(Params, cg_glob), 320u);
  EXPECT_EQ(offsetof(Params, cal_r), 336u);
  EXPECT_EQ(offsetof(Params, cal_b), 368u);
  EXPECT_EQ(offsetof(Params, mask_subj), 384u);
  EXPECT_EQ(offsetof(Params, mask_bg), 400u);
  EXPECT_EQ(offsetof(Params, sharp), 416u);
  EXPECT_EQ(offsetof(Params, mask_bg_tone), 432u);
  EXPECT_EQ(offsetof(Params, tone_lut), 448u);
  EXPECT_EQ(engine::gpu::bytes(Params{}).size(), 4544u);
}

struct CurveCase {
  std::string name;
  // Both coordinates are on the 0..255 scale, while the expected entries are on 0..1: an output of
  // 51 is expected as 51 / 255 = 0.2.
  std::vector<CurvePoint> points;
  // Expected entries (index, value); an empty list means the identity table.
  std::vector<std::pair<std::size_t, float>> entries;
  // Set when two points share an input and only the first is kept. The table is then level at that
  // point's output, unlike a list given with a single point, which yields the identity.
  bool constant = false;
};

TEST(CurveTable, EdgeCases) {
  const std::vector<CurveCase> cases = {
      {"no points", {}, {}},
      {"one point", {{100, 30}}, {}},
      {"identity within 0.001", {{0.0005f, 0.0f}, {255.0f, 254.9995f}}, {}},
      {"repeated input left with one point", {{100, 51}, {100.0005f, 200}}, {{0, 0.2f}}, true},
      {"one knot above the range", {{10, 300}, {10, 0}}, {{0, 1.0f}}, true},
      // Two points give the straight line between them, flat outside.
      {"straight segment",
       {{51, 0}, {204, 255}},
       {{0, 0.0f}, {51, 0.0f}, {102, 1.0f / 3.0f}, {204, 1.0f}, {255, 1.0f}}},
      {"repeated inner point skipped",
       {{0, 0}, {127.5f, 255}, {127.5f, 0}, {255, 255}},
       {{0, 0.0f}, {255, 1.0f}}},
  };
  // An empty entry list compares the whole table with the identity and skips the rest. Otherwise
  // just the listed entries are checked, so the repeated inner point case pins its two ends and
  // nothing between. For the straight segment, entry 102 is (102 - 51) / (204 - 51) = 1/3.
  for (const CurveCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<float, 256> t = engine::xmp::curve_table(c.points);
    if (c.entries.empty()) {
      const std::array<float, 256> id = identity_table();
      for (std::size_t i = 0; i < 256; ++i) EXPECT_FLOAT_EQ(t[i], id[i]) << i;
      continue;
    }
    for (const auto& [i, v] : c.entries) EXPECT_NEAR(t[i], v, 1e-5f) << i;
    if (c.constant) {
      // Exact equality is meant here: a level table repeats one value, with no interpolation
      // rounding to allow for.
      for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(t[i], t[0]) << i;
    }
  }
}

TEST(CurveTable, FallingAndRisingCurveTurnsFlatAndStaysInRange) {
  // Down to 0 at 128, back up to 255: the turning point gets a zero tangent, so the curve does
  // not undershoot there; the steep ends are tamed and nothing leaves 0..1.
  const std::vector<CurvePoint> pts = {{0, 255}, {128, 0}, {255, 255}};
  const std::array<float, 256> t = engine::xmp::curve_table(pts);
  EXPECT_FLOAT_EQ(t[0], 1.0f);
  EXPECT_FLOAT_EQ(t[128], 0.0f);
  EXPECT_FLOAT_EQ(t[255], 1.0f);
  for (std::size_t i = 0; i < 256; ++i) {
    EXPECT_GE(t[i], 0.0f);
    EXPECT_LE(t[i], 1.0f);
  }
  // Monotone on each side of the turn, and flat next to it.
  for (std::size_t i = 1; i <= 128; ++i) EXPECT_LE(t[i], t[i - 1]) << i;
  // Starts at 129 so that the turning point is the left neighbour of the first comparison; the
  // falling loop ends at 128 for the same reason.
  for (std::size_t i = 129; i < 256; ++i) EXPECT_GE(t[i], t[i - 1]) << i;
  EXPECT_LT(t[127], 0.001f);
  EXPECT_LT(t[129], 0.001f);

  // An S curve through its knots exactly and monotone between them.
  const std::vector<CurvePoint> s = {{0, 0}, {64, 40}, {192, 215}, {255, 255}};
  const std::array<float, 256> ts = engine::xmp::curve_table(s);
  EXPECT_NEAR(ts[64], 40.0f / 255.0f, 1e-6f);
  EXPECT_NEAR(ts[192], 215.0f / 255.0f, 1e-6f);
  for (std::size_t i = 1; i < 256; ++i) EXPECT_GE(ts[i], ts[i - 1]) << i;
}

// Compares exactly, all four lanes included. Two recipes therefore match only if their settings
// were brought to the same values before the table was computed.
bool same_table(const std::array<Vec4, 256>& a, const std::array<Vec4, 256>& b) {
  for (std::size_t i = 0; i < 256; ++i) {
    for (std::size_t c = 0; c < 4; ++c) {
      if (a[i][c] != b[i][c]) return false;
    }
  }
  return true;
}

TEST(ToneTable, NeutralRecipeIsIdentityAndCurvesCompose) {
  const Recipe neutral;
  const auto id = engine::gpu::tone_table(neutral);
  for (std::size_t i = 0; i < 256; ++i) {
    EXPECT_NEAR(id[i][0], i / 255.0f, 1e-6f);
    EXPECT_NEAR(id[i][1], i / 255.0f, 1e-6f);
    EXPECT_NEAR(id[i][2], i / 255.0f, 1e-6f);
    EXPECT_EQ(id[i][3], 0.0f);
  }

  // Parametric amounts under 0.001 leave the step out: only the curves act. The master curve
  // halves (straight line to 128), then red is inverted.
  Recipe r;
  r.parametric_shadows = 0.0009f;
  r.parametric_highlights = -0.0009f;
  r.tone_curve = {{0, 0}, {255, 128}};
  r.curve_red = {{0, 255}, {255, 0}};
  const auto t = engine::gpu::tone_table(r);
  const float half = 128.0f / 255.0f;
  // The order of the curves shows here. Input 255 goes through the master curve to 0.502 and is
  // then inverted to 0.498; inverting first would give 0, which the master curve leaves at 0.
  EXPECT_NEAR(t[255][0], 1.0f - half, 1e-5f);
  EXPECT_NEAR(t[255][1], half, 1e-5f);
  EXPECT_NEAR(t[0][0], 1.0f, 1e-6f);
  // Blue has no curve of its own, so just the master acts: 0.2 * 0.502 = 0.1004.
  EXPECT_NEAR(t[51][2], 0.2f * half, 1e-5f);
}

TEST(ToneTable, ParametricShadowsByHand) {
  Recipe r;
  r.parametric_shadows = 100;
  const auto t = engine::gpu::tone_table(r);
  // v = 0.2 with the default splits 0.25 / 0.5 / 0.75: the shadow weight is 1 - 0.2 / 0.5.
  const double v = 51.0 / 255.0;
  const double ws = 1.0 - v / 0.5;
  // With v = 0.2 the weight is 0.6, so the lift is 0.0088 * 0.16 * 100 * 0.36 = 0.0507 and the
  // result about 0.2507. The factor v * (1 - v) is zero at both ends, which is why entries 0 and
  // 255 must stay put.
  const double expected = v + 0.0022 * 4.0 * v * (1.0 - v) * 100.0 * ws * ws;
  EXPECT_NEAR(t[51][0], expected, 1e-5);
  EXPECT_NEAR(t[51][1], expected, 1e-5);
  EXPECT_NEAR(t[0][0], 0.0f, 1e-7f);
  EXPECT_NEAR(t[255][0], 1.0f, 1e-6f);
}

TEST(ToneTable, SplitPointsAreKeptApart) {
  // All four amounts are non-zero and of mixed sign, so that a moved split has something to change
  // in the table.
  auto table = [](float sh, float mid, float hi) {
    Recipe r;
    r.parametric_shadows = 60;
    r.parametric_darks = -40;
    r.parametric_lights = 30;
    r.parametric_highlights = -70;
    r.split_shadows = sh;
    r.split_midtones = mid;
    r.split_highlights = hi;
    return engine::gpu::tone_table(r);
  };
  struct Case {
    const char* name;
    std::array<float, 3> given, acts_as;
  };
  // The limits apply from the shadows upward: shadows to 10..60, midtones to shadows + 10..75,
  // highlights to midtones + 10..90. In the second case 80 becomes 60 and 85 becomes 75, while 90
  // already fits.
  const Case cases[] = {
      {"shadow split 0 acts as 10", {0, 50, 75}, {10, 50, 75}},
      {"shadow split above 60 lowered", {80, 85, 90}, {60, 75, 90}},
      {"midtones raised to shadows + 10", {40, 30, 75}, {40, 50, 75}},
      {"midtones lowered to 75", {25, 90, 95}, {25, 75, 90}},
      {"highlights raised to midtones + 10", {25, 50, 20}, {25, 50, 60}},
      {"highlights lowered to 90", {25, 50, 99}, {25, 50, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(same_table(table(c.given[0], c.given[1], c.given[2]),
                           table(c.acts_as[0], c.acts_as[1], c.acts_as[2])));
  }
  // The splits matter at all.
  EXPECT_FALSE(same_table(table(25, 50, 75), table(40, 60, 80)));
}

TEST(BuildParams, PassesSettingsThroughAndClampsTheDerivedOnes) {
  Recipe r;
  r.temperature = 25;
  r.tint = -10;
  r.exposure = 0.7f;
  r.contrast = 20;
  r.highlights = -30;
  r.shadows = 40;
  r.whites = 5;
  r.blacks = -6;
  r.clarity = 12;
  r.texture = 8;
  r.dehaze = 15;
  r.vibrance = 22;
  r.saturation = -4;
  r.vignette_amount = -20;
  r.vignette_midpoint = 30;
  r.vignette_feather = 80;
  r.grayscale = true;
  r.grade_balance = -150;
  r.sharpness = 200;
  r.hsl_hue[5] = 17;
  r.gray_mix[7] = -9;
  r.red_hue = 50;
  r.red_saturation = -100;
  r.shadow_tint = 30;
  r.green_hue = -20;
  r.blue_saturation = 50;
  // The subject correction is switched on with a real exposure so that the empty subject slot
  // checked below is a result and not just a default.
  r.has_subject_local = true;
  r.subject_local.exposure = 1;
  const engine::gpu::Strengths k = engine::gpu::kPresetStrengths;
  const Params p = engine::gpu::build_params(r, 640, 480, k);

  EXPECT_EQ(p.dims, (Vec4{640, 480, 25, -10}));
  EXPECT_EQ(p.tone, (Vec4{0.7f, 20, -30, 40}));
  EXPECT_EQ(p.tone2, (Vec4{5, -6, 12, 8}));
  EXPECT_EQ(p.misc, (Vec4{15, 22, -4, -20}));
  // Vignette midpoint and feather are divided by 100. The grading balance of -150 is first limited
  // to -100 and arrives as -1.
  EXPECT_FLOAT_EQ(p.vig[0], 0.3f);
  EXPECT_FLOAT_EQ(p.vig[1], 0.8f);
  EXPECT_EQ(p.vig[2], 1.0f);
  EXPECT_EQ(p.vig[3], -1.0f);
  // The eight colour bands are packed four to a vector, so band 5 lands in [1][1] and band 7 in
  // [1][3].
  EXPECT_EQ(p.hue[1][1], 17.0f);
  EXPECT_EQ(p.gray[1][3], -9.0f);
  EXPECT_EQ(p.k[2][1], 30.0f);  // K9
  EXPECT_EQ(p.k[3][3], 1.4582f);
  EXPECT_EQ(p.sharp, (Vec4{1.5f, 1, 0, 0}));
  // Saturation scales the diagonal by 0.22 per 100: red at -100 gives 0.78, blue at 50 gives 1.11,
  // and green, left unset, stays at 1. The fourth lane of the red row carries the shadow tint, 30
  // becoming 0.03.
  EXPECT_FLOAT_EQ(p.cal_r[0], 1.0f - 0.22f);
  EXPECT_FLOAT_EQ(p.cal_r[1], -0.06f);
  EXPECT_FLOAT_EQ(p.cal_r[2], 0.018f);
  EXPECT_FLOAT_EQ(p.cal_r[3], 0.03f);
  EXPECT_FLOAT_EQ(p.cal_g[0], -0.012f);
  EXPECT_FLOAT_EQ(p.cal_g[1], 1.0f);
  EXPECT_FLOAT_EQ(p.cal_g[2], 0.012f);
  EXPECT_EQ(p.cal_b[0], 0.0f);
  EXPECT_EQ(p.cal_b[1], 0.0f);
  EXPECT_FLOAT_EQ(p.cal_b[2], 1.11f);
  // No background correction: both background slots empty; the subject slot always is.
  EXPECT_EQ(p.mask_bg, (Vec4{}));
  EXPECT_EQ(p.mask_bg_tone, (Vec4{}));
  EXPECT_EQ(p.mask_subj, (Vec4{}));

  r.sharpness = -5;
  r.has_background_local = true;
  r.background_local.exposure = 4;
  r.background_local.clarity = 90;
  r.background_local.dehaze = 50;
  r.background_local.shadows = -120;
  r.background_local.highlights = 150;
  r.background_local.whites = -20;
  r.background_local.blacks = 10;
  r.background_local.contrast = -101;
  const Params q = engine::gpu::build_params(r, 1, 1, k);
  EXPECT_EQ(q.sharp[0], 0.0f);
  // Exposure 4 is held at 2.5, and shadows -120 and contrast -101 at -100. Clarity 90 and dehaze
  // 50 must act together, since neither alone reaches the limit of 100. Whites and blacks are in
  // range and pass unchanged.
  EXPECT_EQ(q.mask_bg, (Vec4{1, 2.5f, 100, -100}));
  EXPECT_EQ(q.mask_bg_tone, (Vec4{100, -20, 10, -100}));
  EXPECT_EQ(q.mask_subj, (Vec4{}));
}

TEST(BuildParams, ColourGradingZones) {
  Recipe r;
  r.grade_shadow_hue = 0;
  r.grade_shadow_sat = 100;
  r.grade_shadow_lum = 50;
  r.grade_midtone_hue = -30;
  r.grade_midtone_sat = 150;
  r.grade_midtone_lum = -150;
  r.grade_highlight_hue = 120;
  r.grade_highlight_sat = 50;
  r.grade_global_hue = 240;
  r.grade_global_sat = 100;
  r.grade_global_lum = 100;
  const Params p = engine::gpu::build_params(r, 8, 8, engine::gpu::kDeltaStrengths);
  // Hue 0 at full saturation: (1, -1/2, -1/2) about a mean of 0, times the zone gain.
  EXPECT_NEAR(p.cg_sh[0], 0.22f, 1e-6f);
  EXPECT_NEAR(p.cg_sh[1], -0.11f, 1e-6f);
  EXPECT_NEAR(p.cg_sh[2], -0.11f, 1e-6f);
  // Luminance is scaled by 0.16 per 100 in the fourth lane, so 50 gives 0.08 and the midtones'
  // -150, limited to -100, gives -0.16.
  EXPECT_NEAR(p.cg_sh[3], 0.08f, 1e-6f);
  // -30 acts as 330, saturation 150 as 100, luminance -150 as -100.
  Recipe same = r;
  same.grade_midtone_hue = 330;
  same.grade_midtone_sat = 100;
  same.grade_midtone_lum = -100;
  const Params s = engine::gpu::build_params(same, 8, 8, engine::gpu::kDeltaStrengths);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(p.cg_mid[i], s.cg_mid[i], 1e-6f);
  EXPECT_NEAR(p.cg_mid[3], -0.16f, 1e-7f);
  // Red follows the cosine of the hue angle. The midtone gain is 0.2, so 330 degrees gives about
  // 0.173.
  EXPECT_NEAR(p.cg_mid[0], 0.2f * std::cos(330.0f * 3.14159265f / 180.0f), 1e-5f);
  // Hue 120 puts green first, at half saturation with the highlight gain.
  EXPECT_NEAR(p.cg_hi[1], 0.5f * 0.22f, 1e-6f);
  EXPECT_NEAR(p.cg_hi[0], -0.25f * 0.22f, 1e-6f);
  EXPECT_NEAR(p.cg_glob[2], 0.18f, 1e-6f);
  EXPECT_NEAR(p.cg_glob[3], 0.16f, 1e-7f);
  // The tone table of the recipe is in the block.
  EXPECT_TRUE(same_table(p.tone_lut, engine::gpu::tone_table(r)));
}

TEST(PresetRecipe, KeepsThePresetsOwnSlidersAndFillsTheOthers) {
  std::vector<std::uint8_t> photo(64 * 48 * 4, 90);
  Recipe preset;
  preset.auto_tone = true;
  preset.exposure = 0.5f;
  preset.contrast = 12;
  // These flags mark exposure and contrast as set by the preset itself, so automatic tone must
  // leave them alone; the unmarked sliders take the automatic values.
  preset.keys_present[0] = true;
  preset.keys_present[1] = true;
  const Recipe out = engine::gpu::preset_recipe(preset, photo, 64, 48);
  EXPECT_EQ(out.exposure, 0.5f);
  EXPECT_EQ(out.contrast, 12.0f);
  // The expected sliders come from the same two steps run directly, on the photo as returned by
  // apply_if_enabled, so a change to the automatic tone itself does not break this test.
  const auto expected = engine::auto_expo::auto_tone(
      preset, engine::auto_expo::apply_if_enabled(photo, 64, 48, true));
  EXPECT_EQ(out.highlights, expected.highlights);
  EXPECT_EQ(out.blacks, expected.blacks);
  EXPECT_EQ(out.saturation, expected.saturation);

  // Without automatic tone the sliders stay, only the offsets are added.
  Recipe plain;
  plain.shadows = 10;
  // Offset 3 belongs to the shadows: 10 + 5 = 15.
  plain.auto_offsets[3] = 5;
  EXPECT_EQ(engine::gpu::preset_recipe(plain, photo, 64, 48).shadows, 15.0f);
}

}  // namespace
