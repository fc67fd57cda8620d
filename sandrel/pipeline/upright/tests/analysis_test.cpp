/*
 * Checks the search for straight edges and the vanishing points fitted to them, on small synthetic
 * inputs whose answers follow from geometry. Planes with one brightness step exercise detection,
 * while hand-written segments go straight into merging, fitting, validation and the direction
 * tests, so a failure points to one stage. Segment coordinates are centred on the photo and
 * divided by half its long side; points are homogeneous, a zero third component meaning infinity.
 */
#include "sandrel/pipeline/upright/analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sandrel_pipeline::upright {
namespace {

using sandrel_raster::Plane32f;

// A plane dark left of column `edge` and bright from it on.
Plane32f step_plane(std::size_t w, std::size_t h, std::size_t edge) {
  Plane32f p{std::vector<float>(w * h, 0.1f), w, h};
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = edge; x < w; ++x) p.data[y * w + x] = 0.9f;
  }
  return p;
}

TEST(DetectSegmentsTest, FindsAnEdgeAndNeedsSixteenPixels) {
  const auto segs = detect_segments(step_plane(64, 48, 32));
  ASSERT_EQ(segs.size(), 1u);
  const LineSegment& s = segs[0];
  // Vertical, on the edge between columns 31 and 32 (x = 32 px: centred 0).
  EXPECT_NEAR(s.x1, 0.0, 0.02);
  EXPECT_NEAR(s.x2, 0.0, 0.02);
  // The edge crosses all 48 rows, 48 / 32 = 1.5 in centred units, so the bound allows for a
  // segment that stops short of the borders.
  EXPECT_GT(std::fabs(s.y2 - s.y1), 1.0);

  // A diagonal edge is long enough against its blur to count on 16 x 16 pixels, not on 15.
  auto diagonal = [](std::size_t n) {
    Plane32f p{std::vector<float>(n * n, 0.1f), n, n};
    for (std::size_t y = 0; y < n; ++y) {
      for (std::size_t x = y; x < n; ++x) p.data[y * n + x] = 0.9f;
    }
    return p;
  };
  EXPECT_EQ(detect_segments(diagonal(16)).size(), 1u);
  EXPECT_TRUE(detect_segments(diagonal(15)).empty());
  EXPECT_TRUE(detect_segments(step_plane(15, 40, 8)).empty());
  EXPECT_TRUE(detect_segments(step_plane(40, 15, 20)).empty());
  EXPECT_TRUE(detect_segments(Plane32f{std::vector<float>(64 * 64, 0.5f), 64, 64}).empty());
}

TEST(MergeCollinearTest, GapsUpToAQuarterJoin) {
  const std::vector<LineSegment> near{{0, -0.5, 0, -0.1}, {0, 0.1, 0, 0.5}};
  const auto joined = merge_collinear(near);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_NEAR(std::fabs(joined[0].y2 - joined[0].y1), 1.0, 1e-12);
  EXPECT_NEAR(joined[0].x1, 0.0, 1e-12);
  // The gap is 0.15 - (-0.15) = 0.3, past a quarter; the pair above leaves 0.2.
  const std::vector<LineSegment> apart{{0, -0.5, 0, -0.15}, {0, 0.15, 0, 0.5}};
  EXPECT_EQ(merge_collinear(apart).size(), 2u);
  // Offset sideways by more than 0.006: separate lines.
  const std::vector<LineSegment> beside{{0, -0.5, 0, 0}, {0.01, 0, 0.01, 0.5}};
  // The two meet end to end at y = 0, so the sideways 0.01 alone keeps them apart.
  EXPECT_EQ(merge_collinear(beside).size(), 2u);
}

// Three lines of length 0.4 with midpoints at x = -0.5, 0, 0.5 aimed at (0, y).
std::vector<LineSegment> converging(double y) {
  std::vector<LineSegment> lines;
  for (double mx : {-0.5, 0.0, 0.5}) {
    const double dx = -mx, dy = y;
    const double n = std::hypot(dx, dy);
    // Half the length along the unit direction to the target: for mx = -0.5 and y = 4, n is about
    // 4.03 and the step about (0.025, 0.198). y must not be 0, or the middle line would divide 0
    // by 0.
    const double ux = 0.2 * dx / n, uy = 0.2 * dy / n;
    lines.push_back({mx - ux, -uy, mx + ux, uy});
  }
  return lines;
}

TEST(VanishingPointTest, FarPointsCountNearOnesDoNot) {
  const auto far = family_vanishing_point(converging(4.0), true);
  ASSERT_TRUE(far.has_value());
  EXPECT_NEAR((*far)[0] / (*far)[2], 0.0, 1e-9);
  EXPECT_NEAR((*far)[1] / (*far)[2], 4.0, 1e-9);
  // These lines meet just as exactly, but at a point closer to the photo.
  EXPECT_FALSE(family_vanishing_point(converging(1.5), true).has_value());
  EXPECT_FALSE(family_vanishing_point(std::vector<LineSegment>{converging(4.0)[0]}, true));

  const UprightAnalysis a = analyse_segments(converging(4.0));
  EXPECT_EQ(a.vertical_lines.size(), 3u);
  EXPECT_TRUE(a.horizontal_lines.empty());
  EXPECT_TRUE(a.vertical.has_value());
  EXPECT_FALSE(a.horizontal.has_value());
}

TEST(VanishingPointTest, ClusteredInliersAreRefused) {
  // All within 0.3 across: not enough spread to trust the point.
  std::vector<LineSegment> lines;
  for (double mx : {-0.15, 0.0, 0.15}) {
    const double dx = -mx, dy = 4.0, n = std::hypot(dx, dy);
    lines.push_back({mx - 0.3 * dx / n, -0.3 * dy / n, mx + 0.3 * dx / n, 0.3 * dy / n});
  }
  // The lines do meet at (0, 4), passed here scaled to unit length, so a poor fit cannot explain
  // the refusal.
  EXPECT_EQ(validate_vanishing_point(lines, {0, 4 / std::hypot(4.0, 1.0), 1 / std::hypot(4.0, 1.0)},
                                     true),
            Verdict::Refused);
}

TEST(VanishingPointTest, TiltAndPointing) {
  EXPECT_NEAR(vertical_tilt({0, 1, 0}), 0.0, 1e-12);
  // With z = 0 the common factor 1.5 cancels, leaving (sin 30, cos 30).
  EXPECT_NEAR(vertical_tilt({1.5 * 0.5, 1.5 * std::sqrt(0.75), 0}), 30.0, 1e-9);
  const LineSegment l{0, -0.5, 0, 0.5};
  EXPECT_TRUE(points_at(l, {0, 1, 0}, 0.026));
  EXPECT_FALSE(points_at(l, {1, 0, 0}, 0.026));
  EXPECT_TRUE(points_at(l, {0, 0, 1}, 0.026));  // on its midpoint
  EXPECT_TRUE(is_near({0.5, 0.5, 1}));
  EXPECT_FALSE(is_near({3, 0, 1}));
  EXPECT_FALSE(is_near({0, 1, 0}));
}

}  // namespace
}  // namespace sandrel_pipeline::upright
