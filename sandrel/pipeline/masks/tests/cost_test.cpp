#include "sandrel/pipeline/masks/cost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace sandrel_pipeline::masks {
namespace {

namespace shape = sandrel_develop::shape;
using sandrel_develop::Mask;
using sandrel_develop::MaskOp;
using sandrel_develop::MaskShape;

// A light pass that takes every value.
const LightTaken kEvery = [](std::size_t, float) { return true; };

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

// A 3:2 photo: 1 x 2/3 in long-edge units. A mask's work grows with its components' shares where
// they are not constant (`varies`: one frame of the component's own and the mask's sums, those
// capped at one frame), with the box where it may weigh (`box`) and, for gradients, with their
// number: each is folded into a row (`fold`), and each that varies within the frame has its
// stretches walked (`cross`). The per-frame figures are read off reference masks, so that the
// shares are what the cases check.
struct Frames {
  double sums, box, fold, cross;
  double walk(std::size_t n, std::size_t crossing) const {
    return fold * static_cast<double>(n) + cross * static_cast<double>(crossing);
  }
};
// n components off the frame, each weighing 1 over it: no share, the box and their fold.
double off_the_frame(std::size_t n) {
  return mask_cost(mask_of(std::vector<MaskShape>(n, shape::Radial{{3.0, 0.5}, 0.2, 0.2, 0.0, 0.0, true})), 1.5).work;
}
// n radials past the frame on every side: varying over all of it, with the same box.
double past_the_frame(std::size_t n) {
  return mask_cost(mask_of(std::vector<MaskShape>(n, shape::Radial{{0.5, 0.5}, 1.5, 1.5, 0.0, 100.0, false})), 1.5)
      .work;
}
Frames frames() {
  Frames f{};
  f.fold = off_the_frame(2) - off_the_frame(1);
  f.box = off_the_frame(1) - f.fold;
  // A second radial past the frame adds its frame, its fold and its walk; the sums stay capped.
  f.cross = past_the_frame(2) - past_the_frame(1) - 1.0 - f.fold;
  f.sums = past_the_frame(1) - 1.0 - f.box - f.fold - f.cross;
  return f;
}

TEST(MaskCost, SharesOfTheFrame) {
  const double area = 2.0 / 3.0;
  struct Case {
    const char* name;
    Mask mask;
    double varies, box, held;
    std::size_t crossing;  // gradients varying within the frame
  };
  const double brush_rows = 0.1 * 2.0 / 3.0 + 0.02;
  const double brush = 1.5 + 0.02 * brush_rows / area + 10.0 * 29.0 * 0.0004 / area;
  const std::vector<Case> cases{
      {"small radial", mask_of({shape::Radial{{0.5, 0.5}, 0.05, 0.04, 0.0, 50.0, false}}),
       std::numbers::pi * 0.05 * 0.04 / area, 0.1 * 0.08 / area, 0.0, 1},
      {"radial past the frame", mask_of({shape::Radial{{0.5, 0.5}, 1.5, 1.5, 0.0, 100.0, false}}), 1.0, 1.0, 0.0, 1},
      {"radial off the frame", mask_of({shape::Radial{{3.0, 0.5}, 0.2, 0.2, 0.0, 100.0, false}}), 0.0, 0.0, 0.0, 0},
      {"radial off the frame weighing outside", mask_of({shape::Radial{{3.0, 0.5}, 0.2, 0.2, 0.0, 0.0, true}}), 0.0,
       1.0, 0.0, 0},
      {"radial rotated box", mask_of({shape::Radial{{0.0, 0.0}, 0.2, 0.1, 90.0, 50.0, false}}), 0.1 * 0.2 / area,
       0.1 * 0.2 / area, 0.0, 1},
      {"linear over the top half", mask_of({shape::Linear{{0.5, 0.0}, {0.5, 0.5}}}), 0.5, 0.5, 0.0, 1},
      {"linear ramp off the photo", mask_of({shape::Linear{{-0.5, 0.0}, {-0.2, 0.0}}}), 0.0, 0.0, 0.0, 0},
      {"linear ramp off the photo, 1 over it", mask_of({shape::Linear{{1.5, 0.0}, {1.8, 0.0}}}), 0.0, 1.0, 0.0, 0},
      {"linear start on end", mask_of({shape::Linear{{0.3, 0.3}, {0.3, 0.3}}}), 0.0, 1.0, 0.0, 0},
      {"radials add up", mask_of({shape::Radial{{0.5, 0.5}, 2.0, 2.0, 0.0, 0.0, false},
                                  shape::Linear{{0.0, 0.0}, {1.0, 0.0}}}),
       2.0, 1.0, 0.0, 2},
      {"subject holds a plane", mask_of({MaskShape{shape::Subject{}}}), 4.5, 1.0, 1.0, 0},
      {"sky", mask_of({MaskShape{shape::Sky{}}}), 4.5, 1.0, 1.0, 0},
      // One stroke of 5 points down a tenth of the height (1/15 long-edge units): 1 + 4 x 7 dabs
      // a quarter of the radius apart, each of (2 x 0.01)^2, ten frames of work a frame of dabs.
      // Its box, 0.02 by 1/15 + 0.02, is what its own plane covers.
      {"brush keeps its rows", mask_of({shape::Brush{{stroke(0.4, 0.5, 0.01, 5)}}}), brush,
       0.02 * brush_rows / area, brush_rows * 1.5, 0},
      {"brush and a difference", mask_of({shape::Brush{{stroke(0.4, 0.5, 0.01, 5)}}, MaskShape{shape::Subject{}}},
                                         MaskOp::Subtract),
       brush + 4.5, 0.02 * brush_rows / area, brush_rows * 1.5, 0},
  };
  const Frames f = frames();
  // Folding grows with every component, a walk costs more for one that varies within the frame.
  ASSERT_GT(f.sums, 0.0);
  ASSERT_GT(f.box, 0.0);
  ASSERT_GT(f.fold, 0.0);
  EXPECT_GT(f.cross, f.fold);
  EXPECT_NEAR(off_the_frame(100) - f.box, 100.0 * f.fold, 1e-9);
  for (const Case& c : cases) {
    const MaskCost got = mask_cost(c.mask, 1.5);
    const bool planes = c.held > 0.0;  // the shapes that are not gradients count no share
    EXPECT_NEAR(got.work,
                c.varies +
                    (planes ? 0.0 : f.sums * std::min(c.varies, 1.0) + f.walk(c.mask.components.size(), c.crossing)) +
                    f.box * c.box,
                1e-9)
        << c.name;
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
  Mask inverted = cases[12].mask;
  inverted.invert = true;
  EXPECT_EQ(mask_cost(inverted, 1.5).held, 1.0);
  // A gradient whose numbers are not finite is drawn as a whole plane; a portrait frame is the same shares turned.
  const MaskCost nan_centre = mask_cost(mask_of({shape::Radial{{std::nan(""), 0.5}, 0.1, 0.1, 0.0, 50.0, false}}), 1.5);
  EXPECT_NEAR(nan_centre.work, 4.5 + f.box, 1e-9);
  EXPECT_EQ(nan_centre.held, 1.0);
  EXPECT_NEAR(mask_cost(mask_of({shape::Linear{{0.0, 0.5}, {0.5, 0.5}}}), 2.0 / 3.0).work,
              0.5 + f.sums * 0.5 + f.box * 0.5 + f.walk(1, 1), 1e-9);
  EXPECT_EQ(mask_cost(cases[0].mask, std::nan("")).work, mask_cost(cases[0].mask, 1.5).work);
}

// The render holds a plane over the rows where the mask may weigh: an intersection keeps the rows
// both weigh, a difference and an inverted component do not narrow them, a union adds its rows.
TEST(MaskCost, AnIntersectionNarrowsTheRowsHeld) {
  const MaskShape subject{shape::Subject{}};
  const MaskShape small{shape::Radial{{0.5, 0.5}, 0.05, 0.04, 0.0, 50.0, false}};  // 0.08 of 2/3 tall
  const MaskShape top{shape::Linear{{0.5, 0.0}, {0.5, 0.5}}};                       // weighs on the top half
  Mask inverted_small = mask_of({subject, small}, MaskOp::Intersect);
  inverted_small.components[1].invert = true;
  Mask whole_inverted = mask_of({subject, small}, MaskOp::Intersect);
  whole_inverted.invert = true;
  struct Case {
    const char* name;
    Mask mask;
    double held;
  };
  const std::vector<Case> cases{
      {"subject within a small radial", mask_of({subject, small}, MaskOp::Intersect), 0.12},
      {"a small radial within the subject", mask_of({small, subject}, MaskOp::Intersect), 0.12},
      {"subject within the top half", mask_of({subject, top}, MaskOp::Intersect), 0.5},
      {"subject less a small radial", mask_of({subject, small}, MaskOp::Subtract), 1.0},
      {"subject and a small radial", mask_of({subject, small}), 1.0},
      {"subject within an inverted radial", inverted_small, 1.0},
      {"the mask inverted", whole_inverted, 1.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(mask_cost(c.mask, 1.5).held, c.held, 1e-9) << c.name;
}

// A mask whose own light sliders move light, of shapes the light pass draws, counts a light region:
// more where it weighs on more rows and where its components vary, and, when it moves whites or
// blacks, the measure of the photo and a gain at each pixel of its box; masks the pass leaves to
// the render count none.
TEST(MaskCost, TheLightPassCountsTheBoxWhereAMaskWeighs) {
  const MaskShape small{shape::Radial{{0.5, 0.5}, 0.05, 0.04, 0.0, 50.0, false}};
  const MaskShape outside{shape::Radial{{0.5, 0.5}, 0.3, 0.2, 0.0, 50.0, true}};
  const MaskShape subject{shape::Subject{}};
  const auto with = [](Mask m, auto set) {
    set(m.adjust);
    return m;
  };
  using A = sandrel_develop::LocalAdjustments;
  const auto light = [](const Mask& m) {
    Mask still = m;
    still.adjust = {};
    return mask_cost(m, 1.5, kEvery).work - mask_cost(still, 1.5, kEvery).work;
  };
  const double small_exposure = light(with(mask_of({small}), [](A& a) { a.exposure = 0.5; }));
  const double small_whites = light(with(mask_of({small}), [](A& a) { a.whites = 10.0; }));
  const double outside_temp = light(with(mask_of({outside}), [](A& a) { a.temp = 10.0; }));
  const double subject_exposure = light(with(mask_of({subject}), [](A& a) { a.exposure = 1.0; }));
  const double subject_blacks = light(with(mask_of({subject}), [](A& a) { a.blacks = -5.0; }));
  EXPECT_GT(small_exposure, 0.0);
  // Whites or blacks add the measure and a gain over the box: more over the whole frame.
  EXPECT_GT(small_whites, small_exposure);
  EXPECT_GT(subject_blacks - subject_exposure, small_whites - small_exposure);
  // A radial weighing outside its ellipse has every row and varies over more of the frame.
  EXPECT_GT(outside_temp, small_exposure);
  EXPECT_GT(light(with(mask_of({MaskShape{shape::Linear{{0.5, 0.0}, {0.5, 1.0}}}}), [](A& a) { a.contrast = 10.0; })),
            light(with(mask_of({MaskShape{shape::Linear{{0.5, 0.0}, {0.5, 0.3}}}}), [](A& a) { a.contrast = 10.0; })));
  // An intersection with a small radial narrows the rows and the box the subject counts.
  EXPECT_LT(light(with(mask_of({subject, small}, MaskOp::Intersect), [](A& a) { a.tint = 3.0; })), subject_exposure);

  Mask refined = with(mask_of({small}), [](A& a) { a.exposure = 0.5; });
  refined.refine = 30.0;
  struct Case {
    const char* name;
    Mask mask;
  };
  const std::vector<Case> none{
      {"the sky, which the pass leaves to the render", with(mask_of({MaskShape{shape::Sky{}}}), [](A& a) { a.exposure = 1.0; })},
      {"a refined mask", refined},
      {"colour only", with(mask_of({small}), [](A& a) { a.saturation = 20.0; })},
      {"a slider that is not a number", with(mask_of({small}), [](A& a) { a.exposure = std::nan(""); })},
  };
  for (const Case& c : none) {
    Mask still = c.mask;
    still.adjust = {};
    EXPECT_EQ(mask_cost(c.mask, 1.5, kEvery).work, mask_cost(still, 1.5, kEvery).work) << c.name;
  }
}

// The light pass's work counts only for the values the pass takes: none for a mask whose values it
// leaves to the develop, and the measure and gain only when it takes whites or blacks. Without a
// pass (the develop alone) no mask counts any.
TEST(MaskCost, OnlyTheValuesTheLightPassTakesCountItsWork) {
  const Mask outside = mask_of({shape::Radial{{0.5, 0.5}, 0.3, 0.2, 0.0, 50.0, true}});
  const auto with = [&](auto set) {
    Mask m = outside;
    set(m.adjust);
    return m;
  };
  using A = sandrel_develop::LocalAdjustments;
  const Mask nine = with([](A& a) {
    a.exposure = -0.3;
    a.contrast = 20.0;
    a.whites = 20.0;
    a.temp = 5.0;
    a.tint = -5.0;
    a.saturation = 10.0;
  });
  const Mask white_balance = with([](A& a) {
    a.temp = 5.0;
    a.tint = -5.0;
  });
  const Mask whites = with([](A& a) { a.whites = 20.0; });
  const Mask exposure = with([](A& a) { a.exposure = -0.3; });
  const LightTaken no_white_balance = [](std::size_t k, float) { return k < 6; };
  const LightTaken no_positive_whites = [](std::size_t k, float v) { return k < 6 && !(k == 4 && v > 0.0f); };
  const LightTaken nothing = [](std::size_t, float) { return false; };
  const auto cost = [](const Mask& m, const LightTaken& takes) { return mask_cost(m, 1.5, takes).work; };
  struct Case {
    const char* name;
    const Mask& mask;
    const LightTaken& takes;
  };
  for (const Case& c : std::vector<Case>{{"a pass that takes nothing", nine, nothing},
                                         {"temperature and tint the pass leaves", white_balance, no_white_balance},
                                         {"positive whites the pass leaves", whites, no_positive_whites}}) {
    EXPECT_EQ(cost(c.mask, c.takes), cost(c.mask, {})) << c.name;
  }
  // A value taken counts a region; whites or blacks taken, the measure and gain besides.
  EXPECT_GT(cost(exposure, kEvery), cost(exposure, {}));
  EXPECT_GT(cost(whites, kEvery) - cost(whites, {}), cost(exposure, kEvery) - cost(exposure, {}));
  // Exposure and contrast taken and positive whites left: a region without the gain.
  EXPECT_GT(cost(nine, no_positive_whites), cost(nine, {}));
  EXPECT_LT(cost(nine, no_positive_whites), cost(nine, kEvery));
}

// Each value a mask leaves to the finish adds a word to its sums wherever they are formed pixel by
// pixel: more where the mask varies over more of the frame, nothing where it is constant, and
// nothing for a value the light pass takes.
TEST(MaskCost, EachWordTheFinishSumsCountsWhereTheMaskVaries) {
  const auto words = [](Mask m, int n) {
    double* values[] = {&m.adjust.saturation, &m.adjust.temp, &m.adjust.tint, &m.adjust.highlights, &m.adjust.clarity};
    for (int i = 0; i < n; ++i) *values[i] = -10.0;
    return m;
  };
  const auto extra = [&](const Mask& m, const LightTaken& takes = {}) {
    return mask_cost(words(m, 5), 1.5, takes).work - mask_cost(words(m, 1), 1.5, takes).work;
  };
  const Mask past = mask_of({shape::Radial{{0.5, 0.5}, 1.5, 1.5, 0.0, 100.0, false}});
  const Mask small = mask_of({shape::Radial{{0.5, 0.5}, 0.05, 0.04, 0.0, 50.0, false}});
  const Mask off = mask_of({shape::Radial{{3.0, 0.5}, 0.2, 0.2, 0.0, 0.0, true}});
  EXPECT_GT(extra(past), extra(small));
  EXPECT_GT(extra(small), 0.0);
  EXPECT_EQ(extra(off), 0.0);
  EXPECT_GT(extra(mask_of({MaskShape{shape::Subject{}}})), extra(small));
  // Temperature, tint and highlights taken by a pass leave saturation and clarity in the finish,
  // as exposure taken does.
  const LightTaken light = [](std::size_t k, float) { return k < 8; };
  Mask exposure = words(past, 1);
  exposure.adjust.clarity = -10.0;
  exposure.adjust.exposure = 0.5;
  EXPECT_EQ(mask_cost(words(past, 5), 1.5, light).work, mask_cost(exposure, 1.5, light).work);
}

TEST(MaskCost, JsonFormReadsAsTheRecord) {
  const nlohmann::json j = nlohmann::json::parse(
      R"({"id":1,"name":"a","visible":true,"invert":false,"components":[{"op":"add","invert":false,
          "shape":{"kind":"radial","center":{"x":0.5,"y":0.5},"rx":0.05,"ry":0.04,"angle":0,"feather":50,"invert":false}}],
          "adjust":{"exposure":0.3}})");
  const std::optional<MaskCost> got = mask_cost(j, 1.5, kEvery);
  ASSERT_TRUE(got);
  const Mask same = mask_of({shape::Radial{{0.5, 0.5}, 0.05, 0.04, 0.0, 50.0, false}});
  Mask moving = same;
  moving.adjust.exposure = 0.3;
  EXPECT_EQ(got->work, mask_cost(moving, 1.5, kEvery).work);
  EXPECT_GT(got->work, mask_cost(same, 1.5, kEvery).work);
  EXPECT_FALSE(mask_cost(nlohmann::json::parse(R"({"components":[{"shape":{"kind":"nothing"}}]})"), 1.5));
}

// Masks past the bound are left out in order; a later one that fits is still drawn.
TEST(MaskCost, BoundLeavesOutMasksInOrder) {
  const Mask whole = mask_of(std::vector<MaskShape>(9, shape::Radial{{0.5, 0.5}, 2.0, 2.0, 0.0, 100.0, false}));
  const Mask small = mask_of({shape::Radial{{0.5, 0.5}, 0.05, 0.05, 0.0, 50.0, false}});
  const Mask subject = mask_of({MaskShape{shape::Subject{}}});
  Mask hidden = whole;
  hidden.visible = false;
  // As many whole masks as the work bound takes, then what is left: a small radial still fits
  // there and a mask costing more than it does not.
  const double each = mask_cost(whole, 1.5).work;
  const auto fit = static_cast<std::size_t>(std::floor(kMaskCostBound.work / each));
  const double left = kMaskCostBound.work - static_cast<double>(fit) * each;
  ASSERT_GE(fit, 2u);
  ASSERT_LT(mask_cost(small, 1.5).work, left);
  std::vector<Mask> masks{hidden};
  std::vector<bool> want{false};
  for (std::size_t i = 0; i <= fit; ++i) {
    masks.push_back(whole);
    want.push_back(i < fit);
  }
  masks.push_back(small);
  want.push_back(true);
  EXPECT_EQ(masks_within_bound(masks, 1.5), want);
  // Whole planes held fit up to the bound, one more does not; a gradient mask holds none.
  const MaskCost plane = mask_cost(subject, 1.5);
  const auto planes_fit = static_cast<std::size_t>(std::floor(kMaskCostBound.held / plane.held));
  ASSERT_GE(planes_fit, 1u);
  ASSERT_LE(static_cast<double>(planes_fit) * plane.work + mask_cost(small, 1.5).work, kMaskCostBound.work);
  std::vector<Mask> planes(planes_fit + 1, subject);
  planes.push_back(small);
  std::vector<bool> drawn(planes_fit + 2, true);
  drawn[planes_fit] = false;
  EXPECT_EQ(masks_within_bound(planes, 1.5), drawn);
  const std::vector<BoundChoice> choice = bound_choice(planes, 1.5);
  EXPECT_GT(choice[planes_fit].spent.held + choice[planes_fit].cost.held, kMaskCostBound.held);
}

// Local light beside a layer (clarity, texture, dehaze) holds more in the finish, once: as many
// whole planes as the bound holds fit with either alone, fewer with both, whichever masks bring
// them and whatever pass takes the light.
TEST(MaskCost, LightBesideALayerHoldsMoreOnce) {
  // A thin stroke from top to bottom: a whole plane held for little work.
  const Mask subject = mask_of({shape::Brush{{stroke(-0.1, 1.0, 0.01, 5)}}});
  ASSERT_DOUBLE_EQ(mask_cost(subject, 1.5).held, 1.0);
  const auto fit = static_cast<std::size_t>(std::floor(kMaskCostBound.held / mask_cost(subject, 1.5).held));
  ASSERT_GE(fit, 2u);
  using A = sandrel_develop::LocalAdjustments;
  const auto with = [&](auto set) {
    Mask m = subject;
    set(m.adjust);
    return m;
  };
  const Mask lit = with([](A& a) { a.temp = 10.0; });
  const Mask layered = with([](A& a) { a.clarity = 20.0; });
  const Mask both = with([](A& a) {
    a.exposure = 0.3;
    a.texture = 20.0;
  });
  struct Case {
    const char* name;
    std::vector<Mask> masks;
    std::size_t drawn;
  };
  std::vector<Mask> apart(fit, subject);
  apart.front() = lit;
  apart.back() = layered;
  const std::vector<Case> cases{
      {"light alone", std::vector<Mask>(fit, lit), fit},
      {"layers alone", std::vector<Mask>(fit, layered), fit},
      {"both in each mask", std::vector<Mask>(fit, both),
       static_cast<std::size_t>(std::floor(kMaskCostBound.held - kLightBesideLayers))},
      {"light in the first mask, a layer in the last", apart, fit - 1},
  };
  for (const Case& c : cases) {
    for (const LightTaken& takes : {LightTaken{}, kEvery}) {
      // What is held decides, not the work.
      double work = 0.0;
      for (const Mask& m : c.masks) work += mask_cost(m, 1.5, takes).work;
      ASSERT_LE(work, kMaskCostBound.work) << c.name;
      const std::vector<bool> d = masks_within_bound(c.masks, 1.5, takes);
      EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(d, true)), c.drawn) << c.name;
    }
  }
}

}  // namespace
}  // namespace sandrel_pipeline::masks
