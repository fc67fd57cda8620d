/*
 * Exercises the press model and everything built on it: ink limiting, separation of Lab into CMYK,
 * gamut mapping and the Lab to CMYK tables. Most tests start from the default parameters, build a
 * model from their dot gain, and hand both to the function under test. Forward results from the
 * model serve as reference for the reverse direction. Some expectations are exact because two
 * routes must end in the same computation; the stored decimals use tolerances instead.
 */
#include "tovira/cms/press.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tovira/cms/synth.h"

namespace tovira_cms {
namespace {

// Rounds through float first, then clamps, scales and rounds half up, so 0.5 becomes 32768.
// Dropping the float step could shift a value lying close to a rounding boundary.
std::uint16_t u16(double v) {
  return static_cast<std::uint16_t>(std::trunc(std::clamp(static_cast<double>(static_cast<float>(v)), 0.0, 1.0) * 65535.0 + 0.5));
}

TEST(PressModel, PaperIsWhiteAndDotGainRaisesMidtones) {
  const PressModel model = PressModel::create({0.0, 0.0, 0.0, 0.0});
  const Vec3 paper = model.cmyk_to_lab({0, 0, 0, 0});
  EXPECT_NEAR(paper[0], 100.0, 1e-12);
  EXPECT_NEAR(paper[1], 0.0, 1e-12);
  EXPECT_NEAR(paper[2], 0.0, 1e-12);
  // With no dot gain a solid cyan is the cyan measurement itself.
  const Vec3 cyan = model.cmyk_to_xyz({1, 0, 0, 0});
  EXPECT_NEAR(cyan[1], 0.2292984285948583, 1e-12);
  // A 20% gain turns 50% into 70%: the same colour as 0.7 without gain.
  const PressModel gained = PressModel::create({0.2, 0.0, 0.0, 0.0});
  const Vec3 a = gained.cmyk_to_xyz({0.5, 0, 0, 0});
  const Vec3 b = model.cmyk_to_xyz({0.7, 0, 0, 0});
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], 1e-12);
}

TEST(PressModel, InkLimit) {
  // Full ink on three channels totals 3, so a limit of 2 scales each to 2/3.
  const Vec3 a = limit_ink({1, 1, 1}, 2.0);
  for (double v : a) EXPECT_NEAR(v, 2.0 / 3.0, 1e-12);
  const Vec3 b = limit_ink({0.5, 0, 0}, 0.0);
  for (double v : b) EXPECT_EQ(v, 0.0);
  // Each channel is clamped to 0..1 as well. The clamped total of 1.3 is below the limit, so 0.3
  // must come back unscaled.
  const Vec3 c = limit_ink({1.4, -0.2, 0.3}, 3.0);
  EXPECT_EQ(c, (Vec3{1.0, 0.0, 0.3}));
}

TEST(Separation, DefaultBlackOfLabZero) {
  const auto params = SyntheticCmykParams::default_params();
  const PressModel model = PressModel::create(params.dot_gain);
  const CmykSeparation s = separate_cmyk(model, params, {0, 0, 0}, std::nullopt);
  EXPECT_NEAR(s.c, 0.7794, 5e-4);
  EXPECT_NEAR(s.m, 0.8015, 5e-4);
  EXPECT_NEAR(s.y, 0.4805, 5e-4);
  EXPECT_NEAR(s.k, 0.9386, 5e-4);
  // The four inks add up to 3.0, so any change that adds black has to take the same amount from
  // the other three.
  EXPECT_NEAR(s.c + s.m + s.y, 3.0 - s.k, 1e-9);
  // Lab zero is darker than this press can print. The separation therefore keeps a residual error
  // and lands near L 7.35.
  EXPECT_NEAR(s.error, 7.58, 0.01);
  EXPECT_NEAR(model.cmyk_to_lab(s.cmyk())[0], 7.35, 0.01);
  const OklabGamutContext ctx = OklabGamutContext::create(model, params, 0.8, 1.0);
  EXPECT_NEAR(ctx.black_scale, 0.99532, 1e-5);
}

TEST(SyntheticCmyk, DefaultTablesHitTheStoredValues) {
  const auto params = SyntheticCmykParams::default_params();
  const PressModel model = PressModel::create(params.dot_gain);
  const ChromaBoundaryTable table = build_chroma_boundary_table(model, params);
  EXPECT_NEAR(table.darkest_lightness, 6.09, 0.01);
  EXPECT_NEAR(*std::max_element(table.values.begin(), table.values.end()), 98.3, 0.05);

  // The null table pointer selects the mapping without a chroma boundary. Both lambdas capture by
  // reference, so the table, model and parameters must outlive their use.
  auto colorimetric = [&](const Vec3& lab, const std::optional<Cmyk>& g) {
    return map_lab_table(nullptr, model, params, lab, g);
  };
  auto perceptual = [&](const Vec3& lab, const std::optional<Cmyk>& g) {
    return map_lab_table(&table, model, params, lab, g);
  };
  struct Case {
    std::uint64_t row, node;
    bool perceptual;
    std::array<std::uint16_t, 4> expected;
  };
  // A row number combines two grid indices as first × 21 + second, so 18 × 21 + 12 is row 390. The
  // node then picks the third index within that row. The first two cases share a node and differ
  // only in the mapping.
  const Case cases[] = {
      {18 * 21 + 12, 6, false, {20759, 19207, 0, 0}},
      {18 * 21 + 12, 6, true, {5581, 4038, 1411, 0}},
      {10 * 21 + 10, 10, false, {24956, 16898, 16140, 13449}},
  };
  for (const Case& c : cases) {
    // The lambdas have different types, so both are wrapped in NodeMapping to give the conditional
    // expression a single type.
    const auto nodes = btoa_row(params, c.row, c.perceptual ? NodeMapping(perceptual) : NodeMapping(colorimetric));
    std::array<std::uint16_t, 4> got{};
    for (int i = 0; i < 4; ++i) got[i] = u16(nodes[c.node][i]);
    EXPECT_EQ(got, c.expected) << "row " << c.row << " node " << c.node;
  }
}


TEST(GamutMapping, SoftClipAndNeutralLift) {
  ChromaBoundaryTable table;
  // A constant boundary of 50 over all 41 × 72 = 2952 entries makes the chroma limit independent
  // of the colour looked up.
  table.values.assign(41 * 72, 50.0);
  table.darkest_lightness = 20.0;
  EXPECT_EQ(map_into_gamut(table, {0, 0, 0}), (Vec3{20, 0, 0}));
  // Chroma 40 is 80% of the limit and must pass unchanged; chroma 1000 below is compressed to
  // nearly 50 with its sign kept.
  const Vec3 knee = map_into_gamut(table, {100, 40, 0});
  EXPECT_NEAR(knee[1], 40.0, 1e-12);
  const Vec3 far = map_into_gamut(table, {100, 0, -1000});
  EXPECT_NEAR(far[2], -50.0, 1e-6);
  EXPECT_LT(far[2], -49.0);

  const auto params = SyntheticCmykParams::default_params();
  const PressModel model = PressModel::create(params.dot_gain);
  OklabGamutContext ctx = OklabGamutContext::create(model, params, 0.8, 1.0);
  // With a black scale of 1 there is nothing to lift, so neutrals and saturated colours alike must
  // come back as they were.
  ctx.black_scale = 1.0;
  for (const Vec3 lab : {Vec3{0, 0, 0}, Vec3{50, 1, -1}, Vec3{70, 30, 20}}) {
    const Vec3 out = lift_near_neutrals(ctx, lab);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], lab[i], 1e-9);
  }
  const Vec3 back = oklab_to_lab(ctx, lab_to_oklab(ctx, {62, -20, 35}));
  // The published OkLab matrices carry ten digits, so the round trip is not exact.
  EXPECT_NEAR(back[0], 62, 1e-4);
  EXPECT_NEAR(back[1], -20, 1e-4);
  EXPECT_NEAR(back[2], 35, 1e-4);
}

TEST(GamutMapping, BlackGeneration) {
  auto params = SyntheticCmykParams::default_params();
  EXPECT_EQ(black_generation(params, 0.2), 0.0);
  EXPECT_NEAR(black_generation(params, 1.0), 0.95, 1e-15);
  // Between the points the curve is linear: 0.55 is halfway from 0.3 to 0.8, giving 0.35. Outside
  // them the end values hold.
  params.black_curve = {{0.3, 0.1}, {0.8, 0.6}};
  EXPECT_EQ(black_generation(params, 0.1), 0.1);
  EXPECT_NEAR(black_generation(params, 0.55), 0.35, 1e-15);
  EXPECT_EQ(black_generation(params, 0.9), 0.6);
}

TEST(GamutMapping, OklabColorimetricKeepsWhatPrints) {
  const auto params = SyntheticCmykParams::default_params();
  const PressModel model = PressModel::create(params.dot_gain);
  const OklabGamutContext ctx = OklabGamutContext::create(model, params, 0.8, 1.0);
  // In gamut: exactly the plain separation.
  const Vec3 printable = model.cmyk_to_lab({0.3, 0.5, 0.2, 0.1});
  const CmykSeparation plain = separate_cmyk(model, params, printable, std::nullopt);
  EXPECT_EQ(map_colorimetric_oklab(ctx, printable, std::nullopt), plain.cmyk());
  // Very light colours keep the plain separation even out of gamut.
  const Vec3 light{96, -60, 0};
  // Establishes that this colour really is out of gamut. Otherwise the equality that follows could
  // hold merely because the colour prints.
  EXPECT_GT(separate_cmyk(model, params, light, std::nullopt).error, 1.5);
  EXPECT_EQ(map_colorimetric_oklab(ctx, light, std::nullopt),
            separate_cmyk(model, params, light, std::nullopt).cmyk());
  // Out of gamut at L 60: the repaired colour keeps hue and lightness better than the plain one.
  const Vec3 vivid{60, 90, -40};
  const Cmyk repaired = map_colorimetric_oklab(ctx, vivid, std::nullopt);
  const OklabTarget t = oklab_target(lab_to_oklab(ctx, vivid));
  // Projects the a/b difference from the target onto the direction t.p and takes its size, so
  // deviation at right angles to t.p does not count.
  auto hue_error = [&](const Cmyk& c) {
    const Vec3 ok = lab_to_oklab(ctx, model.cmyk_to_lab(c));
    return std::fabs((ok[1] - t.oklab[1]) * t.p[0] + (ok[2] - t.oklab[2]) * t.p[1]);
  };
  EXPECT_LE(hue_error(repaired), hue_error(separate_cmyk(model, params, vivid, std::nullopt).cmyk()) + 1e-9);
  // A neutral skips the boundary search.
  const Cmyk grey = soft_clip_chroma(ctx, {50, 0, 0}, std::nullopt);
  EXPECT_EQ(grey, map_colorimetric_oklab(ctx, lift_near_neutrals(ctx, {50, 0, 0}), std::nullopt));
}

TEST(GamutMapping, TinyGridsBecomeTwoNodes) {
  // Grid sizes 0 and 1 are both raised to 2, which is why the row callback must supply two nodes.
  for (std::uint64_t grid : {0u, 1u}) {
    const auto clut = build_btoa_clut(grid, [](std::size_t) { return std::vector<Cmyk>(2, Cmyk{0.5, 0, 0, 0}); });
    ASSERT_TRUE(clut);
    EXPECT_EQ(clut->dims, (std::vector<std::uint64_t>{2, 2, 2}));
    EXPECT_EQ(clut->values[0], 0.5f);
  }
}

}  // namespace
}  // namespace tovira_cms
