#include "sandrel/pipeline/upright/segments.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sandrel_pipeline::upright {
namespace {

TEST(OffRadialSegments, DropsSegmentsPointingAtTheCentre) {
  const double nan = std::nan("");
  const std::vector<LineSegment> segs{
      {0, 0, 2, 0},        // along the line to the centre (10, 0): angle 0
      {4, -1, 4, 1},       // at right angles: pi / 2
      {10, -1, 10, 1},     // midpoint on the centre: angle 0
      {3, 3, 3, 3},        // zero length: pi / 2
      {nan, 0, 1, 1},      // NaN: angle 0
      {0, 0, 2, 0.2},      // about 5.7 degrees off
      {0, 0, 2, 0.05},     // about 1.4 degrees off
  };
  const std::vector<LineSegment> kept = off_radial_segments(segs, 10.0, 0.0, 1.0, kRadialThreshold);
  EXPECT_EQ(kept, (std::vector<LineSegment>{segs[1], segs[3], segs[5]}));
  // The scale applies to the midpoint: centre (20, 0) at scale 2 is the same reference.
  EXPECT_EQ(off_radial_segments(segs, 20.0, 0.0, 2.0, kRadialThreshold), kept);
  EXPECT_EQ(off_radial_segments(segs, 10.0, 0.0, 1.0, 0.0).size(), segs.size());
}

}  // namespace
}  // namespace sandrel_pipeline::upright
