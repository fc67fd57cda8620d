/*
 * Walks a list that mixes a known offset, an empty spot, an unknown offset and an infinite one,
 * and compares source with destination boxes. The same list is walked with and without rounding,
 * and a fill spot and an empty list follow.
 */
#include "sandrel/pipeline/spots/plan_one.h"

#include <gtest/gtest.h>

#include <limits>

namespace sandrel_pipeline::spots {
namespace {

namespace sd = sandrel_develop;

// With an output of the same 100 x 100 size, 0.01 in the settings' space is one pixel.
geometry::Frame square_frame() {
  geometry::Frame f;
  f.src_w = f.src_h = 100;
  f.ow = f.oh = 100.0;
  return f;
}

sd::Spot spot_at(double x, double y, std::optional<sd::Point> offset) {
  sd::Spot s;
  s.mode = sd::SpotMode::Heal;
  s.points = {{x, y}};
  s.size = 0.01;  // radius 1 pixel at scale 100
  s.source_offset = offset;
  return s;
}

TEST(PlanOne, OffsetsRoundOrWidenAndSkips) {
  const geometry::Frame f = square_frame();
  // 0.025 maps to 2.5 pixels, a half that rounds away from zero to 3 and -3.
  std::vector<sd::Spot> spots{spot_at(0.5, 0.5, sd::Point{0.025, -0.025}), sd::Spot{},
                              spot_at(0.5, 0.5, std::nullopt),
                              spot_at(0.5, 0.5, sd::Point{std::numeric_limits<double>::infinity(), 0.0})};
  PlanOne rounded = plan_one(spots, f, 100, 100, 100.0, true);
  const std::optional<SpotRegion> a = rounded.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->src_min.x - a->dst_min.x, 3.0);
  EXPECT_EQ(a->src_min.y - a->dst_min.y, -3.0);
  EXPECT_EQ(a->src_max.x - a->dst_max.x, 3.0);
  EXPECT_EQ(a->src_max.y - a->dst_max.y, -3.0);
  const std::optional<SpotRegion> b = rounded.next();  // the empty spot is skipped
  ASSERT_TRUE(b);
  // 4.2 * 1 + 1 for radius 1, added on both sides.
  EXPECT_DOUBLE_EQ(b->dst_min.x - b->src_min.x, 5.2);
  EXPECT_DOUBLE_EQ(b->src_max.y - b->dst_max.y, 5.2);
  EXPECT_FALSE(rounded.next());  // an infinite source is skipped, then the list ends

  PlanOne outward = plan_one(spots, f, 100, 100, 100.0, false);
  const std::optional<SpotRegion> c = outward.next();
  ASSERT_TRUE(c);
  // The low corner is floored and the high one ceiled: 2.5 gives 2 and 3, -2.5 gives -3 and -2.
  EXPECT_EQ(c->src_min.x - c->dst_min.x, 2.0);
  EXPECT_EQ(c->src_min.y - c->dst_min.y, -3.0);
  EXPECT_EQ(c->src_max.x - c->dst_max.x, 3.0);
  EXPECT_EQ(c->src_max.y - c->dst_max.y, -2.0);

  // A fill spot has a zero offset: its source is its box.
  std::vector<sd::Spot> fill{spot_at(0.3, 0.3, std::nullopt)};
  fill[0].mode = sd::SpotMode::Fill;
  const std::optional<SpotRegion> d = plan_one(fill, f, 100, 100, 100.0, true).next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->src_min, d->dst_min);
  EXPECT_EQ(d->src_max, d->dst_max);
  EXPECT_FALSE(plan_one({}, f, 100, 100, 100.0, true).next());
}

}  // namespace
}  // namespace sandrel_pipeline::spots
