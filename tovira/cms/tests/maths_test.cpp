/*
 * Checks the colour maths: matrix inversion, white adaptation, RGB matrices built from primaries,
 * conversion between temperature with tint and chromaticity, and resampling of curve tables. Most
 * tests rest on a property that must hold, such as a white landing on a white, a product giving
 * the identity or a round trip returning its input, and only some on fixed numbers. Unusable input
 * is covered throughout, because some functions answer it with an empty optional and others with a
 * fallback value.
 */
#include "tovira/cms/maths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovira_cms {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The x, y pairs run red, green, blue, white, so xy[1] is red's y, xy[3] green's y and xy[7] the
// white's y, which the tests below overwrite.
const Primaries kSrgb{{0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.329}};
const Primaries kProPhoto{{0.7347, 0.2653, 0.1596, 0.8404, 0.0366, 0.0001, 0.3457, 0.3585}};

void expect_near(const Mat3& a, const Mat3& b, double tol) {
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(a.m[i], b.m[i], tol) << "element " << i;
}

TEST(Mat3, InverseRefusesWhatCannotBeInverted) {
  // NaN compares false with any threshold, so a plain "determinant too small" test would let it
  // through. The last matrix is finite but has one axis vastly smaller than the others.
  const Mat3 refused[] = {Mat3{}, Mat3::diagonal(1, kNan, 1), Mat3::diagonal(1, kInf, 1),
                          Mat3::diagonal(1, 1, 1e-13)};
  for (const Mat3& m : refused) EXPECT_FALSE(m.inverse().has_value());
  // The singular test is relative: tiny and huge scales invert.
  for (double s : {1e6, 1e-6}) {
    // At 1e-6 the determinant is 1e-18, far below the 1e-13 refused above, yet all axes share one
    // scale and the inverse is accurate.
    const auto inv = Mat3::diagonal(s, s, s).inverse();
    ASSERT_TRUE(inv.has_value());
    // The tolerance grows with the inverse's entries: for s = 1e-6 they are 1e6 and may be off by
    // 1e-6.
    expect_near(*inv, Mat3::diagonal(1 / s, 1 / s, 1 / s), 1e-12 / s);
  }
  // Not symmetric, with determinant 25, so an inverse that came out transposed would not give the
  // identity.
  const Mat3 a{{2, 1, 0, 0, 3, 1, 1, 0, 4}};
  expect_near(Mat3::mul(a, *a.inverse()), Mat3::identity(), 1e-15);
}

TEST(Adaptation, GuardsTheWhites) {
  expect_near(*adaptation_matrix(kD65, kD65), Mat3::identity(), 1e-15);
  EXPECT_FALSE(adaptation_matrix({0, 0, 0}, kD50).has_value());
  EXPECT_FALSE(adaptation_matrix(kD65, {-1.0, 1.0, 1.0}).has_value());
  // The defining property of an adaptation: the source white lands on the destination white.
  const Vec3 w = bradford_matrix(kD65, kD50).apply(kD65);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(w[i], kD50[i], 1e-12);
}

TEST(RgbMatrices, FromPrimaries) {
  const Mat3 m = rgb_to_xyz_matrix(kSrgb);
  // The published sRGB rows.
  expect_near(m, Mat3{{0.4123907992659593, 0.357584339383878, 0.1804807884018343,
                       0.21263900587151024, 0.715168678767756, 0.07219231536073371,
                       0.01933081871559182, 0.11919477979462598, 0.9505321522496607}},
              1e-12);
  Primaries bad = kSrgb;
  // Green's y becomes 0. Turning x, y into XYZ divides by y, so these primaries have no matrix,
  // and the result is the identity rather than an empty optional.
  bad.xy[3] = 0.0;
  EXPECT_EQ(rgb_to_xyz_matrix(bad), Mat3::identity());
  bad.xy[3] = -0.2;
  EXPECT_EQ(rgb_to_xyz_matrix(bad), Mat3::identity());

  expect_near(rgb_to_rgb_matrix(kSrgb, kSrgb), Mat3::identity(), 1e-12);
  // Across whites the Bradford step maps source white onto destination white.
  const Vec3 white = rgb_to_rgb_matrix(kSrgb, kProPhoto).apply({1, 1, 1});
  for (double v : white) EXPECT_NEAR(v, 1.0, 1e-12);
  expect_near(white_balance_matrix(kSrgb, 0.3127, 0.329), Mat3::identity(), 1e-12);
  // Read from the inside out: the new white as XYZ, then its RGB in the unbalanced space, then the
  // balance, which must bring it to (1, 1, 1).
  const Vec3 balanced = white_balance_matrix(kSrgb, 0.3457, 0.3585)
                            .apply(rgb_to_xyz_matrix(kSrgb).inverse()->apply(
                                *xy_to_xyz(0.3457, 0.3585)));
  for (double v : balanced) EXPECT_NEAR(v, 1.0, 1e-12);
}

TEST(RgbMatrices, XyzToRgbUnderAWhite) {
  // At the space's own white it is the plain inverse.
  expect_near(xyz_to_rgb_matrix_at(kSrgb, 0.3127, 0.329), *rgb_to_xyz_matrix(kSrgb).inverse(),
              1e-12);
  // The XYZ of another white comes out as RGB white; so does it for an unusable white, read as
  // the space's own.
  const Vec3 d50 = *xy_to_xyz(0.3457, 0.3585);
  for (double v : xyz_to_rgb_matrix_at(kSrgb, 0.3457, 0.3585).apply(d50)) EXPECT_NEAR(v, 1, 1e-12);
  expect_near(xyz_to_rgb_matrix_at(kSrgb, kNan, 0.329), *rgb_to_xyz_matrix(kSrgb).inverse(),
              1e-12);
  // A white with y = 0 is as unusable as the NaN one, though both its coordinates are finite.
  expect_near(xyz_to_rgb_matrix_at(kSrgb, 0.3, 0.0), *rgb_to_xyz_matrix(kSrgb).inverse(), 1e-12);
}

TEST(RgbMatrices, OklabFallback) {
  const auto good = OklabMatrices::for_space(kSrgb);
  const auto pair = rgb_to_oklab_lms(kSrgb);
  ASSERT_TRUE(pair.has_value());
  EXPECT_FLOAT_EQ(good.forward[0], static_cast<float>(pair->first.m[0]));
  // Unusable primaries fall back to the identity RGB matrix, i.e. M1 itself.
  Primaries bad = kSrgb;
  // Spoils red's y and the white's y.
  bad.xy[1] = kNan;
  bad.xy[7] = kNan;
  EXPECT_FLOAT_EQ(OklabMatrices::for_space(bad).forward[0], 0.8189330101f);
}

TEST(Temperature, DefaultsAndClamps) {
  // A NaN temperature counts as 6500, while 500 below is raised to the lower limit of 1000.
  const Xy d = temp_tint_to_xy(kNan, 0);
  const Xy t6500 = temp_tint_to_xy(6500, 0);
  EXPECT_EQ(d.x, t6500.x);
  const Xy low = temp_tint_to_xy(500, 0);
  const Xy t1000 = temp_tint_to_xy(1000, 0);
  EXPECT_EQ(low.x, t1000.x);
  EXPECT_EQ(low.y, t1000.y);
  // A tint that is not finite counts as 0.
  EXPECT_EQ(temp_tint_to_xy(5000, kInf).x, temp_tint_to_xy(5000, 0).x);
  EXPECT_EQ(temp_tint_to_xy(5000, kNan).y, temp_tint_to_xy(5000, 0).y);
  // The v coordinate of CIE 1960, in which a positive tint must raise the point.
  auto v_of = [](Xy p) { return 6 * p.y / (-2 * p.x + 12 * p.y + 3); };
  EXPECT_GT(v_of(temp_tint_to_xy(5000, 20)), v_of(temp_tint_to_xy(5000, 0)));
  // With y = 0 there is no usable chromaticity, so the neutral default of 6500 without tint comes
  // back.
  const TempTint zero = xy_to_temp_tint(1.5, 0.0);
  EXPECT_EQ(zero.temperature, 6500.0);
  EXPECT_EQ(zero.tint, 0.0);
}

TEST(Temperature, LocusIsContinuousAtTheSeams) {
  // The two temperatures where the locus passes from one formula to another. At 25000 the points
  // compared are only 0.00005 apart, so a larger difference in u or v would be a jump.
  for (double t : {1667.0, 25000.0}) {
    const Uv a = cct_to_uv(t * (1 - 1e-9));
    const Uv b = cct_to_uv(t * (1 + 1e-9));
    EXPECT_NEAR(a.u, b.u, 1e-9);
    EXPECT_NEAR(a.v, b.v, 1e-9);
  }
}

TEST(Temperature, RoundTrips) {
  struct Case {
    double t, tint;
  };
  // The cases lie on both sides of each seam, from the lower temperature limit up to 100000.
  for (const Case c : {Case{1000, 0}, Case{2000, 10}, Case{3200, -15}, Case{5000, 5},
                       Case{6500, 0}, Case{9000, 20}, Case{30000, -5}, Case{100000, 0}}) {
    const Xy p = temp_tint_to_xy(c.t, c.tint);
    const TempTint back = xy_to_temp_tint(p.x, p.y);
    // A relative tolerance: 0.13 at 6500 but 2 at 100000.
    EXPECT_NEAR(back.temperature, c.t, c.t * 2e-5) << c.t;
    EXPECT_NEAR(back.tint, c.tint, 0.01) << c.t;
  }
  const TempTint d65 = xy_to_temp_tint(0.3127, 0.329);
  EXPECT_NEAR(d65.temperature, 6502, 1.5);
  // Daylight whites lie off the black-body locus, so even D65 has a tint well away from 0.
  EXPECT_NEAR(d65.tint, 9.5, 0.3);
  const TempTint d50 = xy_to_temp_tint(0.3457, 0.3585);
  EXPECT_NEAR(d50.temperature, 4997, 1.5);
  EXPECT_NEAR(d50.tint, 9.5, 0.3);
}

TEST(CurveTables, ResampleAndCompose) {
  // Sizes are held between 2 and 65536, and an empty table stands for the identity ramp.
  EXPECT_EQ(curve::resample({}, 0), (std::vector<float>{0.0f, 1.0f}));
  EXPECT_EQ(curve::resample({}, 100000).size(), 65536u);
  const float one[] = {0.25f};
  EXPECT_EQ(curve::resample(one, 3), (std::vector<float>{0.25f, 0.25f, 0.25f}));
  const float ramp[] = {0.0f, 0.5f, 1.0f};
  // Output i reads position i * 2 / 4 of the input, so output 1 falls midway between 0.0 and 0.5.
  EXPECT_EQ(curve::resample(ramp, 5), (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f, 1.0f}));
  EXPECT_EQ(curve::compose({}, {}, 3), (std::vector<float>{0.0f, 0.5f, 1.0f}));
  // Inner values outside [0, 1] are clamped; with an empty outer that is the result.
  const float wild[] = {-0.5f, 1.5f};
  EXPECT_EQ(curve::compose({}, wild, 2), (std::vector<float>{0.0f, 1.0f}));
  const float square[] = {0.0f, 0.25f, 1.0f};
  // The clamp comes before the outer lookup: -0.5 and 1.5 become 0 and 1, the two ends of square.
  EXPECT_EQ(curve::compose(square, wild, 2), (std::vector<float>{0.0f, 1.0f}));
  EXPECT_EQ(curve::compose(square, ramp, 3), (std::vector<float>{0.0f, 0.25f, 1.0f}));
}

}  // namespace
}  // namespace tovira_cms
