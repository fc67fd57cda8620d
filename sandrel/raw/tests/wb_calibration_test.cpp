/*
 * Checks that calibrations built from five presets or from two references give the expected table,
 * and that temp_tint reads temperature and tint back from multipliers. Test multipliers mostly
 * come from on_line, which places them at a known position along the log-space line between the
 * references and a known offset from it, so expected results follow from that geometry. The
 * two-point and point-table paths are compared on the same line, and the last test goes through a
 * white chromaticity and back.
 */
#include "sandrel/raw/wb_calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sandrel/color/color.h"
#include "sandrel/raw/camera_color.h"

namespace sandrel_raw {
namespace {

// Multipliers (R/G, 1, B/G) of a camera under light A and D65.
constexpr std::array<float, 3> kRefA{1.25f, 1.0f, 3.1f};
// From light A to D65 the red gain rises and the blue gain falls. A preset table has to show the
// same trend with rising temperature, so exchanging these two would make from_references fail.
constexpr std::array<float, 3> kRefD65{2.2f, 1.0f, 1.45f};

// Each row is kelvin, red, green, blue. Kelvin and red rise strictly and blue falls down the rows;
// the refusal cases below each break one such property in a copy.
constexpr std::array<std::array<float, 4>, 5> kNikonPresets{{{3000, 1.138671875f, 1, 2.083984375f},
                                                             {5210, 1.7265625f, 1, 1.3359375f},
                                                             {5500, 1.771484375f, 1, 1.28125f},
                                                             {5990, 1.83984375f, 1, 1.212890625f},
                                                             {8000, 2.09765625f, 1, 1.08984375f}}};

WbCalibration two_point() {
  auto cal = WbCalibration::from_references(kRefA, kRefD65);
  EXPECT_TRUE(cal.has_value());
  return cal.value_or(WbCalibration{});
}

// The multipliers a fraction u of the way from light A to D65 in log space, moved off the line
// by `off` along its normal (positive: greener).
std::array<float, 3> on_line(double u, double off = 0.0) {
  const double ar = std::log(kRefA[0]), ab = std::log(kRefA[2]);
  const double dr = std::log(kRefD65[0]), db = std::log(kRefD65[2]);
  const double l = std::hypot(dr - ar, db - ab);
  const double er = (dr - ar) / l, eb = (db - ab) / l;
  // Of the two normals this picks the one that raises both gains. Here the direction is about
  // (0.60, -0.80), so the normal is (0.80, 0.60), and a positive offset means more red and more
  // blue gain relative to green.
  const double nr = eb > er ? eb : -eb, nb = eb > er ? -er : er;
  return {static_cast<float>(std::exp(ar + u * (dr - ar) + off * nr)), 1.0f,
          static_cast<float>(std::exp(ab + u * (db - ab) + off * nb))};
}

TEST(WbCalibrationPresets, TableRule) {
  const auto cal = WbCalibration::from_five_presets(kNikonPresets);
  ASSERT_TRUE(cal.has_value());
  EXPECT_FALSE(cal->two_point);
  ASSERT_EQ(cal->points.size(), 5u);
  EXPECT_EQ(cal->points[1], (std::array<float, 4>{5210, 1.7265625f, 1, 1.3359375f}));

  // Green is divided out.
  auto scaled = kNikonPresets;
  for (auto& p : scaled) {
    p[1] *= 2;
    p[2] = 2;
    p[3] *= 2;
  }
  // Doubling and then dividing by 2 is exact in binary floating point, so the points can be
  // compared for equality.
  EXPECT_EQ(WbCalibration::from_five_presets(scaled)->points, cal->points);

  auto swapped = kNikonPresets;
  // Only the temperatures are exchanged, which puts 5500 before 5210 while the gains keep their
  // order.
  std::swap(swapped[1][0], swapped[2][0]);
  EXPECT_FALSE(WbCalibration::from_five_presets(swapped).has_value());
  auto flat_red = kNikonPresets;
  flat_red[3][1] = flat_red[2][1];
  EXPECT_FALSE(WbCalibration::from_five_presets(flat_red).has_value());
  auto rising_blue = kNikonPresets;
  // Blue would climb from about 1.21 at 5990 K to 1.5 at 8000 K.
  rising_blue[4][3] = 1.5f;
  EXPECT_FALSE(WbCalibration::from_five_presets(rising_blue).has_value());
  auto zero = kNikonPresets;
  zero[0][2] = 0;
  EXPECT_FALSE(WbCalibration::from_five_presets(zero).has_value());
  auto nan = kNikonPresets;
  nan[2][0] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(WbCalibration::from_five_presets(nan).has_value());
}

TEST(WbCalibrationReferences, FivePresetsInterpolatedInMired) {
  // Unnormalised input: green is divided out.
  const auto cal = WbCalibration::from_references({2.5f, 2.0f, 6.2f}, {4.4f, 2.0f, 2.9f});
  ASSERT_TRUE(cal.has_value());
  EXPECT_TRUE(cal->two_point);
  EXPECT_EQ(cal->reference_a, kRefA);
  EXPECT_EQ(cal->reference_d65, kRefD65);
  ASSERT_EQ(cal->points.size(), 5u);
  const double ma = 1e6 / sandrel_color::xy_to_cct(0.44757, 0.40745).temperature;
  const double md = 1e6 / sandrel_color::xy_to_cct(0.31271, 0.32902).temperature;
  const std::array<float, 5> kelvin{2500, 3200, 4500, 6000, 8500};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(cal->points[i][0], kelvin[i]);
    // u is 0 at light A and 1 at D65, measured in mired. With the references near 2856 K and 6500
    // K, 2500 K gives about -0.25 and 8500 K about 1.18, so the outer presets test extrapolation
    // as well.
    const double u = (1e6 / kelvin[i] - ma) / (md - ma);
    EXPECT_NEAR(cal->points[i][1], on_line(u)[0], 1e-5);
    EXPECT_NEAR(cal->points[i][3], on_line(u)[2], 1e-5);
  }
  for (const auto& bad : {std::array<float, 3>{0, 1, 2}, {1, -1, 2},
                          {1, std::numeric_limits<float>::infinity(), 2}}) {
    EXPECT_FALSE(WbCalibration::from_references(bad, kRefD65).has_value());
    EXPECT_FALSE(WbCalibration::from_references(kRefA, bad).has_value());
  }
  // Coincident references cannot make a rising table.
  EXPECT_FALSE(WbCalibration::from_references(kRefA, kRefA).has_value());
}

TEST(WbCalibrationTempTint, TwoPointReferencesAndClamps) {
  const WbCalibration cal = two_point();
  const auto a = sandrel_color::xy_to_cct(0.44757, 0.40745);
  const auto d = sandrel_color::xy_to_cct(0.31271, 0.32902);
  const auto at_a = cal.temp_tint(kRefA);
  ASSERT_TRUE(at_a.has_value());
  EXPECT_NEAR(at_a->first, a.temperature, 1e-6);
  EXPECT_NEAR(at_a->second, a.tint, 1e-6);
  // These are the D65 multipliers times 2, so this also checks that temp_tint ignores the overall
  // scale.
  const auto at_d = cal.temp_tint({4.4f, 2.0f, 2.9f});
  ASSERT_TRUE(at_d.has_value());
  EXPECT_NEAR(at_d->first, d.temperature, 1e-3);
  EXPECT_NEAR(at_d->second, d.tint, 1e-4);

  // Six line lengths before light A is far above 500 mired, and eight towards D65 is below zero
  // mired. The clamp to 20..500 mired turns these into exactly 2000 K and 50000 K.
  EXPECT_EQ(cal.temp_tint(on_line(-6.0))->first, 2000.0);
  EXPECT_EQ(cal.temp_tint(on_line(8.0))->first, 50000.0);
  EXPECT_EQ(cal.temp_tint(on_line(0.5, 3.0))->second, 150.0);
  EXPECT_EQ(cal.temp_tint(on_line(0.5, -3.0))->second, -150.0);
  // Greener than the line: tint rises.
  EXPECT_GT(cal.temp_tint(on_line(0.5, 0.05))->second, cal.temp_tint(on_line(0.5))->second);

  for (const auto& bad : {std::array<float, 3>{0, 1, 2}, {1, -1, 2}, {1, 1, std::nanf("")}}) {
    EXPECT_FALSE(cal.temp_tint(bad).has_value());
  }
  // from_references refuses equal references, so the case is made by editing a valid calibration.
  // The line then has no length and no direction to project on.
  WbCalibration coincident = cal;
  coincident.reference_d65 = coincident.reference_a;
  EXPECT_FALSE(coincident.temp_tint(kRefA).has_value());
}

TEST(WbCalibrationTempTint, PointTableAgreesWithTwoPointOnTheLine) {
  WbCalibration points = two_point();
  // Clearing the flag sends the same five points through the segment search instead of the
  // reference line. They were generated on that line, so both paths should agree, including at
  // 1.4, which lies past the 8500 K point.
  points.two_point = false;
  const WbCalibration cal = two_point();
  for (double u : {-0.2, 0.0, 0.3, 0.8, 1.0, 1.4}) {
    const auto m = on_line(u);
    EXPECT_NEAR(points.temp_tint(m)->first, cal.temp_tint(m)->first, 0.5) << u;
  }
  // Fewer than two points, or only coincident points: nothing.
  WbCalibration one = points;
  one.points.resize(1);
  EXPECT_FALSE(one.temp_tint(kRefA).has_value());
  WbCalibration same = points;
  same.points = {points.points[0], points.points[0]};
  EXPECT_FALSE(same.temp_tint(kRefA).has_value());
}

TEST(WbCalibrationTempTint, PointTableEndsExtrapolate) {
  WbCalibration cal = *WbCalibration::from_five_presets(kNikonPresets);
  // On the first preset and on the last: their temperatures, tint 0.
  const auto first = cal.temp_tint({kNikonPresets[0][1], 1.0f, kNikonPresets[0][3]});
  EXPECT_NEAR(first->first, 3000.0, 1e-3);
  EXPECT_NEAR(first->second, 0.0, 1e-9);
  const auto last = cal.temp_tint({kNikonPresets[4][1], 1.0f, kNikonPresets[4][3]});
  EXPECT_NEAR(last->first, 8000.0, 1e-2);
  // Beyond the warm end the first segment extrapolates below 3000 K.
  const float r0 = kNikonPresets[0][1], b0 = kNikonPresets[0][3];
  const float r1 = kNikonPresets[1][1], b1 = kNikonPresets[1][3];
  // This mirrors the second preset through the first in log space, one segment length before the
  // table starts. Its mired value is 2 x 333.3 - 191.9 = 474.7, about 2106 K, still inside the 500
  // mired limit.
  const std::array<float, 3> warmer{r0 * r0 / r1, 1.0f, b0 * b0 / b1};
  const double t = cal.temp_tint(warmer)->first;
  EXPECT_LT(t, 3000.0);
  EXPECT_NEAR(1e6 / t, 2 * 1e6 / 3000.0 - 1e6 / 5210.0, 1.0);
}

TEST(WhiteXyFromTempTint, RoundTripsThroughTheLocus) {
  RawColorData color;
  color.wb_calibration = two_point();
  // Refused in turn: no multipliers, no calibration, and a zero green multiplier.
  EXPECT_FALSE(white_xy_from_temp_tint(color, std::nullopt).has_value());
  EXPECT_FALSE(white_xy_from_temp_tint(RawColorData{}, AsShotWb{2, 1, 1.5f}).has_value());
  EXPECT_FALSE(white_xy_from_temp_tint(color, AsShotWb{2, 0, 1.5f}).has_value());
  // The offsets are small enough to keep tint away from its limits of 150, since a clamped tint
  // would hide an error in the round trip.
  for (double off : {-0.1, 0.0, 0.08}) {
    const auto m = on_line(0.6, off);
    const auto tt = color.wb_calibration->temp_tint(m);
    const auto xy = white_xy_from_temp_tint(color, AsShotWb{m[0], m[1], m[2]});
    ASSERT_TRUE(xy.has_value());
    const auto back = sandrel_color::xy_to_cct(xy->x, xy->y);
    EXPECT_NEAR(back.temperature, tt->first, 0.5);
    EXPECT_NEAR(back.tint, tt->second, 0.05);
  }
}

}  // namespace
}  // namespace sandrel_raw
