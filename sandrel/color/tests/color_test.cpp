/*
 * Checks the colour maths against quoted reference numbers and against properties that must hold
 * for any correct matrix, such as white mapping to white and a matrix times its inverse giving the
 * identity. The small vector helpers apply the matrices independently of the code under test.
 * Exact comparisons are used where the result must be bit-identical, tolerances where rounding is
 * expected. The later tests cover the temperature and tint conversions, the luminance weights and
 * the shared OkLab matrices.
 */
#include "sandrel/color/color.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace sandrel_color {
namespace {

using Vec = std::array<double, 3>;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

Vec mul_vec(const Mat3& m, const Vec& v) {
  return {m.at(0, 0) * v[0] + m.at(0, 1) * v[1] + m.at(0, 2) * v[2],
          m.at(1, 0) * v[0] + m.at(1, 1) * v[1] + m.at(1, 2) * v[2],
          m.at(2, 0) * v[0] + m.at(2, 1) * v[1] + m.at(2, 2) * v[2]};
}

// XYZ of a chromaticity scaled to Y = 1, the scale the conversion matrices use for white. For x =
// 0.3127, y = 0.3290 this gives about (0.9505, 1, 1.0891). y must not be zero.
Vec xyz_of(Chromaticity c) { return {c.x / c.y, 1.0, (1.0 - c.x - c.y) / c.y}; }

void expect_mat_near(const Mat3& got, const Mat3& want, double tol) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(got.at(r, c), want.at(r, c), tol) << "row " << r << " col " << c;
    }
  }
}

void expect_vec_near(const Vec& got, const Vec& want, double tol) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

// These repeat the decimals of the white points in RgbSpace exactly, which matters because
// bradford treats whites as equal only when they match exactly.
constexpr Chromaticity kD65{0.3127, 0.3290};
constexpr Chromaticity kD50{0.3457, 0.3585};

// ProPhoto is the one space here with a D50 white, so pairing the spaces with each other covers
// both the adapted and the unadapted conversions.
const RgbSpace* const kAllSpaces[] = {&RgbSpace::SRGB, &RgbSpace::REC2020, &RgbSpace::DISPLAY_P3,
                                      &RgbSpace::ADOBE_RGB, &RgbSpace::PROPHOTO};

// Values quoted to seven decimals are within half a unit of the seventh decimal.
constexpr double kSeven = 5.1e-8;

TEST(Mat3, MulIsRowByColumnAndNotCommutative) {
  const Mat3 a{{1, 2, 3, 4, 5, 6, 7, 8, 10}};
  const Mat3 b{{0, 1, 0, 0, 0, 1, 1, 0, 0}};  // a permutation
  // The permutation on the right reorders the columns of a, so row 1 2 3 becomes 3 1 2; on the
  // left, in the next check, it reorders the rows. Swapped operands or a transposed product would
  // therefore show up.
  EXPECT_EQ(Mat3::mul(a, b), (Mat3{{3, 1, 2, 6, 4, 5, 10, 7, 8}}));
  EXPECT_EQ(Mat3::mul(b, a), (Mat3{{4, 5, 6, 7, 8, 10, 1, 2, 3}}));
  EXPECT_EQ(Mat3::mul(a, Mat3::identity()), a);
  EXPECT_EQ(Mat3::mul(Mat3::identity(), a), a);
}

TEST(Mat3, ToF32KeepsOrder) {
  const Mat3 a{{0.1, -2.5, 3, 4, 5, 6, 7, 8, 1e-3}};
  const auto f = a.to_f32();
  // The expected value is narrowed too, because 0.1 as a float differs from 0.1 as a double.
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(f[i], static_cast<float>(a.m[i])) << i;
}

TEST(RgbSpace, NamesAreTheLookupKeys) {
  EXPECT_EQ(RgbSpace::SRGB.name, "sRGB");
  EXPECT_EQ(RgbSpace::REC2020.name, "Rec.2020");
  EXPECT_EQ(RgbSpace::DISPLAY_P3.name, "Display P3");
  EXPECT_EQ(RgbSpace::ADOBE_RGB.name, "Adobe RGB (1998) compatible");
  EXPECT_EQ(RgbSpace::PROPHOTO.name, "ProPhoto RGB");
}

TEST(Bradford, D65ToD50) {
  const Mat3 want{{1.0479298, 0.0229469, -0.0501923,  //
                   0.0296278, 0.9904344, -0.0170738,  //
                   -0.0092430, 0.0150552, 0.7518743}};
  expect_mat_near(bradford(kD65, kD50), want, kSeven);
}

TEST(Bradford, MapsSourceWhiteToDestinationWhiteAndInvertsBack) {
  // The loops run over ordered pairs, so each white serves as source and as destination, including
  // the pairs of a white with itself.
  const Chromaticity whites[] = {kD65, kD50, {0.44757, 0.40745}, {0.2831, 0.2971}};
  for (const auto& s : whites) {
    for (const auto& d : whites) {
      const Mat3 m = bradford(s, d);
      expect_vec_near(mul_vec(m, xyz_of(s)), xyz_of(d), 1e-12);
      expect_mat_near(Mat3::mul(bradford(d, s), m), Mat3::identity(), 1e-12);
    }
  }
}

TEST(Bradford, EqualWhitesGiveTheExactIdentity) {
  for (const auto* s : kAllSpaces) EXPECT_EQ(bradford(s->white, s->white), Mat3::identity());
  // Exact comparison only: a white a hair away is adapted, not passed through.
  EXPECT_NE(bradford(kD65, {0.3127, 0.3290 + 1e-12}), Mat3::identity());
}

TEST(RgbToXyz, SrgbRows) {
  const Mat3 want{{0.4123908, 0.3575843, 0.1804808,  //
                   0.2126390, 0.7151687, 0.0721923,  //
                   0.0193308, 0.1191948, 0.9505322}};
  expect_mat_near(rgb_to_xyz(RgbSpace::SRGB), want, kSeven);
}

TEST(RgbToXyz, EverySpaceMapsWhiteToItsWhitePointAndInverts) {
  for (const auto* s : kAllSpaces) {
    SCOPED_TRACE(std::string(s->name));
    const Mat3 m = rgb_to_xyz(*s);
    // Linear RGB (1, 1, 1) is the white of the space, so the row sums must give its XYZ at Y = 1.
    expect_vec_near(mul_vec(m, {1, 1, 1}), xyz_of(s->white), 1e-12);
    // Primaries keep their chromaticity: column j is proportional to XYZ of primary j.
    const Chromaticity prim[] = {s->red, s->green, s->blue};
    for (int j = 0; j < 3; ++j) {
      // Dividing a column by X + Y + Z cancels the scale given to that primary and leaves its xy.
      // For sRGB red, 0.4123908 / 0.6443606 is 0.64.
      const double sum = m.at(0, j) + m.at(1, j) + m.at(2, j);
      EXPECT_NEAR(m.at(0, j) / sum, prim[j].x, 1e-12);
      EXPECT_NEAR(m.at(1, j) / sum, prim[j].y, 1e-12);
    }
    // The tolerance is wider than for the white check because this product also carries the
    // rounding of the matrix inversion.
    expect_mat_near(Mat3::mul(xyz_to_rgb(*s), m), Mat3::identity(), 1e-9);
  }
}

TEST(RgbToXyz, CollinearPrimariesFallBack) {
  // Primaries on one line y = 0.5, chosen exactly representable so the determinant is exactly 0.
  const RgbSpace flat{"flat", {0.125, 0.5}, {0.25, 0.5}, {0.375, 0.5}, {0.3127, 0.3290}};
  // The primaries at unit scale: each column is x/y, 1, (1-x-y)/y, so the first is 0.125/0.5 =
  // 0.25, 1 and 0.375/0.5 = 0.75. With a zero determinant no scales can be solved for the white,
  // and the columns stay as they are.
  const Mat3 p{{0.25, 0.5, 0.75, 1, 1, 1, 0.75, 0.5, 0.25}};
  EXPECT_EQ(rgb_to_xyz(flat), p);
  EXPECT_EQ(xyz_to_rgb(flat), Mat3::identity());
}

TEST(RgbToXyz, ZeroYPrimaryPropagatesNonFinite) {
  // Red has y = 0, so its x/y term divides by zero. The result has to show this as infinity or NaN
  // instead of a plausible matrix.
  const RgbSpace bad{"bad", {0.64, 0.0}, {0.30, 0.60}, {0.15, 0.06}, {0.3127, 0.3290}};
  const Mat3 m = rgb_to_xyz(bad);
  bool any_non_finite = false;
  for (double v : m.m) any_non_finite = any_non_finite || !std::isfinite(v);
  EXPECT_TRUE(any_non_finite);
}

TEST(RgbToRgb, SameWhiteIsExactlyThePrimariesConversion) {
  for (const auto* s : kAllSpaces) {
    for (const auto* d : kAllSpaces) {
      // Exact comparison on purpose, matching the rule in bradford. This skips the pairs of
      // ProPhoto with another space but keeps ProPhoto with itself.
      if (s->white.x != d->white.x || s->white.y != d->white.y) continue;
      // Bit equality is possible because adaptation between equal whites is the exact identity,
      // and multiplying by it adds no rounding.
      EXPECT_EQ(rgb_to_rgb(*s, *d), Mat3::mul(xyz_to_rgb(*d), rgb_to_xyz(*s)))
          << s->name << " -> " << d->name;
    }
  }
}

TEST(RgbToRgb, WhiteStaysWhiteAcrossWhitePoints) {
  for (const auto* s : kAllSpaces) {
    for (const auto* d : kAllSpaces) {
      // Holds across different whites as well: adaptation carries the source white onto the
      // destination white, which is (1, 1, 1) again in the destination space.
      expect_vec_near(mul_vec(rgb_to_rgb(*s, *d), {1, 1, 1}), {1, 1, 1}, 1e-9);
    }
  }
  // ProPhoto (D50) to sRGB (D65) is the adapted chain, not the bare primaries conversion.
  const Mat3 want = Mat3::mul(Mat3::mul(xyz_to_rgb(RgbSpace::SRGB), bradford(kD50, kD65)),
                              rgb_to_xyz(RgbSpace::PROPHOTO));
  expect_mat_near(rgb_to_rgb(RgbSpace::PROPHOTO, RgbSpace::SRGB), want, 1e-15);
}

TEST(CctToUv, KnownPoints) {
  struct Case {
    double kelvin;
    double u;
    double v;
  };
  // 900 K, -50 K and NaN all count as 1000 K and so expect its point. 100000 K is 10 mired, beyond
  // the 40 mired of 25000 K, and tests the chord at the hot end.
  const Case cases[] = {
      {6500, 0.2004130, 0.3103703},   {1000, 0.4551102, 0.3622234},
      {900, 0.4551102, 0.3622234},    {-50, 0.4551102, 0.3622234},
      {kNan, 0.4551102, 0.3622234},    {100000, 0.1801081, 0.2653172},
  };
  for (const auto& c : cases) {
    const Uv uv = cct_to_uv(c.kelvin);
    EXPECT_NEAR(uv.u, c.u, kSeven) << c.kelvin;
    EXPECT_NEAR(uv.v, c.v, kSeven) << c.kelvin;
  }
  // Infinity corresponds to 0 mired, where the chord still has a finite point.
  const Uv at_inf = cct_to_uv(std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isfinite(at_inf.u) && std::isfinite(at_inf.v));
}

TEST(CctToUv, ContinuousWhereTheChordsMeetTheLocus) {
  for (double edge : {1667.0, 25000.0}) {
    // The neighbouring doubles on both sides of the edge make any gap between the chord and the
    // locus formula visible, since the temperature itself barely changes.
    const Uv below = cct_to_uv(std::nextafter(edge, 0.0));
    const Uv at = cct_to_uv(edge);
    const Uv above = cct_to_uv(std::nextafter(edge, 1e9));
    EXPECT_NEAR(below.u, at.u, 1e-12) << edge;
    EXPECT_NEAR(below.v, at.v, 1e-12) << edge;
    EXPECT_NEAR(above.u, at.u, 1e-12) << edge;
    EXPECT_NEAR(above.v, at.v, 1e-12) << edge;
  }
}

TEST(XyToCct, KnownChromaticities) {
  struct Case {
    double x, y;
    double kelvin, kelvin_tol;
    double tint, tint_tol;
  };
  // A temperature tolerance of 0 marks a row whose temperature is not checked; the last two rows
  // are there for the sign and size of the tint.
  const Case cases[] = {
      {0.31271, 0.32902, 6501.04, 0.006, 9.53, 0.006},   // D65
      {0.44757, 0.40745, 2847.76, 0.006, -0.23, 0.006},  // illuminant A
      {0.33, 0.36, 5600.0, 0.0, 31.3, 0.06},             // greenish: positive tint
      {0.33, 0.31, 5600.0, 0.0, -47.4, 0.06},            // magenta: negative tint
  };
  for (const auto& c : cases) {
    const CctTint r = xy_to_cct(c.x, c.y);
    if (c.kelvin_tol > 0) {
      EXPECT_NEAR(r.temperature, c.kelvin, c.kelvin_tol) << c.x << "," << c.y;
    }
    EXPECT_NEAR(r.tint, c.tint, c.tint_tol) << c.x << "," << c.y;
  }
}

TEST(XyToCct, RoundTripsPointsOnTheLocus) {
  for (double t : {1200.0, 2000.0, 3200.0, 5000.0, 9000.0, 20000.0, 40000.0}) {
    const Uv p = cct_to_uv(t);
    // Inverts the CIE 1960 projection: x = 3u / (2u - 8v + 4) and y = 2v over the same divisor.
    // For 6500 K, u = 0.2004130 and v = 0.3103703 give a divisor of about 1.9179, hence x of about
    // 0.3135 and y of about 0.3237.
    const double den = 2 * p.u - 8 * p.v + 4;
    const CctTint r = xy_to_cct(3 * p.u / den, 2 * p.v / den);
    // The tolerance grows with the temperature: 0.0012 K at 1200 K, 0.04 K at 40000 K.
    EXPECT_NEAR(r.temperature, t, t * 1e-6) << t;
    EXPECT_NEAR(r.tint, 0.0, 1e-3) << t;
  }
}

TEST(XyToCct, FarFromTheLocusStaysInRange) {
  const std::pair<double, double> points[] = {{0.1, 0.8}, {0.7, 0.29}, {0.05, 0.05}, {0.0, 0.0},
                                              {0.6, 0.05}, {0.2, 0.1}};
  for (const auto& [x, y] : points) {
    const CctTint r = xy_to_cct(x, y);
    EXPECT_GE(r.temperature, 1000.0) << x << "," << y;
    EXPECT_LE(r.temperature, 50000.0) << x << "," << y;
    EXPECT_TRUE(std::isfinite(r.tint)) << x << "," << y;
  }
}

TEST(XyToCct, NanGivesFortyThousandKelvinAndNanTint) {
  const std::pair<double, double> points[] = {{kNan, 0.33}, {0.31, kNan}, {kNan, kNan}};
  for (const auto& [x, y] : points) {
    const CctTint r = xy_to_cct(x, y);
    EXPECT_NEAR(r.temperature, 40000.0, 1e-6);
    // The temperature stays finite for NaN input, so only the tint reveals that the chromaticity
    // was unusable.
    EXPECT_TRUE(std::isnan(r.tint));
  }
}

TEST(Luminance2020, Weights) {
  EXPECT_FLOAT_EQ(luminance_2020(1, 0, 0), 0.2627f);
  EXPECT_FLOAT_EQ(luminance_2020(0, 1, 0), 0.6780f);
  EXPECT_FLOAT_EQ(luminance_2020(0, 0, 1), 0.0593f);
  // The weights add up to 1, so white has luminance 1; the tolerance covers the float sum.
  EXPECT_NEAR(luminance_2020(1, 1, 1), 1.0f, 1e-6f);
}

std::array<float, 3> mul_vec_f(const std::array<float, 9>& m, const std::array<float, 3>& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

std::array<float, 3> to_lab(const OklabMatrices& ok, const std::array<float, 3>& rgb) {
  auto lms = mul_vec_f(ok.to_lms, rgb);
  // std::cbrt keeps the sign, as the matrices require; std::pow with exponent 1/3 would give NaN
  // for a negative component.
  for (float& c : lms) c = std::cbrt(c);
  return mul_vec_f(ok.to_lab, lms);
}

std::array<float, 3> from_lab(const OklabMatrices& ok, const std::array<float, 3>& lab) {
  auto lms = mul_vec_f(ok.from_lab, lab);
  // The cube keeps the sign too, so it undoes the cube root for negative components as well.
  for (float& c : lms) c = c * c * c;
  return mul_vec_f(ok.from_lms, lms);
}

TEST(Oklab, PublishedConstantsAndWhiteIsNeutral) {
  const OklabMatrices& ok = oklab_matrices();
  EXPECT_EQ(ok.to_lab[0], 0.2104542553f);
  EXPECT_EQ(ok.to_lab[1], 0.7936177850f);
  EXPECT_EQ(ok.from_lab[0], 1.0f);
  EXPECT_EQ(ok.from_lab[2], 0.2158037573f);
  // The published M1 was fitted to a white a hair from the four-decimal D65 of Rec.2020, so the
  // white lands a few 1e-4 from neutral.
  const auto white = to_lab(ok, {1, 1, 1});
  EXPECT_NEAR(white[0], 1.0f, 5e-4f);
  EXPECT_NEAR(white[1], 0.0f, 5e-4f);
  EXPECT_NEAR(white[2], 0.0f, 5e-4f);
}

TEST(Oklab, RoundTripThroughLab) {
  const OklabMatrices& ok = oklab_matrices();
  // The pure primaries reach the corners of the gamut, and the dark grey checks that the cube root
  // and cube also cancel for small values.
  const std::array<float, 3> colours[] = {{0.2f, 0.5f, 0.9f}, {1, 0, 0}, {0, 1, 0},
                                          {0, 0, 1},          {0.01f, 0.01f, 0.01f}};
  for (const auto& c : colours) {
    const auto back = from_lab(ok, to_lab(ok, c));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], c[i], 2e-5f);
  }
}

TEST(Oklab, BuiltOnceAcrossThreads) {
  std::vector<const OklabMatrices*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop changes i while threads run. Each thread
    // writes its own element of a vector that is already full size, so no lock is needed.
    threads.emplace_back([&seen, i] { seen[i] = &oklab_matrices(); });
  }
  for (auto& t : threads) t.join();
  // Read only after every join. Equal addresses, including the one returned to this thread, mean a
  // single shared instance.
  for (const auto* p : seen) EXPECT_EQ(p, &oklab_matrices());
}

}  // namespace
}  // namespace sandrel_color
