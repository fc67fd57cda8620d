/*
 * Exercises build_plan(), which turns a photo, its metadata, the settings and a request into
 * sizes, cache keys, a crop and the settings to render with. The keys follow the order of the
 * stages, so a change should move the key of the stage it touches and leave the earlier ones
 * alone. When a region is asked for, the plan renders a larger area, as filters need pixels from
 * around it, and crop_out says where the wanted part lies inside. The plan works on a copy of the
 * settings only when it has to alter them.
 */
#include "sandrel/pipeline/plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sandrel/pipeline/lens_blur/lens_blur.h"
#include "sandrel/pipeline/upright/analyse.h"

namespace sandrel_pipeline {
namespace {

using sandrel_develop::DevelopSettings;

// A fixed pattern, so that building a plan twice gives equal keys and statistics. 37 and 101 share
// no factor, so the values run through 101 steps, from 0.05 to about 0.94, before they repeat.
sandrel_raster::Rgb32f plan_photo(std::uint64_t w, std::uint64_t h) {
  sandrel_raster::Rgb32f img;
  img.width = w;
  img.height = h;
  img.data.resize(3 * w * h);
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = 0.05f + 0.9f * float((i * 37) % 101) / 101.0f;
  return img;
}

RenderRequest plan_request(std::uint64_t w, std::uint64_t h) {
  RenderRequest r;
  r.width = w;
  r.height = h;
  r.apply_crop = true;
  return r;
}

TEST(RenderPlanSize, AspectFitTable) {
  // With an aspect of 1.5 the side that is too long shrinks: 1000x1000 becomes 1000x667, and
  // 1000x600 becomes 900x600. The keep flag lets a near miss stand, so 1000x664 stays as it is
  // instead of becoming 996x664, but 1000x600 is too far off and is still cut. An empty size gives
  // 1x1, never 0.
  struct Case {
    std::uint64_t w, h;
    bool keep;
    std::uint64_t want_w, want_h;
  } cases[] = {
      {1000, 1000, false, 1000, 667}, {1000, 664, true, 1000, 664}, {1000, 600, true, 900, 600},
      {1000, 667, false, 1000, 667},  {0, 0, false, 1, 1},          {1000, 664, false, 996, 664},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_output_size(c.w, c.h, 1.5, c.keep), std::pair(c.want_w, c.want_h)) << c.w << "x" << c.h;
  }
}

TEST(RenderPlanKeys, EachSectionMovesItsOwnKey) {
  const auto img = plan_photo(60, 40);
  const SourceMeta source;
  const RenderRequest req = plan_request(60, 40);
  const DevelopSettings base;
  const RenderPlan p0 = build_plan(img, source, base, req);
  EXPECT_EQ(p0.full_w, 60u);
  EXPECT_EQ(p0.full_h, 40u);
  // No region was asked for, so there is nothing to cut out afterwards, and dehaze is off, so its
  // statistic is not computed.
  EXPECT_FALSE(p0.crop_out);
  EXPECT_FALSE(p0.dehaze_quantile);
  EXPECT_EQ(p0.scale, 1.0f);

  DevelopSettings crop = base;
  crop.crop.geometry.rect = {0.1, 0.1, 0.9, 0.9};
  DevelopSettings wb = base;
  wb.wb.mode = sandrel_develop::WbMode::Custom;
  wb.wb.temp = 5000.0;
  DevelopSettings nr = base;
  nr.detail.nr_luminance = 30.0;
  DevelopSettings exposure = base;
  exposure.light.exposure = 1.0;
  // Exposure and grain act after the keyed stages, so none of the four keys below may move;
  // otherwise dragging such a slider would throw away cached work.
  exposure.grain.amount = 20.0;

  const RenderPlan pc = build_plan(img, source, crop, req);
  EXPECT_NE(pc.sample_key, p0.sample_key);
  const RenderPlan pw = build_plan(img, source, wb, req);
  // White balance is applied to samples already taken, so they stay usable and only the later key
  // moves.
  EXPECT_EQ(pw.sample_key, p0.sample_key);
  EXPECT_NE(pw.wb_key, p0.wb_key);
  const RenderPlan pn = build_plan(img, source, nr, req);
  EXPECT_EQ(pn.wb_key, p0.wb_key);
  EXPECT_NE(pn.prepare_key, p0.prepare_key);
  EXPECT_NE(pn.luma_nr_key, p0.luma_nr_key);
  const RenderPlan pe = build_plan(img, source, exposure, req);
  EXPECT_EQ(pe.sample_key, p0.sample_key);
  EXPECT_EQ(pe.wb_key, p0.wb_key);
  EXPECT_EQ(pe.prepare_key, p0.prepare_key);
  EXPECT_EQ(pe.luma_nr_key, p0.luma_nr_key);
}

TEST(RenderPlanRegion, ClampedRegionAndOneDehazeStatistic) {
  const auto img = plan_photo(64, 32);
  DevelopSettings s;
  s.effects.dehaze = 30.0;
  RenderRequest req = plan_request(64, 32);
  std::optional<float> first;
  // A region well inside, another one, and one that starts outside the 64x32 photo with no width.
  // The last is pulled back to the single pixel at 63, 31.
  for (Region r : {Region{0, 0, 16, 16}, Region{40, 8, 8, 8}, Region{200, 100, 0, 5}}) {
    req.region = r;
    const RenderPlan p = build_plan(img, {}, s, req);
    ASSERT_TRUE(p.dehaze_quantile);
    if (!first) first = p.dehaze_quantile;
    // The statistic must be the same to the bit for every region, or parts of one photo rendered
    // separately would be dehazed differently and show seams.
    EXPECT_EQ(*p.dehaze_quantile, *first);
    ASSERT_TRUE(p.frame.view);
    if (r.x == 200) {
      // The last pixel, with the dehaze layer's margin of 2 around it.
      EXPECT_EQ(p.frame.view->x, 61.0);
      EXPECT_EQ(p.frame.view->y, 29.0);
      // The margin to the right and below falls off the photo, so the width is 2 + 1 = 3 and not
      // 5.
      EXPECT_EQ(p.render_w, 3u);
      EXPECT_EQ(p.render_h, 3u);
      EXPECT_EQ(p.crop_out, (CropOut{2, 2, 1, 1}));
    }
  }
  s.disabled_sections = {"effects"};
  EXPECT_FALSE(build_plan(img, {}, s, req).dehaze_quantile);
  // Dehaze is on again here but no region is set, and the plan then carries no statistic.
  req.region.reset();
  s.disabled_sections.clear();
  EXPECT_FALSE(build_plan(img, {}, s, req).dehaze_quantile);
}

TEST(RenderPlanRegion, JointColourFilterGrowsTheRegionByItsReach) {
  const auto img = plan_photo(400, 300);
  DevelopSettings s;
  s.detail.nr_color = 25.0;  // coarsest level 20.25 wide: margin ceil(6 x 20.25) + 4 = 126
  RenderRequest req = plan_request(400, 300);
  req.region = Region{200, 150, 10, 10};
  const RenderPlan p = build_plan(img, {}, s, req);
  EXPECT_EQ(p.render_w, 262u);  // 74 .. 336
  EXPECT_EQ(p.render_h, 262u);  // 24 .. 286
  ASSERT_TRUE(p.crop_out);
  EXPECT_EQ(*p.crop_out, (CropOut{126, 126, 10, 10}));
  // Near the corner the grown region starts at 0.
  req.region = Region{0, 0, 4, 4};
  const RenderPlan corner = build_plan(img, {}, s, req);
  // Only the right and lower margins fit: 4 + 126 = 130, and the wanted part sits at offset 0.
  EXPECT_EQ(corner.render_w, 130u);
  EXPECT_EQ(*corner.crop_out, (CropOut{0, 0, 4, 4}));
  // The luminance pass runs first: its two blurs of radius 2.25 (boxes 1, 2, 2) reach 10 pixels,
  // alone or added to the joint filter's reach.
  s.detail.nr_luminance = 50.0;
  req.region = Region{200, 150, 10, 10};
  EXPECT_EQ(*build_plan(img, {}, s, req).crop_out, (CropOut{136, 136, 10, 10}));
  s.detail.nr_color = 0.0;
  EXPECT_EQ(*build_plan(img, {}, s, req).crop_out, (CropOut{10, 10, 10, 10}));
  // The old process has no joint filter.
  s.detail.nr_luminance = 0.0;
  s.detail.nr_color = 25.0;
  s.process = 5;
  // Without a filter that reaches outwards the rendered area equals the region, so crop_out is
  // empty although a region is set.
  EXPECT_FALSE(build_plan(img, {}, s, req).crop_out);
}

TEST(RenderPlanSettings, PointColourViewUnshiftsItsEntry) {
  const auto img = plan_photo(30, 20);
  DevelopSettings s;
  s.point_colors.resize(1);
  s.point_colors[0].hue_shift = 20.0;
  RenderRequest req = plan_request(30, 20);
  req.visualize.kind = 1;
  const RenderPlan p = build_plan(img, {}, s, req);
  // The shift is set to 0 in the plan's own copy; the caller's settings keep their 20.
  EXPECT_TRUE(p.settings.is_copy());
  EXPECT_EQ(p.settings.get().point_colors[0].hue_shift, 0.0);
  req.visualize.params[0] = 3;  // beyond the list: nothing changes
  EXPECT_FALSE(build_plan(img, {}, s, req).settings.is_copy());
}

TEST(RenderPlanSettings, AutomaticUprightIsAnalysedOnceAndStored) {
  const auto img = plan_photo(30, 20);
  DevelopSettings s;
  s.geometry.upright = sandrel_develop::UprightMode::Auto;
  const RenderPlan p = build_plan(img, {}, s, plan_request(30, 20));
  ASSERT_TRUE(p.settings.get().geometry.upright_transform);
  // The plan must hold the same matrix a direct call to the analysis gives.
  EXPECT_EQ(*p.settings.get().geometry.upright_transform,
            upright::plan(img, {}, s, sandrel_develop::UprightMode::Auto).m);
  // A stored transform is never analysed again; guided and off are never analysed.
  s.geometry.upright_transform = std::array<double, 9>{1, 0.01, 0, 0, 1, 0, 0, 0, 1};
  // The mode is still Auto, but the stored matrix is used as it is, so the settings need no copy.
  EXPECT_FALSE(build_plan(img, {}, s, plan_request(30, 20)).settings.is_copy());
  s.geometry.upright_transform.reset();
  s.geometry.upright = sandrel_develop::UprightMode::Guided;
  EXPECT_FALSE(build_plan(img, {}, s, plan_request(30, 20)).settings.get().geometry.upright_transform);
  s.geometry.upright = sandrel_develop::UprightMode::Full;
  s.disabled_sections = {"geometry"};
  EXPECT_FALSE(build_plan(img, {}, s, plan_request(30, 20)).settings.get().geometry.upright_transform);
}

TEST(RenderPlanSettings, LensBlurKeysItsPlanAndGrowsRegions) {
  const auto img = plan_photo(400, 300);
  DevelopSettings s;
  RenderRequest req = plan_request(400, 300);
  req.region = Region{200, 150, 10, 10};
  const RenderPlan off = build_plan(img, {}, s, req);
  EXPECT_FALSE(off.lens_blur);
  // The baseline: the same region with the blur off has no margin.
  EXPECT_FALSE(off.crop_out);
  s.lens_blur.enabled = true;
  s.lens_blur.amount = 20.0;
  const RenderPlan on = build_plan(img, {}, s, req);
  EXPECT_NE(on.wb_key, off.wb_key);
  EXPECT_TRUE(on.lens_blur);  // the automatic focus, from a proxy of the photo
  // Margin ceil(1.25 r) + 2 on every side, r the blur's reach in output pixels.
  const float r = lens_blur::reach(on.settings.get(), on.out_long_side, 1.5);
  // For a reach of 4 this is ceil(5 + 2) = 7. The region has 140 pixels below it, its nearest
  // edge, so the margins stay whole only while m is at most 140.
  const auto m = static_cast<std::uint64_t>(std::ceil(r * 1.25f) + 2.0f);
  ASSERT_TRUE(on.crop_out);
  EXPECT_EQ(*on.crop_out, (CropOut{m, m, 10, 10}));
  EXPECT_EQ(on.render_w, 10 + 2 * m);
  // The focal distance changes the key, not the pixels' plan.
  s.lens_blur.focal_distance = 0.3;
  EXPECT_NE(build_plan(img, {}, s, req).wb_key, on.wb_key);
  s.disabled_sections = {"lensBlur"};
  // The blur fields are still set, yet the key returns to its value with the blur off: a disabled
  // section's values must not count.
  EXPECT_EQ(build_plan(img, {}, s, req).wb_key, off.wb_key);
}

}  // namespace
}  // namespace sandrel_pipeline
