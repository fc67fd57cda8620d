/*
 * Checks the colour-table code on small tables built in place, nearly all uniform, so that an
 * expected pixel can be worked out by hand. The first tests pass whole RGB pixels through
 * hsv_apply, the next ones read single interpolated entries with hsv_sample, and the last ones mix
 * two tables by weight, directly and through profile::WorkingMaps. Exact comparison is kept for
 * results that must come back untouched or fall on a table entry, while results that pass through
 * conversion or interpolation get a small tolerance.
 */
#include "sandrel/raw/hsv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sandrel_raw {
namespace {

// A table whose every entry is `e`.
HsvTable uniform(std::uint64_t h, std::uint64_t s, std::uint64_t v, std::array<float, 3> e,
                 bool srgb = false) {
  HsvTable t;
  t.hue_divisions = h;
  t.sat_divisions = s;
  t.val_divisions = v;
  t.srgb_value = srgb;
  // With no value divisions the table still holds one plane of h x s entries; with h or s at 0 it
  // holds none.
  t.entries.assign(h * s * std::max<std::uint64_t>(v, 1), e);
  return t;
}

void expect_rgb_near(const std::array<float, 3>& got, const std::array<float, 3>& want, float tol) {
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "channel " << i;
}

TEST(HsvApply, PixelsThatCannotBeMappedComeBackUnchanged) {
  // The entry shifts hue and scales both saturation and value, so a finite pixel with light in it
  // would visibly change if it were mapped.
  const HsvTable shift = uniform(6, 3, 1, {40.0f, 0.5f, 2.0f});
  const float inf = std::numeric_limits<float>::infinity();
  for (const std::array<float, 3> p : {std::array<float, 3>{0, 0, 0}, {-1.0f, -2.0f, -0.5f},
                                       {inf, 0.5f, 0.2f}, {0.3f, -inf, 0.2f}}) {
    const auto out = hsv_apply(shift, p[0], p[1], p[2]);
    EXPECT_EQ(out, p);
  }
  // NaN never compares equal to itself, so this pixel can't join the exact comparison above and is
  // tested channel by channel.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto all_nan = hsv_apply(shift, nan, nan, nan);
  EXPECT_TRUE(std::isnan(all_nan[0]) && std::isnan(all_nan[1]) && std::isnan(all_nan[2]));
}

TEST(HsvApply, IdentityEntriesKeepEveryPixel) {
  for (bool srgb : {false, true}) {
    // Several divisions on all three axes make the lookups interpolate; blending identity entries
    // must still give the identity, whichever way value is encoded. The pixels include a grey, one
    // above 1 and one with a negative channel.
    const HsvTable identity = uniform(72, 5, 5, {0.0f, 1.0f, 1.0f}, srgb);
    for (const std::array<float, 3> p :
         {std::array<float, 3>{0.2f, 0.5f, 0.1f}, {0.9f, 0.1f, 0.4f}, {0.01f, 0.02f, 0.5f},
          {0.3f, 0.3f, 0.3f}, {2.5f, 1.0f, 0.2f}, {0.8f, -0.1f, 0.3f}}) {
      expect_rgb_near(hsv_apply(identity, p[0], p[1], p[2]), p, 2e-6f);
    }
  }
}

TEST(HsvApply, ShiftsHueScalesSaturationAndValue) {
  // Red turned by 120 degrees is green; by 240, blue.
  expect_rgb_near(hsv_apply(uniform(4, 2, 1, {120.0f, 1.0f, 1.0f}), 0.8f, 0.0f, 0.0f),
                  {0.0f, 0.8f, 0.0f}, 1e-6f);
  expect_rgb_near(hsv_apply(uniform(4, 2, 1, {240.0f, 1.0f, 1.0f}, true), 0.8f, 0.0f, 0.0f),
                  {0.0f, 0.0f, 0.8f}, 1e-6f);
  // Saturation halved, value kept (linear value axis, value scale 1).
  expect_rgb_near(hsv_apply(uniform(4, 2, 1, {0.0f, 0.5f, 1.0f}), 0.8f, 0.4f, 0.0f),
                  {0.8f, 0.6f, 0.4f}, 1e-6f);
  // Saturation never passes 1 for an in-gamut pixel; a linear value is capped at 1.
  expect_rgb_near(hsv_apply(uniform(4, 2, 1, {0.0f, 4.0f, 4.0f}), 0.5f, 0.25f, 0.25f),
                  {1.0f, 0.0f, 0.0f}, 1e-6f);
  // Out of gamut (S above 1): the saturation scale only lowers it; V above 1 is only lowered.
  const auto bright = hsv_apply(uniform(4, 2, 1, {0.0f, 2.0f, 3.0f}), 2.0f, 1.0f, -0.5f);
  // Here V is 2 and S is (2 + 0.5) / 2 = 1.25. Scales of 3 and 2 would raise both, so neither
  // takes effect and the pixel returns as it came.
  expect_rgb_near(bright, {2.0f, 1.0f, -0.5f}, 1e-6f);
}

TEST(HsvApply, SrgbValueAxisNeverBrightensAbovePeak) {
  const HsvTable darken = uniform(4, 2, 1, {0.0f, 1.0f, 0.5f}, true);
  // A value above 1 is scaled as if it stood at the encoded peak: 1 x 0.5 decodes to about 0.214,
  // and that factor multiplies the original 2, giving about 0.428.
  const float decoded_half = std::pow((0.5f + 0.055f) / 1.055f, 2.4f);
  expect_rgb_near(hsv_apply(darken, 2.0f, 2.0f, 2.0f), {2.0f * decoded_half, 2.0f * decoded_half,
                                                        2.0f * decoded_half}, 1e-5f);
  const HsvTable brighten = uniform(4, 2, 1, {0.0f, 1.0f, 3.0f}, true);
  expect_rgb_near(hsv_apply(brighten, 2.0f, 1.0f, 1.0f), {2.0f, 1.0f, 1.0f}, 1e-6f);
  // Within range the scale works on the encoded value: 0.2 encoded, doubled, decoded.
  const HsvTable twice = uniform(4, 2, 1, {0.0f, 1.0f, 2.0f}, true);
  // 0.2 encodes to about 0.485; doubled to 0.969 it decodes to about 0.93, where doubling the
  // linear value would give 0.4.
  const float enc = 1.055f * std::pow(0.2f, 0.41666666f) - 0.055f;
  const float want = std::pow((2.0f * enc + 0.055f) / 1.055f, 2.4f);
  expect_rgb_near(hsv_apply(twice, 0.2f, 0.2f, 0.2f), {want, want, want}, 1e-5f);
}

TEST(HsvApply, GreyTakesTheHueZeroValueScale) {
  // Hue column 0 scales value by 0.5, the others by 2.
  HsvTable t = uniform(4, 2, 1, {0.0f, 1.0f, 2.0f});
  // Saturation runs fastest in the entries, so the first two are both saturation rows of hue
  // column 0.
  t.entries[0] = t.entries[1] = {0.0f, 1.0f, 0.5f};
  expect_rgb_near(hsv_apply(t, 0.4f, 0.4f, 0.4f), {0.2f, 0.2f, 0.2f}, 1e-6f);
}

TEST(HsvSample, AxesWrapClampAndInterpolate) {
  // 72 hue columns whose hue shift is the column index; 5 saturation rows.
  HsvTable t = uniform(72, 5, 1, {0.0f, 1.0f, 1.0f});
  for (std::uint64_t h = 0; h < 72; ++h) {
    // The index is hue x 5 + saturation. The hue shift names the column and the saturation scale
    // is the row plus 1, so a sampled value shows where it was read.
    for (std::uint64_t s = 0; s < 5; ++s) t.entries[h * 5 + s] = {float(h), 1.0f + float(s), 1.0f};
  }
  // 359.9 degrees: between the last column and the first.
  EXPECT_NEAR(hsv_sample(t, 359.9f, 0.0f, 0.0f)[0], 71.0f * (1.0f - 0.98f), 1e-3f);
  // -0.1 wraps to 359.9 degrees, which is column position 71.98. Column 71 keeps a weight of 0.02
  // and column 0 takes 0.98, giving 1.42.
  EXPECT_NEAR(hsv_sample(t, -0.1f, 0.0f, 0.0f)[0], 71.0f * (1.0f - 0.98f), 1e-3f);
  EXPECT_NEAR(hsv_sample(t, 725.0f, 0.0f, 0.0f)[0], 1.0f, 1e-4f);
  EXPECT_NEAR(hsv_sample(t, 362.5f, 0.0f, 0.0f)[0], 0.5f, 1e-4f);
  // Saturation 1 reads the last row exactly; beyond clamps; NaN counts as 0.
  EXPECT_EQ(hsv_sample(t, 0.0f, 1.0f, 0.0f)[1], 5.0f);
  EXPECT_EQ(hsv_sample(t, 0.0f, 7.0f, 0.0f)[1], 5.0f);
  EXPECT_EQ(hsv_sample(t, 0.0f, std::nanf(""), 0.0f)[1], 1.0f);
  // 0.375 x 4 row steps is position 1.5, midway between the scales 2 and 3.
  EXPECT_NEAR(hsv_sample(t, 0.0f, 0.375f, 0.0f)[1], 2.5f, 1e-6f);

  // A value axis of two samples.
  HsvTable v = uniform(2, 2, 2, {0.0f, 1.0f, 1.0f});
  // Value is the slowest axis: entries 4 to 7 form the second plane of 2 x 2, so value 0.5
  // averages 1 and 0.5.
  for (std::size_t i = 4; i < 8; ++i) v.entries[i] = {0.0f, 1.0f, 0.5f};
  EXPECT_NEAR(hsv_sample(v, 10.0f, 0.3f, 0.5f)[2], 0.75f, 1e-6f);
  EXPECT_EQ(hsv_sample(v, 10.0f, 0.3f, 1.0f)[2], 0.5f);
  EXPECT_EQ(hsv_sample(v, 10.0f, 0.3f, -3.0f)[2], 1.0f);

  // Entries beyond the data read as the identity.
  HsvTable short_table = uniform(4, 2, 1, {30.0f, 2.0f, 2.0f});
  // Only hue column 0 keeps its data; 180 degrees falls on column 2, whose entries start at index
  // 4.
  short_table.entries.resize(2);
  EXPECT_EQ(hsv_sample(short_table, 180.0f, 0.0f, 0.0f), (std::array<float, 3>{0.0f, 1.0f, 1.0f}));
}

TEST(HsvTableMend, NoHueOrSaturationDivisionsIsTheIdentity) {
  for (auto [h, s] : {std::pair<std::uint64_t, std::uint64_t>{0, 3}, {4, 0}, {0, 0}}) {
    HsvTable t = uniform(h, s, 3, {40.0f, 2.0f, 2.0f});
    // The product of the divisions is 0, so uniform leaves the table empty. Filling it with
    // entries that would change a pixel shows that the zero division alone gives the identity.
    t.entries.assign(12, {40.0f, 2.0f, 2.0f});
    EXPECT_EQ(hsv_sample(t, 100.0f, 0.5f, 0.5f), (std::array<float, 3>{0.0f, 1.0f, 1.0f}));
    EXPECT_EQ(hsv_apply(t, 0.3f, 0.2f, 0.1f), (std::array<float, 3>{0.3f, 0.2f, 0.1f}));
  }
}

TEST(HsvLerpBlend, WeightsAndMismatches) {
  // The two tables differ in their value encoding as well; the mixed table takes the first one's
  // flag.
  const HsvTable a = uniform(4, 2, 1, {10.0f, 2.0f, 1.0f}, true);
  const HsvTable b = uniform(4, 2, 1, {30.0f, 1.0f, 3.0f}, false);
  struct Case {
    double w;
    std::array<float, 3> want;
  };
  // The weight is the first table's share, held to 0 to 1. At 0.25 the hue shift is 0.25 x 10 +
  // 0.75 x 30 = 25.
  for (const Case& c : {Case{1.0, {10, 2, 1}}, Case{0.0, {30, 1, 3}}, Case{2.0, {10, 2, 1}},
                        Case{-1.0, {30, 1, 3}}, Case{0.25, {25, 1.25f, 2.5f}}}) {
    const auto m = hsv_lerp(a, b, c.w);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->srgb_value);
    EXPECT_EQ(m->entries.size(), 8u);
    expect_rgb_near(m->entries[3], c.want, 1e-6f);
  }
  const HsvTable other = uniform(4, 3, 1, {0.0f, 1.0f, 1.0f});
  EXPECT_FALSE(hsv_lerp(a, other, 0.5).has_value());
  // When the shapes differ hsv_blend falls back to the first table, even at weight 0, which would
  // otherwise choose the second. A table without a partner is likewise returned whole at the
  // weight that favours the absent one.
  EXPECT_EQ(*hsv_blend(a, other, 0.0), a);
  EXPECT_EQ(*hsv_blend(std::nullopt, b, 1.0), b);
  EXPECT_EQ(*hsv_blend(a, std::nullopt, 0.0), a);
  EXPECT_FALSE(hsv_blend(std::nullopt, std::nullopt, 0.5).has_value());
  EXPECT_EQ(hsv_blend(a, b, 0.5)->entries[0][0], 20.0f);
}

TEST(WorkingMapsForWeight, MatricesAndMaps) {
  tovira_raw::DngProfileData none;
  EXPECT_FALSE(profile::WorkingMaps::for_weight(none, 0.5).has_value());

  tovira_raw::DngProfileData look_only;
  look_only.look_table = uniform(4, 2, 1, {5.0f, 1.0f, 1.0f});
  const auto maps = profile::WorkingMaps::for_weight(look_only, 0.5);
  ASSERT_TRUE(maps.has_value());
  EXPECT_FALSE(maps->hue_sat_map.has_value());
  EXPECT_EQ(maps->look_table, look_only.look_table);
  // The working white is the ProPhoto white; the two matrices undo each other.
  for (std::size_t r = 0; r < 3; ++r) {
    // A row's sum is what that row makes of (1, 1, 1), so sums of 1 keep white at white.
    const float row = maps->to_prophoto[r * 3] + maps->to_prophoto[r * 3 + 1] +
                      maps->to_prophoto[r * 3 + 2];
    EXPECT_NEAR(row, 1.0f, 1e-5f);
    for (std::size_t c = 0; c < 3; ++c) {
      float v = 0.0f;
      for (std::size_t k = 0; k < 3; ++k) v += maps->from_prophoto[r * 3 + k] * maps->to_prophoto[k * 3 + c];
      EXPECT_NEAR(v, r == c ? 1.0f : 0.0f, 1e-5f);
    }
  }
  // Rec.2020 red is inside ProPhoto: all components positive.
  EXPECT_GT(maps->to_prophoto[0], 0.0f);
  EXPECT_GT(maps->to_prophoto[3], 0.0f);

  tovira_raw::DngProfileData two;
  two.hue_sat_map_1 = uniform(4, 2, 1, {10.0f, 1.0f, 1.0f});
  two.hue_sat_map_2 = uniform(4, 2, 1, {20.0f, 1.0f, 1.0f});
  const auto blended = profile::WorkingMaps::for_weight(two, 0.75);
  ASSERT_TRUE(blended.has_value());
  // The first map's share is 0.75: 0.75 x 10 + 0.25 x 20 = 12.5.
  EXPECT_NEAR(blended->hue_sat_map->entries[5][0], 12.5f, 1e-5f);
  EXPECT_FALSE(blended->look_table.has_value());
}

}  // namespace
}  // namespace sandrel_raw
