/*
 * Checks the matrix built from the manual geometry sliders against known values, one slider at a
 * time and then in pairs, where the order of the steps shows. The matrices are row-major, with
 * offsets in entries 2 and 5 and perspective in 6 and 7.
 */
#include "sandrel/pipeline/geometry/manual_transform.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>

namespace sandrel_pipeline::geometry {
namespace {

using sandrel_develop::DevelopSettings;

TEST(ManualHomographyTest, SliderMatricesToSixDecimals) {
  struct Case {
    const char* name;
    std::function<void(sandrel_develop::Geometry&)> set;
    std::array<double, 9> want;
  };
  // Aspect 100 splits a factor of 2 between the axes, as 1 / sqrt 2 and sqrt 2. Scale 5 gives 0.1,
  // not 0.05, so small scales are held at a floor.
  const Case cases[] = {
      {"rotate 10", [](auto& g) { g.rotate = 10; },
       {0.984808, -0.173648, 0, 0.173648, 0.984808, 0, 0, 0, 1}},
      {"aspect 100", [](auto& g) { g.aspect = 100; }, {0.707107, 0, 0, 0, 1.414214, 0, 0, 0, 1}},
      {"scale 200", [](auto& g) { g.scale = 200; }, {2, 0, 0, 0, 2, 0, 0, 0, 1}},
      {"scale 5", [](auto& g) { g.scale = 5; }, {0.1, 0, 0, 0, 0.1, 0, 0, 0, 1}},
      {"offset x 100", [](auto& g) { g.offset_x = 100; }, {1, 0, 0.5, 0, 1, 0, 0, 0, 1}},
      {"offset y 100", [](auto& g) { g.offset_y = 100; }, {1, 0, 0, 0, 1, -0.5, 0, 0, 1}},
      {"vertical 100", [](auto& g) { g.vertical = 100; },
       {0.822099, 0, 0, 0, 0.936777, 0, 0, -0.319617, 0.877583}},
      {"horizontal 100", [](auto& g) { g.horizontal = 100; },
       {0.936777, 0, 0, 0, 0.822099, 0, -0.319617, 0, 0.877583}},
      {"vertical 10, horizontal -30",
       [](auto& g) {
         g.vertical = 10;
         g.horizontal = -30;
       },
       {0.992510, 0, 0, -0.007422, 0.982593, 0, 0.099625, -0.032945, 0.987535}},
      // Offsets come last: the scaled photo is shifted by the unscaled offset.
      {"scale 200 then offset",
       [](auto& g) {
         g.scale = 200;
         g.offset_x = 100;
       },
       {2, 0, 0.5, 0, 2, 0, 0, 0, 1}},
  };
  // The tolerance is half a unit of the sixth decimal, the precision of the table.
  for (const Case& c : cases) {
    DevelopSettings s;
    c.set(s.geometry);
    const auto m = manual_homography(s).m;
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(m[i], c.want[i], 5e-7) << c.name << " " << i;
  }
}

TEST(ManualHomographyTest, DefaultsGiveExactlyTheIdentity) {
  EXPECT_TRUE(manual_homography(DevelopSettings{}).is_identity());
  DevelopSettings s;
  s.geometry.vertical = std::nan("");
  // A NaN slider must not pass for an untouched one.
  EXPECT_FALSE(manual_homography(s).is_identity());
}

}  // namespace
}  // namespace sandrel_pipeline::geometry
