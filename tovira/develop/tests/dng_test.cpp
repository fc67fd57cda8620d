/*
 * Checks how DNG camera metadata becomes a white balance and a matrix into the working space. The
 * tests follow the data: illuminant codes give an interpolation weight, the weight blends the
 * matrices of a pair, the blend links a white's chromaticity to the camera neutral, and the final
 * matrix takes balanced camera values to working colour. Expected values come from hand-made
 * diagonal matrices, from inverses and round trips, or from a second route to the same result.
 * Missing tags and unusable input are covered next to the normal cases.
 */
#include "tovira/develop/dng.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tovira_develop::dng {
namespace {

// A real camera's calibration (illuminants A and D65): the forward matrices map a balanced
// neutral to D50.
constexpr Mat3 kCm1{{0.759047, -0.22787, 0.042531, -0.502563, 1.37732, 0.491076, -0.066877,
                     0.150947, 0.900094}};
constexpr Mat3 kCm2{{0.482867, -0.070899, -0.024574, -0.489531, 1.16667, 0.274244, -0.123988,
                     0.201218, 0.610148}};
constexpr Mat3 kFm1{{0.787201, 0.113043, 0.064052, 0.265374, 0.902211, -0.167585, 0.052744,
                     -0.364541, 1.1369}};
constexpr Mat3 kFm2{{0.840001, 0.174345, -0.05005, 0.340881, 0.981246, -0.322127, 0.039232,
                     -0.209817, 0.995689}};

// Passing false leaves out the forward matrices, so the same camera can be run through the
// colour-matrix path and the forward path.
CameraColor camera(bool forward) {
  CameraColor c;
  c.color_matrix_1 = kCm1;
  c.color_matrix_2 = kCm2;
  if (forward) {
    c.forward_matrix_1 = kFm1;
    c.forward_matrix_2 = kFm2;
  }
  c.calibration_illuminant_1 = 17;
  c.calibration_illuminant_2 = 21;
  return c;
}

// Zero tint puts the white on the temperature curve itself, so a kelvin value alone names it.
WhiteXy locus(double kelvin) {
  const auto p = tovira_cms::temp_tint_to_xy(kelvin, 0.0);
  return {p.x, p.y};
}

void expect_mat_near(const Mat3& a, const Mat3& b, double tol) {
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(a.m[i], b.m[i], tol) << "element " << i;
}

TEST(DngIlluminantWeight, FollowsInverseTemperatureAndClamps) {
  const CameraColor c = camera(false);
  struct Case {
    double kelvin, weight;
  };
  // The weight belongs to illuminant 1 and is linear in 1/T, not in T: at 4000 K it is about 0.49,
  // where a blend linear in kelvin would give about 0.69. Beyond 2856 K and 6504 K it stays at 1
  // and 0.
  for (const Case& k : {Case{2856, 1.0}, Case{6504, 0.0}, Case{2000, 1.0}, Case{10000, 0.0},
                        Case{4000, (1 / 4000.0 - 1 / 6504.0) / (1 / 2856.0 - 1 / 6504.0)}}) {
    const WhiteXy w = locus(k.kelvin);
    EXPECT_NEAR(illuminant_weight(c, w.x, w.y), k.weight, 1e-6) << k.kelvin;
  }
}

TEST(DngIlluminantWeight, CodesWithoutTemperatureTakeTheirColumnDefault) {
  const WhiteXy w = locus(4000);
  const double reference = illuminant_weight(camera(false), w.x, w.y);
  // Each pair holds at least one code without a temperature, and the weight must still match that
  // of codes 17 and 21. The default thus depends on the column: the first falls back to 17's
  // temperature, the second to 21's. Code 300 shows that values above one byte are handled too.
  for (auto [c1, c2] : {std::pair<int, int>{0, 255}, {5, 8}, {0, 21}, {17, 0}, {300, 25}}) {
    CameraColor c;
    c.calibration_illuminant_1 = static_cast<std::uint16_t>(c1);
    c.calibration_illuminant_2 = static_cast<std::uint16_t>(c2);
    EXPECT_NEAR(illuminant_weight(c, w.x, w.y), reference, 1e-12) << c1 << " " << c2;
  }
  // Equal temperatures: illuminant 1 alone.
  for (auto [c1, c2] : {std::pair<int, int>{21, 21}, {1, 4}, {2, 14}}) {
    CameraColor c;
    c.calibration_illuminant_1 = static_cast<std::uint16_t>(c1);
    c.calibration_illuminant_2 = static_cast<std::uint16_t>(c2);
    for (double k : {2000.0, 5000.0, 12000.0}) {
      const WhiteXy p = locus(k);
      // With equal temperatures the denominator 1/T1 - 1/T2 is zero, so the weight has to be set
      // to 1 without dividing.
      EXPECT_EQ(illuminant_weight(c, p.x, p.y), 1.0);
    }
  }
  EXPECT_EQ(light_source_temperature(23, 0), 5003);
  EXPECT_EQ(light_source_temperature(24, 0), 3200);
  // The second argument is returned for a code that has no temperature of its own; for codes 23
  // and 24 it is ignored.
  EXPECT_EQ(light_source_temperature(6, 42), 42);
}

TEST(DngInterpolation, OneMatrixOfAPairIsUsedAloneWhateverTheWeight) {
  CameraColor lone;
  lone.color_matrix_2 = kCm2;
  lone.forward_matrix_1 = kFm1;
  lone.calibration_illuminant_1 = 17;
  lone.calibration_illuminant_2 = 21;
  CameraColor both = lone;
  // The gaps are filled with copies of the matrix already there. Blending two equal matrices gives
  // that matrix at any weight, so `both` is the reference for a matrix used alone.
  both.color_matrix_1 = kCm2;
  both.forward_matrix_2 = kFm1;
  for (double k : {2500.0, 2856.0, 4500.0, 6504.0}) {
    const WhiteXy w = locus(k);
    expect_mat_near(camera_to_xyz_d50(lone, w.x, w.y), camera_to_xyz_d50(both, w.x, w.y), 1e-12);
    expect_mat_near(xyz_to_camera(lone, w.x, w.y), kCm2, 1e-12);
  }
}

TEST(DngCalibration, AnalogBalanceTimesInterpolatedCalibration) {
  CameraColor c;
  c.analog_balance = std::array<double, 3>{2.0, 1.0, 0.5};
  c.camera_calibration_1 = Mat3::diagonal(1.0, 1.0, 1.0);
  c.camera_calibration_2 = Mat3::diagonal(3.0, 1.0, 1.0);
  // The weight 0.25 applies to calibration 1: 0.25 * 1 + 0.75 * 3 = 2.5, and the analog balance of
  // 2 makes it 5. Without any tags the product is exactly the identity.
  expect_mat_near(calibration_product(c, 0.25), Mat3::diagonal(5.0, 1.0, 0.5), 1e-12);
  expect_mat_near(calibration_product(CameraColor{}, 0.3), Mat3::identity(), 0);
  // The calibration scales the camera side of the colour matrix.
  c.color_matrix_1 = kCm1;
  // Equal illuminants fix the weight at 1, so calibration 2 with its 3.0 drops out and the analog
  // balance alone is left on the diagonal.
  c.calibration_illuminant_1 = 21;
  c.calibration_illuminant_2 = 21;
  const Mat3 got = xyz_to_camera(c, 0.3127, 0.329);
  expect_mat_near(got, Mat3::mul(Mat3::diagonal(2.0, 1.0, 0.5), kCm1), 1e-12);
}

TEST(DngNeutralToXy, ConvergesOrFallsBack) {
  CameraColor identity;
  identity.color_matrix_1 = Mat3::identity();
  identity.color_matrix_2 = Mat3::identity();
  // Under identity matrices the neutral is the XYZ value itself, so (1, 1, 1) gives x = y = 1/3.
  const WhiteXy w = neutral_to_xy(identity, {1.0, 1.0, 1.0});
  EXPECT_NEAR(w.x, 1.0 / 3.0, 1e-9);
  EXPECT_NEAR(w.y, 1.0 / 3.0, 1e-9);
  // Neither triple has a positive sum, so no usable chromaticity follows from it and D50 is
  // returned.
  EXPECT_EQ(neutral_to_xy(identity, {-1.0, -1.0, 1.0}), kD50White);
  EXPECT_EQ(neutral_to_xy(identity, {0.0, 0.0, 0.0}), kD50White);
  // A singular colour matrix: the first estimate stands.
  CameraColor singular;
  singular.color_matrix_1 = Mat3::diagonal(1.0, 1.0, 0.0);
  EXPECT_EQ(neutral_to_xy(singular, {1.0, 1.0, 1.0}), kD50White);
  // The clamp to [0.1, 0.7].
  const WhiteXy far = neutral_to_xy(identity, {1.0, 0.001, 0.001});
  EXPECT_EQ(far.x, 0.7);
  EXPECT_EQ(far.y, 0.1);
}

TEST(DngNeutralToXy, RoundTripsTheNeutralOfAWhite) {
  for (bool forward : {false, true}) {
    const CameraColor c = camera(forward);
    for (double k : {3000.0, 4300.0, 5500.0, 7000.0}) {
      const WhiteXy white = locus(k);
      const auto m = wb_multipliers(c, white.x, white.y);
      // Multipliers are the inverse neutral up to a common scale, and chromaticity ignores scale,
      // so their reciprocals serve as the neutral. Finding the white again needs iteration,
      // because the matrix depends on the white being sought.
      const WhiteXy got = neutral_to_xy(c, {1.0 / m[0], 1.0 / m[1], 1.0 / m[2]});
      EXPECT_NEAR(got.x, white.x, 1e-6) << k;
      EXPECT_NEAR(got.y, white.y, 1e-6) << k;
    }
  }
}

TEST(DngMultipliers, InverseNeutralSmallestOne) {
  // Colour matrices chosen so that the white's camera neutral is a given triple.
  const WhiteXy white{0.3127, 0.329};
  const auto xyz = *tovira_cms::xy_to_xyz(white.x, white.y);
  struct Case {
    std::array<double, 3> neutral, multipliers;
  };
  // Reciprocals are scaled so that the smallest is 1: (0.25, 0.5, 0.4) gives (4, 2, 2.5) and then
  // (2, 1, 1.25). A zero component gets the multiplier 1 instead of an infinite one.
  for (const Case& k : {Case{{0.5, 1.0, 0.8}, {2.0, 1.0, 1.25}}, Case{{0.5, 1.0, 0.0}, {2.0, 1.0, 1.0}},
                        Case{{0.25, 0.5, 0.4}, {2.0, 1.0, 1.25}}}) {
    CameraColor c;
    // Dividing by the white's XYZ cancels it in the product, so the camera neutral is exactly
    // k.neutral.
    c.color_matrix_1 = Mat3::diagonal(k.neutral[0] / xyz[0], k.neutral[1] / xyz[1],
                                      k.neutral[2] / xyz[2]);
    c.calibration_illuminant_1 = 21;
    c.calibration_illuminant_2 = 21;
    const auto m = wb_multipliers(c, white.x, white.y);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(m[i], k.multipliers[i], 1e-12);
  }
  // An unusable white: the neutral (1, 1, 1).
  const auto unit = wb_multipliers(camera(false), 0.3, 0.0);
  EXPECT_EQ(unit, (std::array<double, 3>{1.0, 1.0, 1.0}));
}

TEST(DngCameraToWorking, BalancedNeutralGoesToTheWorkingWhite) {
  for (bool forward : {false, true}) {
    const CameraColor c = camera(forward);
    for (double k : {2856.0, 3800.0, 5003.0, 6504.0, 9000.0}) {
      const WhiteXy white = locus(k);
      const CameraToWorking cw = camera_to_working(c, white.x, white.y);
      EXPECT_FALSE(cw.no_color_matrix);
      EXPECT_EQ(std::min({cw.wb_multipliers[0], cw.wb_multipliers[1], cw.wb_multipliers[2]}),
                1.0f);
      // The white's camera neutral times its multipliers is balanced (equal values) and comes
      // out as the working white, each component 1.
      const tovira_cms::Vec3 out = cw.matrix.apply({1.0, 1.0, 1.0});
      // The forward matrices are rounded figures whose rows sum to D50 only approximately
      // (0.964296, 1.0 and 0.825103 for the first), hence the looser tolerance.
      for (double v : out) EXPECT_NEAR(v, 1.0, forward ? 1e-4 : 1e-9) << k;
    }
  }
}

TEST(DngCameraToWorking, CameraWithoutMatrixIsLinearSrgb) {
  CameraColor c;
  c.baseline_exposure = 0.5;
  const CameraToWorking cw = camera_to_working(c, 0.3127, 0.329);
  EXPECT_TRUE(cw.no_color_matrix);
  EXPECT_EQ(cw.baseline_exposure, 0.5);
  EXPECT_EQ(cw.white_xy, (std::array<double, 2>{0.3127, 0.329}));
  // The published linear BT.709 to BT.2020 conversion.
  const Mat3 bt709_to_2020{{0.6274, 0.3293, 0.0433, 0.0691, 0.9195, 0.0114, 0.0164, 0.0880,
                            0.8956}};
  expect_mat_near(cw.matrix, bt709_to_2020, 2e-4);
  // Moving between whites needs camera matrices, so here there is no result and the caller must
  // check for that.
  EXPECT_FALSE(camera_to_working_pair(c, 0.3127, 0.329, 0.44757, 0.40745).has_value());
}

TEST(DngCameraToWorkingPair, MovesBetweenWhites) {
  for (bool forward : {false, true}) {
    const CameraColor c = camera(forward);
    const WhiteXy a = locus(3200);
    const WhiteXy b = locus(6000);
    const auto same = camera_to_working_pair(c, a.x, a.y, a.x, a.y);
    ASSERT_TRUE(same.has_value());
    expect_mat_near(*same, Mat3::identity(), 1e-9);
    // Developed at white a, then moved to b: the same as developing at b.
    const auto pair = camera_to_working_pair(c, a.x, a.y, b.x, b.y);
    ASSERT_TRUE(pair.has_value());
    const CameraToWorking at_a = camera_to_working(c, a.x, a.y);
    const CameraToWorking at_b = camera_to_working(c, b.x, b.y);
    const tovira_cms::Vec3 raw{0.2, 0.5, 0.3};
    const auto balanced = [&](const CameraToWorking& cw) {
      return tovira_cms::Vec3{raw[0] * cw.wb_multipliers[0], raw[1] * cw.wb_multipliers[1],
                              raw[2] * cw.wb_multipliers[2]};
    };
    // The input was balanced with the multipliers of white a, so the pair matrix has to swap those
    // for b's as well as change the colour matrix.
    const tovira_cms::Vec3 moved = pair->apply(at_a.matrix.apply(balanced(at_a)));
    const tovira_cms::Vec3 direct = at_b.matrix.apply(balanced(at_b));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(moved[i], direct[i], 1e-6);
  }
}

TEST(DngCameraToXyz, ForwardPathFallsBackOnBadReferenceNeutral) {
  // A camera blind in blue: the reference neutral has a zero component, so the forward
  // matrices are not used.
  CameraColor c = camera(true);
  Mat3 blind = kCm1;
  // Elements 6 to 8 are the third row, so the blue response is zero for any XYZ.
  blind.m[6] = blind.m[7] = blind.m[8] = 0.0;
  c.color_matrix_1 = blind;
  c.color_matrix_2 = blind;
  CameraColor no_forward = c;
  no_forward.forward_matrix_1.reset();
  no_forward.forward_matrix_2.reset();
  const WhiteXy w = locus(5000);
  expect_mat_near(camera_to_xyz_d50(c, w.x, w.y), camera_to_xyz_d50(no_forward, w.x, w.y), 0);
  // At D50 itself the colour-matrix path adapts nothing.
  const CameraColor cm = camera(false);
  const Mat3 at_d50 = camera_to_xyz_d50(cm, kD50White.x, kD50White.y);
  // A tolerance of 0 demands exactly the plain inverse; even an adaptation that is nearly the
  // identity would fail.
  expect_mat_near(at_d50, *xyz_to_camera(cm, kD50White.x, kD50White.y).inverse(), 0);
}

}  // namespace
}  // namespace tovira_develop::dng
