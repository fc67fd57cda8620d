/*
 * Pins prepare_spot's numbers for a spot at the centre of the photo, its clamps for settings out
 * of range or NaN, and the inputs that yield nothing. The cases start from centre_spot and change
 * the fields they are about.
 */
#include "sandrel/pipeline/spots/prepare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sandrel_pipeline::spots {
namespace {

using sandrel_develop::Spot;
using sandrel_develop::SpotMode;

// The settings' image space onto a 200 x 100 working image shifted 5 px right.
const sandrel_develop::Affine kToWorking{200, 0, 0, 100, 5, 0};

// The mode stays at its default, which the first test expects to count as heal.
Spot centre_spot() {
  Spot s;
  s.points = {{0.5, 0.5}};
  s.size = 0.05;
  s.feather = 50;
  s.opacity = 80;
  return s;
}

TEST(PrepareSpotTest, BoxRadiiOffsetAndStrength) {
  Spot s = centre_spot();
  s.source_offset = sandrel_develop::Point{0.1, -0.2};
  // The point lands at 0.5 * 200 + 5 = 105 and 0.5 * 100 = 50; the radius is 0.05 * 200 = 10.
  const auto k = prepare_spot(s, kToWorking, 200, 100, 200.0);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->points, (std::vector<std::array<float, 2>>{{105.0f, 50.0f}}));
  EXPECT_EQ(k->r, 10.0f);
  // Widened by r and padded by r: 105 +- 20, 50 +- 20.
  EXPECT_EQ(k->bx, 85u);
  EXPECT_EQ(k->bw, 40u);
  EXPECT_EQ(k->by, 30u);
  EXPECT_EQ(k->bh, 40u);
  EXPECT_TRUE(k->has_offset);
  EXPECT_EQ(k->off, (std::array<float, 2>{20.0f, -20.0f}));
  // Feather 50 leaves 10 * (1 - 0.8 * 0.5) = 6.
  EXPECT_FLOAT_EQ(k->inner, 6.0f);
  EXPECT_FLOAT_EQ(k->opacity, 0.8f);
  EXPECT_TRUE(k->heal);
  EXPECT_FALSE(k->fill);
}

TEST(PrepareSpotTest, ModesAndClamps) {
  Spot s = centre_spot();
  s.mode = SpotMode::Fill;
  // Fill must ignore this offset and report (0, 0).
  s.source_offset = sandrel_develop::Point{0.3, 0.3};
  auto k = prepare_spot(s, kToWorking, 200, 100, 200.0);
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->fill && k->has_offset && !k->heal);
  EXPECT_EQ(k->off, (std::array<float, 2>{0.0f, 0.0f}));
  // The fill pad of 2 r: 105 +- 30, 50 +- 30.
  EXPECT_EQ(k->bx, 75u);
  EXPECT_EQ(k->bw, 60u);
  EXPECT_EQ(k->by, 20u);
  EXPECT_EQ(k->bh, 60u);

  s = centre_spot();
  s.mode = SpotMode::Clone;
  s.feather = 150;
  s.opacity = 150;
  s.size = 50;  // counts as 2: r = 400, the box the whole image
  k = prepare_spot(s, kToWorking, 200, 100, 200.0);
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->heal || k->fill || k->has_offset);
  EXPECT_EQ(k->r, 400.0f);
  EXPECT_EQ(k->inner, 400.0f * (1.0f - 0.8f));
  EXPECT_EQ(k->opacity, 1.0f);
  EXPECT_EQ(k->bx, 0u);
  EXPECT_EQ(k->bw, 200u);
  EXPECT_EQ(k->bh, 100u);

  s = centre_spot();
  // Both NaN settings count as 0: the radius rises to its minimum of 1, and without feather the
  // inner radius equals it.
  s.size = std::nan("");
  s.feather = std::nan("");
  s.opacity = -20;
  k = prepare_spot(s, kToWorking, 200, 100, 200.0);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->r, 1.0f);
  EXPECT_EQ(k->inner, 1.0f);
  EXPECT_EQ(k->opacity, 0.0f);
}

TEST(PrepareSpotTest, NothingWithoutPointsOrOutsideTheImage) {
  Spot s = centre_spot();
  s.points.clear();
  EXPECT_FALSE(prepare_spot(s, kToWorking, 200, 100, 200.0));
  // -1 maps to x = -195, left of the image, and 3 to 605, past its right edge; the rest exceed the
  // range of float or are not finite.
  for (double far : {-1.0, 3.0, 1e300, -1e300, std::numeric_limits<double>::infinity(),
                     std::nan("")}) {
    s.points = {{far, 0.5}};
    EXPECT_FALSE(prepare_spot(s, kToWorking, 200, 100, 200.0)) << far;
  }
  s.points = {{0.5, 0.5}};
  EXPECT_FALSE(prepare_spot(s, kToWorking, 0, 0, 200.0));
}

}  // namespace
}  // namespace sandrel_pipeline::spots
