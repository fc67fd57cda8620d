/*
 * Checks how a shot's white and the user's white balance settings become a target white and then a
 * 3x3 adaptation matrix. Legacy settings on a free raw are relative to the shot, with 6500 / 0 as
 * neutral, while Kelvin settings are absolute. compose_white and relative_white convert between
 * the two in opposite directions, and to_kelvin rewrites stored settings so that the target stays
 * the same.
 */
#include "tovira/develop/wb.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tovira/develop/color.h"

namespace tovira_develop::wb {
namespace {

using tovira_cms::Mat3;

// A raw whose shot white is known and not fixed. The flags are set by position, so the order of
// members in ShotWhite matters here.
ShotWhite raw_shot(double temp, double tint) {
  return ShotWhite{temp, tint, true, false, true};
}

KernelSettings with_wb(WbMode mode, double temp, double tint, WbModel scale = WbModel::Legacy) {
  KernelSettings s;
  s.wb = {mode, temp, tint, scale};
  return s;
}

// The luminance of the matrix applied to white (1, 1, 1): each row sum is one output channel,
// weighted with the Rec.2020 luminance factors. These add up to 1, so the identity gives 1.
float luminance_of_white(const std::array<float, 9>& m) {
  const float w[3] = {0.2627f, 0.678f, 0.0593f};
  float y = 0.0f;
  for (int r = 0; r < 3; ++r) y += w[r] * (m[r * 3] + m[r * 3 + 1] + m[r * 3 + 2]);
  return y;
}

TEST(TargetWhite, Cases) {
  struct Case {
    const char* what;
    ShotWhite shot;
    KernelSettings settings;
    double temp, tint;
  };
  const ShotWhite jpeg{};
  ShotWhite unknown = raw_shot(4200, 3);
  unknown.shot_known = false;
  ShotWhite fixed = raw_shot(4200, 3);
  fixed.fixed = true;
  // A preset uses its own white, such as 2850 / 0, only on a free raw; on a JPEG or a fixed raw
  // the stored temperature and tint win. As shot ignores the stored numbers altogether. A neutral
  // relative white of 6500 / 0 lands exactly on the shot's 4200 / 3.
  const Case cases[] = {
      {"jpeg as shot", jpeg, with_wb(WbMode::AsShot, 3000, 20), 6500, 0},
      {"raw as shot", raw_shot(4200, 3), with_wb(WbMode::AsShot, 3000, 20), 4200, 3},
      {"relative neutral", raw_shot(4200, 3), with_wb(WbMode::Custom, 6500, 0), 4200, 3},
      {"preset on kelvin scale", raw_shot(4200, 3),
       with_wb(WbMode::Tungsten, 6500, 0, WbModel::Kelvin), 2850, 0},
      {"preset, shot unknown", unknown, with_wb(WbMode::Fluorescent, 5000, 4), 3800, 21},
      {"preset on a fixed raw", fixed, with_wb(WbMode::Shade, 5000, 4), 5000, 4},
      {"preset on a jpeg", jpeg, with_wb(WbMode::Daylight, 5000, 4), 5000, 4},
      {"absolute custom", raw_shot(4200, 3), with_wb(WbMode::Custom, 5000, 4, WbModel::Kelvin),
       5000, 4},
  };
  for (const Case& c : cases) {
    const auto t = target_white(c.shot, c.settings);
    EXPECT_EQ(t.temperature, c.temp) << c.what;
    EXPECT_EQ(t.tint, c.tint) << c.what;
  }
  // A relative white is composed with the shot's: warmer settings give a warmer target.
  const auto warm = target_white(raw_shot(4200, 3), with_wb(WbMode::Custom, 5500, 0));
  EXPECT_LT(warm.temperature, 4200);
  EXPECT_GT(warm.temperature, 3000);
}

TEST(ComposeWhite, InverseOfRelative) {
  const auto same = relative_white(4321.5, -7.25, 4321.5, -7.25);
  ASSERT_TRUE(same.has_value());
  // Equal whites must give exactly 6500 / 0, without rounding from the conversions, so that an
  // untouched image counts as neutral.
  EXPECT_EQ(same->temperature, 6500);
  EXPECT_EQ(same->tint, 0);

  const auto shot_xy = tovira_cms::temp_tint_to_xy(3900, 12);
  const auto neutral = compose_white(6500, 0, 3900, 12);
  ASSERT_TRUE(neutral.has_value());
  EXPECT_NEAR(neutral->x, shot_xy.x, 1e-12);
  EXPECT_NEAR(neutral->y, shot_xy.y, 1e-12);

  const auto xy = compose_white(5000, 10, 3900, 12);
  ASSERT_TRUE(xy.has_value());
  const auto target = tovira_cms::xy_to_temp_tint(xy->x, xy->y);
  const auto back = relative_white(target.temperature, target.tint, 3900, 12);
  ASSERT_TRUE(back.has_value());
  // The way back passes through chromaticity and a temperature search, so it is close but not
  // exact: within 1 K and 0.05 of tint.
  EXPECT_NEAR(back->temperature, 5000, 1.0);
  EXPECT_NEAR(back->tint, 10, 0.05);

  // A value that is not finite on either side gives no white at all.
  EXPECT_FALSE(compose_white(std::nan(""), 0, 3900, 12).has_value());
  EXPECT_FALSE(compose_white(5000, 0, 3900, INFINITY).has_value());
  EXPECT_FALSE(relative_white(5000, 0, std::nan(""), 0).has_value());
}

TEST(ToKelvin, RewritesOnlyFreeRaws) {
  KernelSettings fixed_settings = with_wb(WbMode::Daylight, 5200, 8, WbModel::Kelvin);
  ShotWhite fixed = raw_shot(4200, 3);
  fixed.fixed = true;
  to_kelvin(fixed_settings, fixed);
  // For a fixed raw the Kelvin scale is taken back to Legacy, while mode and numbers stay.
  EXPECT_EQ(fixed_settings.wb.scale, WbModel::Legacy);
  EXPECT_EQ(fixed_settings.wb.mode, WbMode::Daylight);
  EXPECT_EQ(fixed_settings.wb.temp, 5200);

  KernelSettings relative = with_wb(WbMode::Daylight, 5500, 0);
  // The target has to be taken before to_kelvin, which overwrites the settings it is computed
  // from.
  const auto expected = target_white(raw_shot(4200, 3), relative);
  to_kelvin(relative, raw_shot(4200, 3));
  EXPECT_EQ(relative.wb.scale, WbModel::Kelvin);
  EXPECT_EQ(relative.wb.mode, WbMode::Custom);
  EXPECT_EQ(relative.wb.temp, expected.temperature);
  EXPECT_EQ(relative.wb.tint, expected.tint);
  // Already absolute: only the scale is (re)set, and the target does not move.
  KernelSettings again = relative;
  to_kelvin(again, raw_shot(4200, 3));
  EXPECT_EQ(again, relative);
  EXPECT_EQ(target_white(raw_shot(4200, 3), again).temperature, expected.temperature);
}

TEST(AdaptToD65, MapsTheWhite) {
  const Mat3 id = adapt_to_d65(0.3127, 0.329);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(id.m[i], Mat3::identity().m[i], 1e-6) << i;
  // With y = 0 the chromaticity has no finite XYZ, so the identity is returned, as it is for NaN.
  EXPECT_EQ(adapt_to_d65(0.3, 0.0), Mat3::identity());
  EXPECT_EQ(adapt_to_d65(std::nan(""), 0.3), Mat3::identity());
  // The Rec.2020 RGB of illuminant A's white becomes equal channels.
  const Mat3 to_rgb = *tovira_cms::rgb_to_xyz_matrix(color::kRec2020).inverse();
  const auto a = tovira_cms::xy_to_xyz(0.44757, 0.40745);
  // The adaptation works on Rec.2020 RGB, so the XYZ white is converted first and adapted second.
  const auto w = adapt_to_d65(0.44757, 0.40745).apply(to_rgb.apply(*a));
  EXPECT_NEAR(w[0], w[1], 1e-3);
  EXPECT_NEAR(w[2], w[1], 1e-3);
}

TEST(AdaptationMatrix, NormalisedAndProvider) {
  // No matrix means nothing to adapt: a JPEG as shot, and a raw whose relative white is neutral.
  EXPECT_FALSE(adaptation_matrix(ShotWhite{}, KernelSettings{}).has_value());
  EXPECT_FALSE(
      adaptation_matrix(raw_shot(4200, 3), with_wb(WbMode::Custom, 6500, 0)).has_value());

  for (std::uint32_t process : {8u, 10u}) {
    for (const auto& s : {with_wb(WbMode::Custom, 5200, 10), with_wb(WbMode::Custom, 9000, -20)}) {
      KernelSettings k = s;
      k.process = process;
      const auto m = adaptation_matrix(raw_shot(4200, 3), k);
      ASSERT_TRUE(m.has_value());
      // Whatever the white or process, the matrix is scaled to keep the luminance of white at 1,
      // so changing the white balance does not change exposure.
      EXPECT_NEAR(luminance_of_white(*m), 1.0f, 1e-5f) << process;
    }
  }

  // A camera colour provider answers for free raws, unnormalised; its none falls back.
  const KernelSettings s = with_wb(WbMode::Custom, 5200, 10);
  // Counts the provider's calls: one for the raw, and still one after the JPEG, for which it must
  // not be asked.
  int calls = 0;
  auto twice = [&calls](double, double) -> std::optional<Mat3> {
    ++calls;
    return Mat3::diagonal(2, 2, 2);
  };
  const CameraColorProvider provider(twice);
  const auto m = adaptation_matrix(raw_shot(4200, 3), s, &provider);
  ASSERT_TRUE(m.has_value());
  // Normalising would have turned the diagonal of 2 into 1, so the 2 shows that the provider's
  // matrix is used as it came.
  EXPECT_EQ((*m)[0], 2.0f);
  EXPECT_EQ(calls, 1);
  auto none = [](double, double) -> std::optional<Mat3> { return std::nullopt; };
  const CameraColorProvider refusing(none);
  EXPECT_EQ(adaptation_matrix(raw_shot(4200, 3), s, &refusing), adaptation_matrix(raw_shot(4200, 3), s));
  ShotWhite jpeg{};
  const KernelSettings jpeg_custom = with_wb(WbMode::Custom, 5000, 0);
  EXPECT_NE((*adaptation_matrix(jpeg, jpeg_custom, &provider))[0], 2.0f);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tovira_develop::wb
