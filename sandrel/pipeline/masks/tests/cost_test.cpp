#include "sandrel/pipeline/masks/cost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace sandrel_pipeline::masks {
namespace {

namespace shape = sandrel_develop::shape;
using sandrel_develop::Mask;
using sandrel_develop::MaskOp;
using sandrel_develop::MaskShape;

Mask mask_of(std::vector<MaskShape> shapes, MaskOp later = MaskOp::Add) {
  Mask m;
  for (MaskShape& s : shapes) m.components.push_back({std::nullopt, m.components.empty() ? MaskOp::Add : later, false, s});
  return m;
}

sandrel_develop::BrushStroke stroke(double y0, double y1, double size, std::size_t points) {
  sandrel_develop::BrushStroke s;
  s.size = size;
  for (std::size_t i = 0; i < points; ++i) s.points.push_back({0.5, y0 + (y1 - y0) * double(i) / double(points - 1)});
  return s;
}

// A 3:2 photo: 1 x 2/3 in long-edge units.
TEST(MaskCost, SharesOfTheFrame) {
  const double area = 2.0 / 3.0;
  struct Case {
    const char* name;
    Mask mask;
    double work, held;
  };
  const std::vector<Case> cases{
      {"small radial", mask_of({shape::Radial{{0.5, 0.5}, 0.05, 0.04, 0.0, 50.0, false}}),
       std::numbers::pi * 0.05 * 0.04 / area, 0.0},
      {"radial past the frame", mask_of({shape::Radial{{0.5, 0.5}, 1.5, 1.5, 0.0, 100.0, false}}), 1.0, 0.0},
      {"radial off the frame", mask_of({shape::Radial{{3.0, 0.5}, 0.2, 0.2, 0.0, 100.0, false}}), 0.0, 0.0},
      {"radial rotated box", mask_of({shape::Radial{{0.0, 0.0}, 0.2, 0.1, 90.0, 50.0, false}}),
       0.1 * 0.2 / area, 0.0},
      {"linear over the top half", mask_of({shape::Linear{{0.5, 0.0}, {0.5, 0.5}}}), 0.5, 0.0},
      {"linear ramp off the photo", mask_of({shape::Linear{{-0.5, 0.0}, {-0.2, 0.0}}}), 0.0, 0.0},
      {"linear start on end", mask_of({shape::Linear{{0.3, 0.3}, {0.3, 0.3}}}), 0.0, 0.0},
      {"radials add up", mask_of({shape::Radial{{0.5, 0.5}, 2.0, 2.0, 0.0, 0.0, false},
                                  shape::Linear{{0.0, 0.0}, {1.0, 0.0}}}),
       2.0, 0.0},
      {"subject holds a plane", mask_of({MaskShape{shape::Subject{}}}), 4.5, 1.0},
      {"sky", mask_of({MaskShape{shape::Sky{}}}), 4.5, 1.0},
      // One stroke of 5 points down a tenth of the height (1/15 long-edge units): 1 + 4 x 7 dabs
      // a quarter of the radius apart, each of (2 x 0.01)^2, ten frames of work a frame of dabs.
      // Its box, 0.02 by 1/15 + 0.02, is what its own plane covers.
      {"brush keeps its rows", mask_of({shape::Brush{{stroke(0.4, 0.5, 0.01, 5)}}}),
       1.5 + 0.02 * (0.1 * 2.0 / 3.0 + 0.02) / area + 10.0 * 29.0 * 0.0004 / area, (0.1 * 2.0 / 3.0 + 0.02) * 1.5},
      {"brush and a difference", mask_of({shape::Brush{{stroke(0.4, 0.5, 0.01, 5)}}, MaskShape{shape::Subject{}}},
                                         MaskOp::Subtract),
       1.5 + 0.02 * (0.1 * 2.0 / 3.0 + 0.02) / area + 10.0 * 29.0 * 0.0004 / area + 4.5,
       (0.1 * 2.0 / 3.0 + 0.02) * 1.5},
  };
  for (const Case& c : cases) {
    const MaskCost got = mask_cost(c.mask, 1.5);
    EXPECT_NEAR(got.work, c.work, 1e-9) << c.name;
    EXPECT_NEAR(got.held, c.held, 1e-9) << c.name;
  }
  // Hidden or empty masks cost nothing; a refined or inverted mask holds a whole plane.
  Mask hidden = cases[0].mask;
  hidden.visible = false;
  EXPECT_EQ(mask_cost(hidden, 1.5).work, 0.0);
  EXPECT_EQ(mask_cost(Mask{}, 1.5).work, 0.0);
  Mask refined = cases[0].mask;
  refined.refine = 40.0;
  EXPECT_EQ(mask_cost(refined, 1.5).held, 1.0);
  Mask inverted = cases[10].mask;
  inverted.invert = true;
  EXPECT_EQ(mask_cost(inverted, 1.5).held, 1.0);
  // A gradient whose numbers are not finite is drawn as a whole plane; a portrait frame is the same shares turned.
  const MaskCost nan_centre = mask_cost(mask_of({shape::Radial{{std::nan(""), 0.5}, 0.1, 0.1, 0.0, 50.0, false}}), 1.5);
  EXPECT_EQ(nan_centre.work, 4.5);
  EXPECT_EQ(nan_centre.held, 1.0);
  EXPECT_NEAR(mask_cost(mask_of({shape::Linear{{0.0, 0.5}, {0.5, 0.5}}}), 2.0 / 3.0).work, 0.5, 1e-9);
  EXPECT_EQ(mask_cost(cases[0].mask, std::nan("")).work, mask_cost(cases[0].mask, 1.5).work);
}

TEST(MaskCost, JsonFormReadsAsTheRecord) {
  const nlohmann::json j = nlohmann::json::parse(
      R"({"id":1,"name":"a","visible":true,"invert":false,"components":[{"op":"add","invert":false,
          "shape":{"kind":"radial","center":{"x":0.5,"y":0.5},"rx":0.05,"ry":0.04,"angle":0,"feather":50,"invert":false}}],
          "adjust":{"exposure":0.3}})");
  const std::optional<MaskCost> got = mask_cost(j, 1.5);
  ASSERT_TRUE(got);
  EXPECT_NEAR(got->work, std::numbers::pi * 0.05 * 0.04 / (2.0 / 3.0), 1e-12);
  EXPECT_FALSE(mask_cost(nlohmann::json::parse(R"({"components":[{"shape":{"kind":"nothing"}}]})"), 1.5));
}

// Masks past the bound are left out in order; a later one that fits is still drawn.
TEST(MaskCost, BoundLeavesOutMasksInOrder) {
  ASSERT_EQ(kMaskCostBound.work, 40.0);
  ASSERT_EQ(kMaskCostBound.held, 5.0);
  const Mask whole = mask_of(std::vector<MaskShape>(12, shape::Radial{{0.5, 0.5}, 2.0, 2.0, 0.0, 100.0, false}));
  const Mask small = mask_of({shape::Radial{{0.5, 0.5}, 0.05, 0.05, 0.0, 50.0, false}});
  const Mask subject = mask_of({MaskShape{shape::Subject{}}});
  Mask hidden = whole;
  hidden.visible = false;
  // 12 + 12 + 12 frames of work, a fourth would pass 40; the small radial still fits, a subject
  // (4.5 frames) no longer does; in another order the subject fits and the last whole mask not.
  EXPECT_EQ(masks_within_bound(std::vector<Mask>{whole, hidden, whole, whole, whole, small, subject}, 1.5),
            (std::vector<bool>{true, false, true, true, false, true, false}));
  EXPECT_EQ(masks_within_bound(std::vector<Mask>{whole, whole, small, subject, whole}, 1.5),
            (std::vector<bool>{true, true, true, true, false}));
  // Five whole planes held fit, a sixth does not; a gradient mask holds none.
  std::vector<Mask> planes(6, subject);
  planes.push_back(small);
  EXPECT_EQ(masks_within_bound(planes, 1.5), (std::vector<bool>{true, true, true, true, true, false, true}));
}

}  // namespace
}  // namespace sandrel_pipeline::masks
