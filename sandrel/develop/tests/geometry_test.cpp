/*
 * Checks the crop arithmetic, the 3 x 3 matrix inverse and the interval helpers against fixed
 * numbers. For crops, fitted limits the angle and clips the rectangle, and affine gives the map
 * from output pixels to photo pixels; the two are tested apart. Exact comparison is used where the
 * result must match bit for bit, and a tolerance where rounding may differ.
 */
#include "sandrel/develop/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sandrel_develop {
namespace {

TEST(CropAffine, FullFrameIsIdentityAndCentredQuarterScalesAndShifts) {
  const Affine full = CropGeometry::affine(CropGeometry{}, 300, 200, 300, 200);
  const Affine want_full{1, 0, 0, 1, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(full[i], want_full[i]) << i;

  // The crop covers 200 x 100 photo pixels and the output is 100 x 50, so one output pixel spans 2
  // photo pixels and the map starts at 0.25 * 400 = 100 and 0.25 * 200 = 50.
  const CropGeometry centre{Rect{0.25, 0.25, 0.75, 0.75}, 0};
  const Affine m = CropGeometry::affine(centre, 400, 200, 100, 50);
  const Affine want{2, 0, 0, 2, 100, 50};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(m[i], want[i]) << i;
}

TEST(CropAffine, RotatesAboutThePhotoCentreAgainstTheAngle) {
  // A quarter turn of the full frame of a square photo: output (0, 0) lands at a photo corner
  // and the centre stays the centre.
  const Affine m = CropGeometry::affine(CropGeometry{Rect{}, 90}, 100, 100, 100, 100);
  // The six numbers are stored column by column: the first two multiply u, the next two multiply v
  // and the last two are the shift.
  auto at = [&](double u, double v) {
    return std::pair{m[0] * u + m[2] * v + m[4], m[1] * u + m[3] * v + m[5]};
  };
  auto [cx, cy] = at(50, 50);
  EXPECT_NEAR(cx, 50, 1e-9);
  EXPECT_NEAR(cy, 50, 1e-9);
  // The corner lies (-50, -50) from the centre and the turn moves it to (-50, 50), which is (0,
  // 100). A turn the other way would give (100, 0).
  auto [x0, y0] = at(0, 0);
  EXPECT_NEAR(x0, 0, 1e-9);
  EXPECT_NEAR(y0, 100, 1e-9);
}

TEST(CropFitted, ClampsTheAngle) {
  struct Case { double in, out; };
  // Finite angles are held to -45..45, but infinity becomes 0 and not 45. NaN compares false with
  // both limits, so a bare clamp could let it through.
  for (const Case c : {Case{50, 45}, Case{-90, -45}, Case{12.5, 12.5},
                       Case{std::numeric_limits<double>::quiet_NaN(), 0},
                       Case{std::numeric_limits<double>::infinity(), 0}}) {
    EXPECT_EQ(CropGeometry::fitted(CropGeometry{Rect{}, c.in}, 3000, 2000).angle, c.out) << c.in;
  }
}

TEST(CropFitted, KeepsClipsOrFallsBackToTheFullFrame) {
  const Rect full{0, 0, 1, 1};
  EXPECT_EQ(CropGeometry::fitted(CropGeometry{full, 0}, 3000, 2000).rect, full);
  EXPECT_EQ(CropGeometry::fitted(CropGeometry{Rect{-0.1, 0, 1, 1}, 0}, 3000, 2000).rect, full);
  // The clipped sides are expected as pixels times 1.0 / 3000, with 0.2 * 3000 = 600. A plain 0.2
  // could differ in the last bit and fail the exact comparison.
  EXPECT_EQ(CropGeometry::fitted(CropGeometry{Rect{0.2, -0.5, 0.8, 0.5}, 0}, 3000, 2000).rect,
            (Rect{600 * (1.0 / 3000), 0, 2400 * (1.0 / 3000), 0.5}));
  // Inverted.
  EXPECT_EQ(CropGeometry::fitted(CropGeometry{Rect{0.6, 0, 0.4, 1}, 0}, 3000, 2000).rect, full);
  // No photo to fit against.
  EXPECT_EQ(CropGeometry::fitted(CropGeometry{Rect{0, -0.5, 1, 1}, 0}, 0, 2000).rect, full);
  // A corner that is not finite.
  const double inf = std::numeric_limits<double>::infinity();
  // One infinite corner discards the whole rectangle but leaves the valid angle alone.
  const CropGeometry bad = CropGeometry::fitted(CropGeometry{Rect{0, 0, inf, 1}, 20}, 3000, 2000);
  EXPECT_EQ(bad.rect, full);
  EXPECT_EQ(bad.angle, 20);
}

TEST(CropFitted, RotatedPhotoBoxReachesBeyondTheEdges) {
  // At 10 degrees the rotated 3000 x 2000 photo's box reaches about 0.0503 of the width
  // beyond each side: x0 = -0.05 stays, bit for bit; -0.06 is clipped to the box.
  const Rect inside{-0.05, 0.1, 0.9, 0.9};
  const CropGeometry kept = CropGeometry::fitted(CropGeometry{inside, 10}, 3000, 2000);
  EXPECT_EQ(kept.rect, inside);
  EXPECT_EQ(kept.angle, 10);

  const CropGeometry clipped =
      CropGeometry::fitted(CropGeometry{Rect{-0.06, 0.1, 0.9, 0.9}, 10}, 3000, 2000);
  const double s = std::sin(10 * 0.017453292519943295);
  const double c = std::cos(10 * 0.017453292519943295);
  // Half the box width is taken from the centre at 1500: 0.5 * (2954.4 + 347.3) is about 1650.9,
  // so the box starts about 150.9 pixels left of the photo.
  const double low = 1500 - 0.5 * (3000 * c + 2000 * s);
  EXPECT_EQ(clipped.rect.x0, low * (1.0 / 3000));
  EXPECT_NEAR(clipped.rect.x0, -0.0503, 1e-4);
  EXPECT_EQ(clipped.rect.y0, 0.1);
}

TEST(Mat3Inverse, IdentitySingularAndScale) {
  const std::array<double, 9> id{1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(mat3_inverse(id), id);
  EXPECT_FALSE(mat3_inverse({1, 2, 3, 0, 0, 0, 4, 5, 6}).has_value());
  // Determinant 1e-303 is below the limit; 1e-297 is not.
  EXPECT_FALSE(mat3_inverse({1e-101, 0, 0, 0, 1e-101, 0, 0, 0, 1e-101}).has_value());
  const auto big = mat3_inverse({1e-99, 0, 0, 0, 1e-99, 0, 0, 0, 1e-99});
  ASSERT_TRUE(big.has_value());
  for (int i = 0; i < 9; ++i) {
    if (i % 4 == 0) {
      EXPECT_DOUBLE_EQ((*big)[i], 1e99) << i;
    } else {
      EXPECT_EQ((*big)[i], 0) << i;
    }
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(mat3_inverse({nan, 0, 0, 0, 1, 0, 0, 0, 1}).has_value());
}

TEST(Mat3Inverse, GeneralMatrixTimesItsInverseIsIdentity) {
  // The matrix is not symmetric, so an inverse returned with rows and columns swapped would fail
  // the product check.
  const std::array<double, 9> m{2, 1, 0, 0, 3, 1, 1, 0, 4};
  const auto inv = mat3_inverse(m);
  ASSERT_TRUE(inv.has_value());
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double sum = 0;
      for (int k = 0; k < 3; ++k) sum += m[r * 3 + k] * (*inv)[k * 3 + c];
      EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-12) << r << c;
    }
  }
}

TEST(Interval, RoundsOutwardOrGivesNan) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  EXPECT_EQ(interval_mul(1, 2, 0), std::pair(-tiny, tiny));
  // A negative factor swaps the ends: 1..2 becomes -2..-1, and then each end moves one step
  // outward.
  EXPECT_EQ(interval_mul(1, 2, -1), std::pair(-2.0000000000000004, -0.9999999999999999));
  EXPECT_EQ(interval_mul(1, 2, 2), std::pair(std::nextafter(2.0, 0.0), std::nextafter(4.0, 8.0)));
  EXPECT_EQ(interval_div(1, 2, -1), std::pair(-2.0000000000000004, -0.9999999999999999));
  EXPECT_EQ(interval_div(1, 2, 2), std::pair(std::nextafter(0.5, 0.0), std::nextafter(1.0, 2.0)));

  // NaN is unequal to itself, so these pairs cannot be checked with EXPECT_EQ.
  auto is_nan_pair = [](std::pair<double, double> p) {
    return std::isnan(p.first) && std::isnan(p.second);
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(is_nan_pair(interval_mul(2, 1, 1)));        // inverted
  EXPECT_TRUE(is_nan_pair(interval_mul(1, 1e308, 10)));   // overflow
  EXPECT_TRUE(is_nan_pair(interval_mul(1, 2, nan)));
  EXPECT_TRUE(is_nan_pair(interval_div(1, 2, 0)));
  EXPECT_TRUE(is_nan_pair(interval_div(1, 2, nan)));
  EXPECT_TRUE(is_nan_pair(interval_div(1, 2, 1e-320)));   // overflow
}

}  // namespace
}  // namespace sandrel_develop
