#include "sandrel/pipeline/lens_blur/lens_blur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "sandrel/pipeline/lens_blur/level.h"
#include "sandrel/pipeline/local/planes.h"
#include "sandrel/pipeline/masks/cost.h"
#include "sandrel/pipeline/masks/eval.h"

namespace sandrel_pipeline::lens_blur {
namespace {

namespace shape = sandrel_develop::shape;
using sandrel_develop::DevelopSettings;
using sandrel_develop::FocusShape;
using sandrel_develop::MaskShape;

// Vertical stripes of four pixels, with a little texture: every blur changes it.
Rgb32f stripes(std::size_t w, std::size_t h) {
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const float v = (x / 4) % 2 == 0 ? 0.05f : 0.8f;
      for (std::size_t c = 0; c < 3; ++c) {
        img.data[3 * (y * w + x) + c] = v + 0.01f * static_cast<float>((x * 7 + y * 3 + c) % 5);
      }
    }
  }
  return img;
}

geometry::Frame whole(const Rgb32f& img, const DevelopSettings& s = {}) {
  return geometry::Frame::make(img.width, img.height, s, true, std::nullopt);
}

DevelopSettings blur(double amount, FocusShape shape = FocusShape::Round, double transition = 0.0) {
  DevelopSettings s;
  s.lens_blur.enabled = true;
  s.lens_blur.amount = amount;
  s.lens_blur.shape = shape;
  s.lens_blur.transition = transition;
  return s;
}

Plane32f filled(std::size_t w, std::size_t h, float v) { return Plane32f{std::vector<float>(w * h, v), w, h}; }

float px(const Rgb32f& img, std::size_t x, std::size_t y, std::size_t c = 1) {
  return img.data[3 * (y * img.width + x) + c];
}

// Mean absolute difference between neighbours along a row: how sharp the stripes still are.
float edge_energy(const Rgb32f& img, std::size_t x0, std::size_t x1, std::size_t y) {
  float e = 0.0f;
  for (std::size_t x = x0; x + 1 < x1; ++x) e += std::fabs(px(img, x + 1, y) - px(img, x, y));
  return e / static_cast<float>(x1 - x0 - 1);
}

TEST(LensBlurScales, RadiusTransitionAndBoost) {
  EXPECT_DOUBLE_EQ(blur_radius(1.0, 1000.0), 0.35);
  EXPECT_DOUBLE_EQ(blur_radius(100.0, 1000.0), 35.0);
  EXPECT_DOUBLE_EQ(blur_radius(250.0, 1000.0), 35.0);
  EXPECT_EQ(blur_radius(-5.0, 1000.0), 0.0);
  EXPECT_EQ(blur_radius(NAN, 1000.0), 0.0);
  EXPECT_EQ(transition_width(0.0, 1000.0), 0.0);
  EXPECT_DOUBLE_EQ(transition_width(100.0, 1000.0), 150.0);
  EXPECT_EQ(transition_width(INFINITY, 1000.0), 0.0);
  EXPECT_EQ(boost_factor(NAN), 0.0f);
  EXPECT_EQ(boost_factor(150.0), 1.0f);
  EXPECT_FLOAT_EQ(boost_factor(25.0), 0.25f);
}

TEST(LensBlurComposite, WeightsInterpolateBetweenLevels) {
  // Per weight: the entry pixel's share, then the shares of levels 1 to 4.
  struct Row {
    float w;
    float entry, l1, l2, l3, l4;
  };
  const Row rows[] = {
      {0.1f, 0.6f, 0.4f, 0, 0, 0},
      {0.375f, 0, 0.5f, 0.5f, 0, 0},
      {0.5f, 0, 0, 1.0f, 0, 0},
      {1.0f, 0, 0, 0, 0, 1.0f},
  };
  const Rgb32f img = stripes(40, 24);
  for (const Row& r : rows) {
    const Plane32f w = filled(40, 24, r.w);
    std::vector<LevelImage> levels;
    for (std::uint32_t a = 1; a <= 4; ++a) levels.push_back(level(img, w, a, 12.0, 0.0f, 0, 0));
    Rgb32f out = img;
    composite(out, w, 12.0, 0.0f, 0, 0);
    for (std::size_t y = 0; y < 24; y += 5) {
      for (std::size_t x = 0; x < 40; x += 3) {
        const auto at = [&](std::size_t a) {
          const LevelImage& l = levels[a - 1];
          const auto u = static_cast<float>(l.u);
          return l.image.sample_bilinear((static_cast<float>(x + l.ox) + 0.5f) / u,
                                         (static_cast<float>(y + l.oy) + 0.5f) / u)[1];
        };
        const float want = r.entry * px(img, x, y) + r.l1 * at(1) + r.l2 * at(2) + r.l3 * at(3) + r.l4 * at(4);
        EXPECT_NEAR(px(out, x, y), want, 1e-5f) << "w " << r.w << " at " << x << ", " << y;
      }
    }
  }
  // Weight 0 keeps the image exactly; planes of another size change nothing.
  Rgb32f same = img;
  composite(same, filled(40, 24, 0.0f), 12.0, 0.0f, 0, 0);
  EXPECT_EQ(same, img);
  composite(same, filled(4, 4, 1.0f), 12.0, 0.0f, 0, 0);
  EXPECT_EQ(same, img);
}

TEST(LensBlurTransition, GridDistancesAndRamp) {
  // The left half in focus; S = 3840 gives cells of 10 pixels.
  Plane32f focus = filled(200, 20, 0.0f);
  for (std::size_t y = 0; y < 20; ++y) {
    for (std::size_t x = 0; x < 100; ++x) focus.data[y * 200 + x] = 1.0f;
  }
  const auto tm = transition_map(focus, 50.0f, 3840.0, 0, 0);
  ASSERT_TRUE(tm);
  EXPECT_EQ(tm->sampling.d, 10u);
  EXPECT_EQ(tm->sampling.pw, 20u);
  EXPECT_EQ(tm->sampling.ph, 2u);
  EXPECT_EQ(tm->sampling.plane[9], 0.0f);
  EXPECT_EQ(tm->sampling.plane[10], 1.0f);
  EXPECT_EQ(tm->sampling.plane[14], 5.0f);
  // Inside the focus the ramp starts at 0.1; 50 pixels out and beyond it is 1.
  EXPECT_FLOAT_EQ(tm->weight(20), 0.1f);
  EXPECT_FLOAT_EQ(tm->weight(160), 1.0f);
  EXPECT_FLOAT_EQ(tm->weight(199), 1.0f);
  const float mid = tm->weight(125);
  EXPECT_GT(mid, 0.1f);
  EXPECT_LT(mid, 1.0f);
  // A view origin shifts the cells: origin 5 makes the first cell five pixels wide.
  const auto shifted = transition_map(focus, 50.0f, 3840.0, 5, 0);
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->sampling.x, 5u);
  EXPECT_EQ(shifted->sampling.pw, 21u);
  // No ramp for half a pixel or less, a NaN width, a plane of the wrong size or no focus.
  EXPECT_FALSE(transition_map(focus, 0.5f, 3840.0, 0, 0));
  EXPECT_FALSE(transition_map(focus, NAN, 3840.0, 0, 0));
  EXPECT_FALSE(transition_map(Plane32f{{1.0f}, 2, 2}, 50.0f, 3840.0, 0, 0));
  EXPECT_FALSE(transition_map(filled(200, 20, 0.5f), 50.0f, 3840.0, 0, 0));
  // A non-finite scale gives cells of one pixel.
  const auto fine = transition_map(focus, 50.0f, NAN, 0, 0);
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->sampling.d, 1u);
}

TEST(LensBlurFocus, EllipsesStrokesAndMasks) {
  const Rgb32f img = stripes(60, 40);
  const Plane32f log_l = local::log_lum_plane(img);
  DevelopSettings s = blur(100.0, FocusShape::Round);
  s.crop.geometry.rect = {0.1, 0.2, 0.5, 0.6};
  const geometry::Frame f = geometry::Frame::make(60, 40, s, false, std::nullopt);  // whole photo
  const masks::EvalInput in{f, 60, 40, img, log_l, 0.0, nullptr};
  const auto ellipse = [&](double cx, double cy, double rx, double ry) {
    return masks::eval_mask(MaskShape{shape::Radial{{cx, cy}, rx, ry, 0.0, 40.0, false}}, in);
  };
  // Round without an area: centred on the crop rectangle, radii 0.22; Wide and Tall radii.
  EXPECT_EQ(focus_map(img, s, f, nullptr, nullptr), ellipse(0.3, 0.4, 0.22, 0.22));
  s.lens_blur.shape = FocusShape::Wide;
  EXPECT_EQ(focus_map(img, s, f, nullptr, nullptr), ellipse(0.3, 0.4, 0.32, 0.17));
  s.lens_blur.shape = FocusShape::Tall;
  EXPECT_EQ(focus_map(img, s, f, nullptr, nullptr), ellipse(0.3, 0.4, 0.17, 0.32));
  // An area's centre and radii are clamped; NaN reads as the defaults.
  s.lens_blur.area = sandrel_develop::FocusArea{{3.0, 0.5}, 5.0, 0.001};
  EXPECT_EQ(focus_map(img, s, f, nullptr, nullptr), ellipse(2.0, 0.5, 1.0, 0.02));
  s.lens_blur.area = sandrel_develop::FocusArea{{NAN, 0.5}, NAN, 0.3};
  EXPECT_EQ(focus_map(img, s, f, nullptr, nullptr), ellipse(0.5, 0.5, 0.22, 0.3));

  // A blur stroke of full density over the focus takes it out; a focus stroke adds to it.
  s.lens_blur.area = sandrel_develop::FocusArea{{0.5, 0.5}, 0.3, 0.3};
  sandrel_develop::BrushStroke stroke;
  stroke.points = {{0.45, 0.5}, {0.55, 0.5}};
  stroke.size = 0.1;
  stroke.feather = 0.0;
  DevelopSettings blurred = s;
  blurred.lens_blur.blur_strokes = {stroke};
  EXPECT_GT(focus_map(img, s, f, nullptr, nullptr).data[20 * 60 + 30], 0.9f);
  EXPECT_EQ(focus_map(img, blurred, f, nullptr, nullptr).data[20 * 60 + 30], 0.0f);
  DevelopSettings focused = s;
  focused.lens_blur.area = sandrel_develop::FocusArea{{0.0, 0.0}, 0.05, 0.05};
  stroke.points = {{0.9, 0.5}, {0.95, 0.5}};
  focused.lens_blur.focus_strokes = {stroke};
  EXPECT_EQ(focus_map(img, focused, f, nullptr, nullptr).data[20 * 60 + 55], 1.0f);

  // A focus mask whose only component is an object not yet segmented falls back to the shape;
  // a resolved component makes the mask the focus.
  sandrel_develop::Mask m;
  m.id = 7;
  m.components.push_back({std::nullopt, sandrel_develop::MaskOp::Add, false, MaskShape{shape::Object{}}});
  s.masks = {m};
  s.lens_blur.focus_mask = 7;
  EXPECT_EQ(usable_focus_mask(s), nullptr);
  EXPECT_EQ(focus_map(img, s, f, nullptr, nullptr), ellipse(0.5, 0.5, 0.3, 0.3));
  s.masks[0].components.push_back(
      {std::nullopt, sandrel_develop::MaskOp::Add, false, MaskShape{shape::Linear{{0.0, 0.0}, {1.0, 0.0}}}});
  ASSERT_EQ(usable_focus_mask(s), &s.masks[0]);
  EXPECT_EQ(focus_map(img, s, f, nullptr, nullptr), masks::render_planes(s.masks[0], in));
}

TEST(LensBlurApply, GatesSharpInsideSoftOutside) {
  const Rgb32f img = stripes(200, 120);
  const geometry::Frame f = whole(img);
  const double S = 200.0;
  // Off, too small a radius (amount 1 at S 1000 is 0.35 px), or the section disabled: unchanged.
  DevelopSettings off = blur(100.0);
  off.lens_blur.enabled = false;
  DevelopSettings small = blur(1.0);
  DevelopSettings disabled = blur(100.0);
  disabled.disabled_sections = {"lensBlur"};
  DevelopSettings bad = blur(NAN);
  for (const DevelopSettings* s : {&off, &small, &disabled, &bad}) {
    Rgb32f out = img;
    apply(out, *s, f, s == &small ? 1000.0 : S, nullptr, nullptr);
    EXPECT_EQ(out, img);
  }
  // A centred ellipse: the stripes inside stay crisp, the corners go soft.
  DevelopSettings on = blur(100.0, FocusShape::Round, 50.0);
  on.lens_blur.area = sandrel_develop::FocusArea{{0.5, 0.5}, 0.2, 0.2};
  Rgb32f out = img;
  apply(out, on, f, S, nullptr, nullptr);
  EXPECT_NEAR(edge_energy(out, 90, 110, 60), edge_energy(img, 90, 110, 60), 0.02f);
  EXPECT_LT(edge_energy(out, 2, 30, 5), 0.3f * edge_energy(img, 2, 30, 5));
  // Zero-sized and mis-sized images are left alone.
  Rgb32f empty;
  apply(empty, on, f, S, nullptr, nullptr);
  Rgb32f broken{sandrel_raster::FloatBuffer(5, 0.0f), 2, 2};
  apply(broken, on, f, S, nullptr, nullptr);
  EXPECT_EQ(broken.data.size(), 5u);
}

TEST(LensBlurApply, TransitionZeroAndOutsideMaskPasses) {
  const Rgb32f img = stripes(120, 80);
  const geometry::Frame f = whole(img);
  const double S = 120.0;
  // Transition 0: the weights are exactly 1 - focus.
  DevelopSettings s = blur(100.0, FocusShape::Round, 0.0);
  Rgb32f out = img;
  apply(out, s, f, S, nullptr, nullptr);
  Plane32f w = focus_map(img, s, f, nullptr, nullptr);
  for (float& v : w.data) v = 1.0f - v;
  Rgb32f want = img;
  composite(want, w, blur_radius(100.0, S), 0.0f, 0, 0);
  EXPECT_EQ(out, want);

  // A mask pass blurring outside its radial at amount 100: weights 1 - alpha. The global block is
  // off and does not stop it.
  DevelopSettings m;
  sandrel_develop::Mask mask;
  mask.components.push_back({std::nullopt, sandrel_develop::MaskOp::Add, false,
                             MaskShape{shape::Radial{{0.5, 0.5}, 0.3, 0.3, 0.0, 50.0, false}}});
  mask.adjust.lens_blur = 80.0;
  mask.adjust.lens_blur_outside = true;
  mask.adjust.lens_blur_boost = 40.0;
  m.masks = {mask};
  Rgb32f got = img;
  apply(got, m, f, S, nullptr, nullptr);
  const Plane32f log_l = local::log_lum_plane(img);
  const Plane32f alpha = masks::render_planes(mask, masks::EvalInput{f, 120, 80, img, log_l, 0.0, nullptr});
  Plane32f ow = alpha;
  for (float& v : ow.data) v = std::max(1.0f - std::clamp(v, 0.0f, 1.0f), 0.0f);
  Rgb32f expect = img;
  composite(expect, ow, blur_radius(80.0, S), 0.4f, 0, 0);
  EXPECT_EQ(got, expect);
  // Switched off or hidden, the mask does nothing.
  m.masks[0].adjust.lens_blur_off = true;
  Rgb32f none = img;
  apply(none, m, f, S, nullptr, nullptr);
  EXPECT_EQ(none, img);
}

TEST(LensBlurApply, AMaskPastTheWorkBoundDoesNotBlur) {
  // Radials whose ellipse holds the whole photo cost a photo's worth of mask work each and more:
  // after as many as the bound takes, a blurring one that comes last is past it, for the render
  // and the lens blur alike; after one fewer it is drawn.
  const Rgb32f img = stripes(120, 80);
  const geometry::Frame f = whole(img);
  sandrel_develop::Mask whole_radial;
  whole_radial.components.push_back({std::nullopt, sandrel_develop::MaskOp::Add, false,
                                     MaskShape{shape::Radial{{0.5, 0.5}, 3.0, 3.0, 0.0, 100.0, false}}});
  whole_radial.adjust.saturation = 10.0;
  // The last mask costs what each of them does, and blurs.
  sandrel_develop::Mask blurring = whole_radial;
  blurring.adjust.lens_blur = 80.0;
  // As many whole radials as the bound takes (the finish's steps they bring counted once), and
  // the load after one fewer, which the blurring mask still fits.
  masks::BoundLoad load, fewer;
  std::size_t full = 0;
  for (;;) {
    const masks::MaskCost next = load.adds(whole_radial, masks::mask_cost(whole_radial, 1.5));
    if (!masks::within_bound(load.spent, next)) break;
    fewer = load;
    load.take(whole_radial, next);
    ++full;
  }
  const auto fits_after = [&](const masks::BoundLoad& l) {
    return masks::within_bound(l.spent, l.adds(blurring, masks::mask_cost(blurring, 1.5)));
  };
  ASSERT_FALSE(fits_after(load));
  ASSERT_TRUE(fits_after(fewer));
  ASSERT_GE(full, 2u);
  for (const std::size_t before : {full - 1, full, full + 1}) {
    SCOPED_TRACE(before);
    DevelopSettings s;
    s.masks.assign(before, whole_radial);
    s.masks.push_back(blurring);
    Rgb32f out = img;
    apply(out, s, f, 120.0, nullptr, nullptr);
    // Past the bound neither the render's margin nor its key counts it.
    EXPECT_EQ(out == img, before >= full);
    EXPECT_EQ(reach(s, 120.0, 1.5) == 0.0f, before >= full);
    EXPECT_EQ(plan_key(s, 1.5).empty(), before >= full);
  }
}

TEST(LensBlurApply, ViewWindowMatchesTheFullRender) {
  const Rgb32f img = stripes(200, 160);
  DevelopSettings s = blur(100.0, FocusShape::Round, 50.0);
  s.lens_blur.area = sandrel_develop::FocusArea{{0.45, 0.5}, 0.15, 0.2};
  const geometry::Frame full = whole(img, s);
  const double S = 200.0;
  Rgb32f all = img;
  apply(all, s, full, S, nullptr, nullptr);

  const std::size_t x0 = 37, y0 = 41, w = 126, h = 100;
  Rgb32f part{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t c = 0; c < 3; ++c) part.data[3 * (y * w + x) + c] = px(img, x0 + x, y0 + y, c);
    }
  }
  const geometry::Frame view = full.with_view(double(x0), double(y0), double(w), double(h), 200.0, 160.0);
  apply(part, s, view, S, nullptr, nullptr);
  const auto margin = static_cast<std::size_t>(std::ceil(1.25 * reach(s, S, 1.5))) + 2;
  ASSERT_LT(2 * margin, h);
  for (std::size_t y = margin; y < h - margin; ++y) {
    for (std::size_t x = margin; x < w - margin; ++x) {
      ASSERT_NEAR(px(part, x, y), px(all, x0 + x, y0 + y), 1e-4f) << x << ", " << y;
    }
  }
}

TEST(LensBlurPlan, AutomaticFocusProxy) {
  const Rgb32f img = stripes(768, 512);
  DevelopSettings s = blur(60.0, FocusShape::Auto);
  const auto p = plan(img, s, nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->focus.width, 384u);
  EXPECT_EQ(p->focus.height, 256u);
  // The subject estimate sits in the middle: in focus there, not at the corner.
  EXPECT_GT(p->focus.data[140 * 384 + 192], 0.5f);
  EXPECT_EQ(p->focus.data[0], 0.0f);
  // A working image at the proxy's own scale reads the proxy's values back.
  const Rgb32f small = stripes(384, 256);
  const Plane32f got = focus_map(small, s, whole(small, s), nullptr, &*p);
  for (std::size_t i = 0; i < got.data.size(); i += 97) EXPECT_NEAR(got.data[i], p->focus.data[i], 1e-6f) << i;

  // No proxy for other shapes, a usable focus mask, a segmentation subject, a zero-sized image.
  EXPECT_FALSE(plan(img, blur(60.0, FocusShape::Round), nullptr));
  masks::SegPlanes seg;
  seg.push(masks::kPerson, sandrel_raster::Plane8{{255, 0, 0, 0}, 2, 2});
  EXPECT_FALSE(plan(img, s, &seg));
  // Without a proxy the segmentation subject is the focus, eased by smoothstep((v - 0.25) / 0.3).
  const geometry::Frame sf = whole(small, s);
  const Plane32f sl = local::log_lum_plane(small);
  const Plane32f subject = masks::eval_mask(MaskShape{shape::Subject{}},
                                            masks::EvalInput{sf, 384, 256, small, sl, 0.0, &seg});
  const Plane32f eased = focus_map(small, s, sf, &seg, nullptr);
  ASSERT_EQ(eased.data.size(), subject.data.size());
  for (std::size_t i = 0; i < eased.data.size(); i += 101) {
    const float t = std::clamp((subject.data[i] - 0.25f) / 0.3f, 0.0f, 1.0f);
    EXPECT_NEAR(eased.data[i], t * t * (3.0f - 2.0f * t), 1e-6f) << i;
  }
  EXPECT_EQ(eased.data[0], 1.0f);
  EXPECT_EQ(eased.data.back(), 0.0f);
  EXPECT_FALSE(plan(Rgb32f{}, s, nullptr));
  DevelopSettings off = s;
  off.lens_blur.amount = 0.0;
  EXPECT_FALSE(plan(img, off, nullptr));
}

TEST(LensBlurKey, FocalFieldsChangeTheKeyNotTheImage) {
  DevelopSettings s = blur(100.0, FocusShape::Round, 30.0);
  const std::string key = plan_key(s, 1.5);
  EXPECT_FALSE(key.empty());
  DevelopSettings d = s;
  d.lens_blur.focal_distance = 3.0;
  DevelopSettings r = s;
  r.lens_blur.focal_range = 12.0;
  EXPECT_NE(plan_key(d, 1.5), key);
  EXPECT_NE(plan_key(r, 1.5), key);
  EXPECT_NE(plan_key(d, 1.5), plan_key(r, 1.5));
  const Rgb32f img = stripes(64, 48);
  Rgb32f a = img, b = img;
  apply(a, s, whole(img), 64.0, nullptr, nullptr);
  apply(b, d, whole(img), 64.0, nullptr, nullptr);
  EXPECT_EQ(a, b);
  // The exposure is part of the key while a pass runs; nothing runs, nothing keyed.
  DevelopSettings e = s;
  e.light.exposure = 1.0;
  EXPECT_NE(plan_key(e, 1.5), key);
  EXPECT_EQ(plan_key(DevelopSettings{}, 1.5), "");
  DevelopSettings q = DevelopSettings{};
  q.light.exposure = 1.0;
  EXPECT_EQ(plan_key(q, 1.5), "");
}

TEST(LensBlurReach, LargestPassNaNSkipped) {
  DevelopSettings s = blur(100.0, FocusShape::Round, 100.0);
  EXPECT_FLOAT_EQ(reach(s, 1000.0, 1.5), 185.0f);
  sandrel_develop::Mask m;
  m.components.push_back({std::nullopt, sandrel_develop::MaskOp::Add, false, MaskShape{shape::Subject{}}});
  m.adjust.lens_blur = 100.0;
  m.adjust.lens_blur_transition = 200.0;
  s.masks = {m};
  EXPECT_FLOAT_EQ(reach(s, 1000.0, 1.5), 185.0f);
  s.lens_blur.enabled = false;
  EXPECT_FLOAT_EQ(reach(s, 1000.0, 1.5), 185.0f);
  s.masks[0].adjust.lens_blur_transition = 20.0;
  EXPECT_FLOAT_EQ(reach(s, 1000.0, 1.5), 65.0f);
  EXPECT_EQ(reach(s, NAN, 1.5), 0.0f);
  EXPECT_EQ(reach(DevelopSettings{}, 1000.0, 1.5), 0.0f);
}

}  // namespace
}  // namespace sandrel_pipeline::lens_blur
