#include "sandrel/pipeline/spots/region.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sandrel_pipeline::spots {
namespace {

using sandrel_develop::DevelopSettings;
using sandrel_develop::Spot;

geometry::Frame photo_frame(double w, double h) {
  geometry::Frame f;
  f.src_w = std::uint64_t(w);
  f.src_h = std::uint64_t(h);
  f.ow = w;
  f.oh = h;
  return f;
}

Spot spot_at(double x, double y, double size, std::optional<sandrel_develop::Point> offset) {
  Spot s;
  s.points = {{x, y}};
  s.size = size;
  s.source_offset = offset;
  return s;
}

TEST(SpotRegionPlan, GrowsByTouchedSourcesOnly) {
  // A 200 x 100 photo rendered at its size: the spot's box is 80..120 x 30..70 (radius 10).
  const geometry::Frame f = photo_frame(200, 100);
  DevelopSettings s;
  EXPECT_EQ(plan(s, f, 200, 100, 200.0, Region{110, 40, 5, 5}), (Region{110, 40, 5, 5}));
  s.spots = {spot_at(0.5, 0.5, 0.05, sandrel_develop::Point{0.1, 0.0})};
  EXPECT_EQ(plan(s, f, 200, 100, 200.0, Region{110, 40, 5, 5}), (Region{80, 30, 60, 40}));
  EXPECT_EQ(plan(s, f, 200, 100, 200.0, Region{0, 0, 10, 10}), (Region{0, 0, 10, 10}));
  // Without an offset the source is the reach of the search: 4.2 r + 1 around the box, clamped.
  s.spots = {spot_at(0.5, 0.5, 0.05, std::nullopt)};
  EXPECT_EQ(plan(s, f, 200, 100, 200.0, Region{110, 40, 5, 5}), (Region{37, 0, 126, 100}));
  // A chain: the first spot's source touches the second spot, whose source is then added.
  s.spots = {spot_at(0.5, 0.5, 0.05, sandrel_develop::Point{0.2, 0.0}),
             spot_at(0.75, 0.5, 0.05, sandrel_develop::Point{0.1, 0.0})};
  EXPECT_EQ(plan(s, f, 200, 100, 200.0, Region{95, 45, 5, 5}), (Region{80, 30, 110, 40}));
}

TEST(SpotRegionPlan, GivesUpBeyondTheLimit) {
  const geometry::Frame f = photo_frame(20000, 10000);
  DevelopSettings s;
  s.spots = {spot_at(0.25, 0.5, 0.05, sandrel_develop::Point{0.3, 0.0})};  // 4000 px box, 6000 px away
  EXPECT_FALSE(plan(s, f, 20000, 10000, 20000.0, Region{5000, 5000, 10, 10}));
}

TEST(SpotRegionPlan, AutoMaskedDabsThatTouchTheRegion) {
  const geometry::Frame f = photo_frame(200, 100);
  DevelopSettings s;
  sandrel_develop::BrushStroke st;
  st.auto_mask = true;
  st.size = 0.02;  // radius 4, boxes of 2.5 r around each dab
  st.points = {{0.1, 0.5}};
  sandrel_develop::Mask m;
  sandrel_develop::MaskComponent c;
  c.shape = sandrel_develop::shape::Brush{{st}};
  m.components = {c};
  s.masks = {m};
  EXPECT_EQ(plan(s, f, 200, 100, 200.0, Region{25, 45, 10, 10}), (Region{10, 40, 25, 20}));
  EXPECT_EQ(plan(s, f, 200, 100, 200.0, Region{30, 45, 10, 10}), (Region{30, 45, 10, 10}));
  s.masks[0].visible = false;
  EXPECT_EQ(plan(s, f, 200, 100, 200.0, Region{25, 45, 10, 10}), (Region{25, 45, 10, 10}));
}

TEST(SpotAutoSource, SearchedOnTheProxy) {
  sandrel_raster::Rgb32f image{sandrel_raster::FloatBuffer(3 * 64 * 64, 0.2f), 64, 64};
  const DevelopSettings s;
  // Radius 0.02 of the long side: the first ring lies 2.4 r away, the last 4.2 r.
  const auto o = auto_source(image, std::nullopt, s, spot_at(0.5, 0.5, 0.02, std::nullopt));
  ASSERT_TRUE(o);
  const double d = std::hypot(o->x, o->y);
  EXPECT_GE(d, 2.4 * 0.02 - 1e-6);
  EXPECT_LE(d, 4.2 * 0.02 + 1e-6);
  EXPECT_FALSE(auto_source(image, std::nullopt, s, spot_at(0.5, 0.5, 2.0, std::nullopt)));
  Spot none;
  EXPECT_FALSE(auto_source(image, std::nullopt, s, none));
}

}  // namespace
}  // namespace sandrel_pipeline::spots
