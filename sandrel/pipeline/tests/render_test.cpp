/*
 * Renders small synthetic photos and checks the results against one another, with no stored
 * reference pictures. The photo builders and render_request make the inputs, each test sets a few
 * develop settings, and render returns the packed picture, the deep samples and the histogram.
 * Many checks compare two roads to the same pixels: a region and the crop of the whole, one worker
 * and many, cached and uncached, lent and taken over. Others check that a setting moves the
 * picture in the expected direction. The cache tests render once to fill a RenderCache, then find
 * the entry by the plan's sample_key and the photo's address.
 */
#include "sandrel/pipeline/render.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/progress.h"
#include "sandrel/pipeline/plan.h"
#include "sandrel/pipeline/prepare_helpers.h"
#include "sandrel/pipeline/spots/region.h"

namespace sandrel_pipeline {
namespace {

using sandrel_develop::DevelopSettings;

// Red rises along x and green along y, so a shifted, mirrored or turned result shows up as
// different values. Blue steps through eleven levels from 0.1 to about 0.37 to add fine detail. In
// a 64 pixel wide photo, red at x = 32 is 0.02 + 0.8 * 0.5 = 0.42.
sandrel_raster::Rgb32f gradient_photo(std::uint64_t w, std::uint64_t h) {
  sandrel_raster::Rgb32f img;
  img.width = w;
  img.height = h;
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      img.data.push_back(0.02f + 0.8f * float(x) / float(w));
      img.data.push_back(0.05f + 0.5f * float(y) / float(h));
      img.data.push_back(0.1f + 0.3f * float((x * 7 + y * 3) % 11) / 11.0f);
    }
  }
  return img;
}

// A photo with a vertical edge and a horizontal one under a fixed pseudo-random noise.
sandrel_raster::Rgb32f edged_noisy_photo(std::uint64_t w, std::uint64_t h) {
  sandrel_raster::Rgb32f img;
  img.width = w;
  img.height = h;
  std::uint32_t state = 12345;
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      const float base = (x < w / 2 ? 0.12f : 0.45f) * (y < h / 3 ? 0.6f : 1.0f);
      for (int c = 0; c < 3; ++c) {
        // Unsigned arithmetic wraps at 32 bits by definition, so every run and platform gets the
        // same noise.
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly, so n lies in [-0.5, 0.5) and the noise added
        // below stays within 0.025. The darkest base is 0.12 * 0.6 * 0.7 = 0.0504, so with these
        // constants no sample reaches the clamp at zero.
        const float n = float(state >> 8) / float(1u << 24) - 0.5f;
        img.data.push_back(std::max(base * (c == 2 ? 0.7f : 1.0f) + 0.05f * n, 0.0f));
      }
    }
  }
  return img;
}

// The largest difference of two packed pictures of one size, in levels.
int largest_difference(const PackedRgba8& a, const PackedRgba8& b) {
  // EXPECT is used because the ASSERT macros only compile in functions that return void.
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  // Pictures with different byte counts start at 255, the largest difference a byte can have, so a
  // caller's tolerance of 1 fails even if the shared bytes agree.
  int worst = a.data.size() == b.data.size() ? 0 : 255;
  for (std::size_t i = 0; i < a.data.size() && i < b.data.size(); ++i) {
    worst = std::max(worst, std::abs(int(a.data[i]) - int(b.data[i])));
  }
  return worst;
}

// Width and height are those of the finished picture, after any turn. Without a region the whole
// frame is rendered, and the histogram stays on unless a test switches it off.
RenderRequest render_request(std::uint64_t w, std::uint64_t h, OutputKind kind = OutputKind::Rgba8) {
  RenderRequest r;
  r.width = w;
  r.height = h;
  r.apply_crop = true;
  r.kind = kind;
  return r;
}

TEST(CpuRender, RegionOfKindsZeroAndTwoEqualsTheCropOfTheWhole) {
  const auto img = gradient_photo(64, 32);
  const DevelopSettings s;
  const RenderOutput full = render(img, {}, s, render_request(64, 32));
  ASSERT_EQ(full.picture.width, 64u);
  ASSERT_EQ(full.picture.height, 32u);
  RenderRequest region = render_request(64, 32);
  // The region is x, y, width and height in pixels of the requested output, the same four numbers
  // crop takes below.
  region.region = Region{16, 16, 32, 16};
  const RenderOutput part = render(img, {}, s, region);
  EXPECT_EQ(part.picture, full.picture.crop(16, 16, 32, 16));

  const RenderOutput full2 = render(img, {}, s, render_request(64, 32, OutputKind::Linear));
  region.kind = OutputKind::Linear;
  const RenderOutput part2 = render(img, {}, s, region);
  ASSERT_TRUE(full2.deep && part2.deep);
  const auto& a = std::get<std::vector<float>>(full2.deep->samples);
  const auto& b = std::get<std::vector<float>>(part2.deep->samples);
  // Three floats for each pixel: the linear output carries no alpha, unlike the packed picture
  // with its four bytes.
  ASSERT_EQ(b.size(), 32u * 16u * 3u);
  // A row of the part holds 32 * 3 = 96 floats and a row of the whole 64 * 3 = 192. The region
  // starts 16 rows down and 16 pixels, or 48 floats, in, so b[0] must equal a[16 * 192 + 48] =
  // a[3120]. The match is exact, without a tolerance.
  for (std::uint64_t y = 0; y < 16; ++y)
    for (std::uint64_t x = 0; x < 32 * 3; ++x)
      ASSERT_EQ(b[y * 96 + x], a[(y + 16) * 192 + 48 + x]) << x << "," << y;
}

TEST(CpuRender, OneWorkerEqualsMany) {
  const auto img = gradient_photo(64, 32);
  DevelopSettings s;
  s.light.exposure = 0.5;
  s.vignette.amount = -30.0;
  const RenderOutput many = render(img, {}, s, render_request(64, 32));
  RenderOutput one;
  // An arena of one slot keeps the parallel work started inside it on a single thread. Equal
  // results then mean that neither the pixels nor the histogram depend on how the rows are split
  // among workers.
  tbb::task_arena(1).execute([&] { one = render(img, {}, s, render_request(64, 32)); });
  EXPECT_EQ(one.picture, many.picture);
  EXPECT_EQ(one.histogram, many.histogram);
}

// A render asked for no histogram leaves it empty and makes the same picture, packed or deep.
TEST(CpuRender, HistogramOnlyWhenAsked) {
  const auto img = gradient_photo(64, 32);
  DevelopSettings s;
  s.light.exposure = 0.5;
  for (const OutputKind kind : {OutputKind::Rgba8, OutputKind::Linear}) {
    RenderRequest request = render_request(64, 32, kind);
    const RenderOutput with = render(img, {}, s, request);
    request.histogram = false;
    const RenderOutput without = render(img, {}, s, request);
    EXPECT_EQ(without.picture, with.picture);
    EXPECT_EQ(without.deep, with.deep);
    // Every output pixel is counted once, 2048 in all, for the packed and the deep kind alike.
    EXPECT_EQ(with.histogram.total, 64u * 32u);
    EXPECT_EQ(without.histogram, sandrel_raster::Histogram::empty());
  }
}

TEST(CpuRender, Rotate90OfKindOneIsTheRotatedNormalRender) {
  const auto img = gradient_photo(64, 32);
  DevelopSettings s;
  const RenderOutput normal = render(img, {}, s, render_request(64, 32, OutputKind::Rgb16));
  s.orientation = sandrel_develop::Orientation::Rotate90;
  // The request gives the size after the turn, so the 64 x 32 photo is asked for as 32 x 64.
  const RenderOutput turned = render(img, {}, s, render_request(32, 64, OutputKind::Rgb16));
  ASSERT_TRUE(normal.deep && turned.deep);
  const auto& a = std::get<std::vector<std::uint16_t>>(normal.deep->samples);
  const auto& b = std::get<std::vector<std::uint16_t>>(turned.deep->samples);
  ASSERT_EQ(turned.deep->width, 32u);
  ASSERT_EQ(turned.deep->height, 64u);
  // Clockwise: output (x, y) shows source (y, H - 1 - x).
  for (std::uint64_t y = 0; y < 64; ++y)
    for (std::uint64_t x = 0; x < 32; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(b[(y * 32 + x) * 3 + c], a[((31 - x) * 64 + y) * 3 + c]) << x << "," << y;
}

TEST(CpuRender, ExposureBrightens) {
  const auto img = gradient_photo(32, 16);
  DevelopSettings s;
  const RenderOutput plain = render(img, {}, s, render_request(32, 16));
  s.light.exposure = 1.0;
  const RenderOutput bright = render(img, {}, s, render_request(32, 16));
  // Four bytes a pixel make this the red of pixel 100, at row 3 and column 4. Its source value is
  // 0.02 + 0.8 * 4 / 32 = 0.12, so one stop more has room to show.
  EXPECT_GT(bright.picture.data[4 * 100], plain.picture.data[4 * 100]);
}

// Squares of two levels, 8 pixels a side: local contrast is the spread between them.
sandrel_raster::Rgb32f squares_photo(std::uint64_t w, std::uint64_t h) {
  sandrel_raster::Rgb32f img;
  img.width = w;
  img.height = h;
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      // The square at the origin is a dark one, which lets later tests read data[1], the green of
      // pixel (0, 0), as the level of the dark squares.
      const float v = ((x / 8 + y / 8) % 2 == 0) ? 0.12f : 0.3f;
      img.data.insert(img.data.end(), {v, v * 0.95f, v * 0.9f});
    }
  }
  return img;
}

// Mean absolute green difference between horizontal neighbours across the square edges.
double edge_contrast(const PackedRgba8& p) {
  double sum = 0.0;
  std::size_t n = 0;
  for (std::uint64_t y = 0; y < p.height; ++y) {
    // Column 7 is the last of the first square and column 8 the first of the next, so each step of
    // 8 lands on another edge. A 64 pixel row gives seven pairs, from 7 | 8 to 55 | 56. The
    // picture must be at least 9 pixels wide, or there is no pair and the mean divides by zero.
    for (std::uint64_t x = 7; x + 1 < p.width; x += 8) {
      sum += std::abs(int(p.data[4 * (y * p.width + x) + 1]) - int(p.data[4 * (y * p.width + x + 1) + 1]));
      ++n;
    }
  }
  return sum / double(n);
}

TEST(CpuRenderLayers, ClarityTextureAndDehazeActOnLocalContrast) {
  const auto img = squares_photo(64, 32);
  const RenderOutput plain = render(img, {}, DevelopSettings{}, render_request(64, 32));
  const double base = edge_contrast(plain.picture);
  struct Case {
    const char* name;
    // A pointer to member, so that one loop can set either slider on a fresh settings record.
    double sandrel_develop::Effects::*field;
  };
  for (const Case& c : {Case{"clarity", &sandrel_develop::Effects::clarity},
                        Case{"texture", &sandrel_develop::Effects::texture}}) {
    DevelopSettings up, down;
    up.effects.*c.field = 80.0;
    down.effects.*c.field = -80.0;
    // Each slider is tried in both directions against the untouched render: a positive value must
    // widen the step between squares and a negative one must narrow it.
    EXPECT_GT(edge_contrast(render(img, {}, up, render_request(64, 32)).picture), base) << c.name;
    EXPECT_LT(edge_contrast(render(img, {}, down, render_request(64, 32)).picture), base) << c.name;
  }
  // Dehaze lowers the veil: the dark squares get darker.
  DevelopSettings dehaze;
  dehaze.effects.dehaze = 60.0;
  const RenderOutput clear = render(img, {}, dehaze, render_request(64, 32));
  EXPECT_LT(clear.picture.data[1], plain.picture.data[1]);
  // Shadows lift the dark squares through the base layer.
  DevelopSettings shadows;
  shadows.light.shadows = 80.0;
  EXPECT_GT(render(img, {}, shadows, render_request(64, 32)).picture.data[1], plain.picture.data[1]);
}

TEST(CpuRenderLayers, FinishOnlyChangesReuseTheCachedLayers) {
  const auto img = std::make_shared<const sandrel_raster::Rgb32f>(squares_photo(64, 32));
  // The cached render takes the photo as a shared pointer, and entries are found by that pointer
  // as well as by the key. The calls with *img and no cache do the full work and serve as the
  // reference.
  RenderCache cache(2);
  DevelopSettings s;
  s.effects.clarity = 40.0;
  s.detail.sharpen_amount = 60.0;
  const RenderRequest req = render_request(64, 32);
  render(img, {}, s, req, &cache);
  // The plan is built only for its sample_key. The same key is used again after the exposure
  // changes, so it must not depend on settings that only the finish reads.
  const RenderPlan plan = build_plan(*img, {}, s, req);
  const auto first = cache.lookup(plan.sample_key, img.get());
  // Both levels are asserted because the lines below dereference them; a missing entry would
  // otherwise crash the test instead of failing it.
  ASSERT_TRUE(first && first->planes);
  ASSERT_TRUE(first->planes->layers.clarity.plane);
  ASSERT_TRUE(first->planes->layers.sharpen.plane);
  s.light.exposure = 0.4;
  const RenderOutput cached = render(img, {}, s, req, &cache);
  // Reused layers must not carry the old exposure into the new picture, so the cached result is
  // compared with a render that starts from nothing.
  EXPECT_EQ(cached.picture, render(*img, {}, s, req).picture);
  const auto second = cache.lookup(plan.sample_key, img.get());
  EXPECT_EQ(second->planes->layers.clarity.plane, first->planes->layers.clarity.plane);
  EXPECT_EQ(second->planes->layers.sharpen.plane, first->planes->layers.sharpen.plane);
}

// The centre lies at a quarter of the width and half of the height, which is pixel (16, 16) in the
// 64 x 32 photos used here. The id is what a mask view asks for.
sandrel_develop::Mask radial_mask(std::uint32_t id, double exposure) {
  sandrel_develop::Mask m;
  m.id = id;
  sandrel_develop::MaskComponent c;
  c.shape = sandrel_develop::shape::Radial{{0.25, 0.5}, 0.15, 0.3, 0.0, 0.0, false};
  m.components.push_back(c);
  m.adjust.exposure = exposure;
  return m;
}

TEST(CpuRenderMasks, ARadialMaskActsInsideOnlyAndItsViewsShowIt) {
  const auto img = gradient_photo(64, 32);
  const RenderOutput plain = render(img, {}, DevelopSettings{}, render_request(64, 32));
  DevelopSettings s;
  s.masks.push_back(radial_mask(7, 1.0));
  const RenderOutput masked = render(img, {}, s, render_request(64, 32));
  const auto green = [](const PackedRgba8& p, std::uint64_t x, std::uint64_t y) {
    return int(p.data[4 * (y * p.width + x) + 1]);
  };
  // The margin of 10 levels rules out a change that is only rounding. Column 56 in the next check
  // lies at 0.875 of the width, well outside the mask, and has to stay exactly as it was.
  EXPECT_GT(green(masked.picture, 16, 16), green(plain.picture, 16, 16) + 10);
  EXPECT_EQ(green(masked.picture, 56, 16), green(plain.picture, 56, 16));
  // Global +1 EV equals the mask's own +1 EV at its centre.
  DevelopSettings global;
  global.light.exposure = 1.0;
  EXPECT_NEAR(green(masked.picture, 16, 16), green(render(img, {}, global, render_request(64, 32)).picture, 16, 16),
              1);
  // A hidden mask does nothing; its view (by id) still shows its plane.
  s.masks[0].visible = false;
  // The hidden mask stays in the list, so this checks that the render skips it, not merely that an
  // empty list has no effect.
  EXPECT_EQ(render(img, {}, s, render_request(64, 32)).picture, plain.picture);
  RenderRequest view = render_request(64, 32);
  view.visualize.kind = Visualize::kMask;
  view.visualize.mask_id = 7;
  view.visualize.params = {255, 0, 0, 100, 0};  // red at full opacity
  EXPECT_NE(render(img, {}, s, view).picture, plain.picture);
  view.visualize.mask_id = 8;  // no mask carries it: no plane, nothing drawn
  EXPECT_EQ(render(img, {}, s, view).picture, plain.picture);
  s.masks[0].visible = true;
  view.visualize.kind = 4;
  // mask_id still names no mask here, yet this view changes the picture. It is compared with the
  // masked render because the mask is visible again and acts in both.
  EXPECT_NE(render(img, {}, s, view).picture, masked.picture);
}

// The render's stages, its masks among them, are steps for whoever watches its thread, and the
// render is work on the processor all the while; on a thread nobody watches it counts nothing.
TEST(CpuRenderProgress, StagesAreStepsOfWorkOnTheProcessor) {
  const auto img = gradient_photo(64, 32);
  DevelopSettings s;
  s.masks.push_back(radial_mask(7, 1.0));
  base::progress::Counts counts;
  std::vector<std::uint32_t> held;
  // Called after each step, it notes how much processor work is held at that moment. The vector
  // has no lock, so this relies on steps being reported from one thread at a time.
  counts.after_step = [&](base::progress::Counts& c) { held.push_back(c.cpu_work.load()); };
  RenderOutput watched_render;
  {
    const base::progress::Watched watched(&counts);
    watched_render = render(img, {}, s, render_request(64, 32));
  }
  EXPECT_GE(counts.steps.load(), 5u) << "sample, wb/spots/nr, masks, prepare, finish";
  EXPECT_EQ(held.size(), counts.steps.load());
  // A count of exactly 1 at every step means the whole render is held as one piece of work; 0
  // would be a gap between stages and 2 a stage counted again. Once the render is over the count
  // has to return to 0.
  EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](std::uint32_t n) { return n == 1; }));
  EXPECT_EQ(counts.cpu_work.load(), 0u);
  const std::uint64_t steps = counts.steps.load();
  EXPECT_EQ(render(img, {}, s, render_request(64, 32)).picture, watched_render.picture);
  // The second render ran outside the watch, so the step count may not have moved, while its
  // picture has to equal the watched one.
  EXPECT_EQ(counts.steps.load(), steps);
}

TEST(CpuRenderViews, SharpeningDetailViewsDrawAPlane) {
  const auto img = squares_photo(64, 32);
  DevelopSettings s;
  s.detail.sharpen_amount = 60.0;
  const RenderOutput plain = render(img, {}, s, render_request(64, 32));
  // Sharpening is on in the plain render too, so a difference can only come from the view itself.
  for (std::uint8_t k : {9, 10}) {
    RenderRequest view = render_request(64, 32);
    view.visualize.kind = k;
    EXPECT_NE(render(img, {}, s, view).picture, plain.picture) << int(k);
  }
}

TEST(CpuRenderLensBlur, BlursAndARegionEqualsTheCropOfTheWhole) {
  const auto img = squares_photo(64, 32);
  const RenderOutput plain = render(img, {}, DevelopSettings{}, render_request(64, 32));
  DevelopSettings s;
  s.lens_blur.enabled = true;
  s.lens_blur.amount = 60.0;
  s.lens_blur.shape = sandrel_develop::FocusShape::Round;
  const RenderOutput full = render(img, {}, s, render_request(64, 32));
  EXPECT_NE(full.picture, plain.picture);
  RenderRequest region = render_request(64, 32);
  region.region = Region{40, 8, 16, 16};
  // A blurred pixel depends on neighbours that may lie outside the region. Exact equality requires
  // the region render to take in the same surroundings as the whole one, not to treat the region's
  // border as the photo's.
  EXPECT_EQ(render(img, {}, s, region).picture, full.picture.crop(40, 8, 16, 16));
}

TEST(CpuRenderUpright, AutomaticUprightRendersAsItsStoredTransform) {
  const auto img = squares_photo(64, 32);
  DevelopSettings s;
  s.geometry.upright = sandrel_develop::UprightMode::Auto;
  const RenderOutput automatic = render(img, {}, s, render_request(64, 32));
  // Building the plan resolves the automatic mode into a concrete transform. It is copied into the
  // settings while the mode stays Auto, so the second render shows whether a stored transform
  // gives the same pixels as one found on the way.
  s.geometry.upright_transform = build_plan(img, {}, s, render_request(64, 32)).settings.get().geometry.upright_transform;
  EXPECT_EQ(render(img, {}, s, render_request(64, 32)).picture, automatic.picture);
}

// A profiled render of kind 0 with the HDR view, lens blur, a mask and a detail layer, in a
// process of its own (the switch is read once per process). Exits 0.
void profiled_render() {
  // This must run before the first render of the process, because the switch is read only once.
  // The last argument replaces a value that the environment may already hold.
  setenv("SANDREL_PROFILE", "1", 1);
  DevelopSettings s;
  s.hdr.enabled = true;
  s.effects.clarity = 30.0;
  s.lens_blur.enabled = true;
  s.lens_blur.amount = 50.0;
  s.lens_blur.shape = sandrel_develop::FocusShape::Round;
  s.masks.push_back(radial_mask(1, 0.5));
  RenderRequest req = render_request(32, 16);
  // Kind 5 is the HDR view, which makes a second, nested render and so a second run of stage
  // lines.
  req.visualize.kind = 5;
  (void)render(squares_photo(32, 16), {}, s, req);
  // The death test expects the process to exit; returning from this function would make it fail.
  std::exit(0);
}

TEST(CpuRenderProfile, StageAndInnerLinesInOrderWithTheNestedHdrRender) {
  // The threadsafe style starts the test binary anew for the child instead of only forking. The
  // child then has no half-copied worker threads and has not yet read the profile switch.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string ms = ": [0-9]+\\.[0-9] ms\n";
  // Stages are indented by two spaces and their inner lines by four; the .* gaps allow further
  // lines between the named ones. The first sample to histogram is the main render. The second
  // sample to finish (deep) is the nested HDR render, which prints no histogram line before
  // visualize hdr closes the output.
  const std::string order = "^  sample" + ms + "(.*\n)?    lens blur focus" + ms + ".*  wb/spots/nr" + ms +
                            "    log_l" + ms + ".*    clarity" + ms + ".*    masks" + ms + "  prepare" + ms +
                            "  finish" + ms + "  histogram" + ms + "  sample" + ms + ".*    lens blur focus" + ms +
                            ".*  wb/spots/nr" + ms + ".*    masks" + ms + "  prepare" + ms + "  finish \\(deep\\)" +
                            ms + "  visualize hdr" + ms + "$";
  // The expression is matched against the child's standard error and has to cover all of it, so a
  // stray line before the first stage or after the last one fails the test.
  EXPECT_EXIT(profiled_render(), testing::ExitedWithCode(0), testing::MatchesRegex(order));
}

// What the raw loader hands over for a developed raw: shot at 3200 K with the camera's look and
// tone, a 2 x 2 gain table map and an embedded lens warp.
SourceMeta developed_raw_source() {
  SourceMeta src;
  src.shot_temp = 3200.0;
  src.shot_tint = 0.0;
  src.shot_known = true;
  src.camera_look = true;
  src.camera_tone = tone::neutral_camera_tone();
  src.camera_local_tone = true;
  auto map = std::make_shared<optics::GainTableMap>();
  // The number of values has to be the product of the three point counts below, 2 * 2 * 1 = 4. The
  // gains differ from point to point, so the map changes parts of the frame unequally.
  map->table.values = {1.0f, 1.6f, 1.3f, 2.0f};
  map->table.points_v = 2;
  map->table.points_h = 2;
  map->table.points_n = 1;
  map->table.spacing_v = 1.0;
  map->table.spacing_h = 1.0;
  src.gain_map = map;
  optics::EmbeddedLens lens;
  optics::EmbeddedWarp warp;
  // Every plane gets the same coefficients, so the warp moves the channels together.
  for (auto& plane : warp.planes) plane = {1.0, 0.12, 0.0, 0.0, 0.0, 0.0};
  warp.center = {0.5, 0.5};
  warp.radius = 0.6;
  lens.warp = warp;
  src.lens = lens;
  return src;
}

TEST(CpuRenderRaw, LocalToneLensProfileAndWhiteEachAct) {
  const auto img = squares_photo(64, 32);
  const SourceMeta src = developed_raw_source();
  DevelopSettings all;
  all.profile.camera_local_tone = true;
  all.optics.lens_profile = true;
  all.wb.mode = sandrel_develop::WbMode::Custom;
  all.wb.temp = 5500.0;
  all.wb.tint = 0.0;
  all.wb.scale = sandrel_develop::WbModel::Kelvin;
  const RenderOutput with_all = render(img, src, all, render_request(64, 32));
  // Each copy undoes exactly one of the three settings. If its picture differs from with_all, that
  // setting acts even while the other two are on.
  DevelopSettings no_tone = all, no_lens = all, as_shot = all;
  no_tone.profile.camera_local_tone = false;
  no_lens.optics.lens_profile = false;
  // The white balance of a default record leaves the photo as it was shot.
  as_shot.wb = DevelopSettings{}.wb;
  for (const DevelopSettings* s : {&no_tone, &no_lens, &as_shot}) {
    EXPECT_NE(render(img, src, *s, render_request(64, 32)).picture, with_all.picture);
  }
  // A 5500 K target over a 3200 K shot keeps the light's warmth: less blue against red.
  const RenderOutput shot = render(img, src, as_shot, render_request(64, 32));
  const auto ratio = [](const PackedRgba8& p) {
    double r = 0, b = 0;
    // Sums red and blue over all pixels, stepping by four bytes to pass over green and alpha.
    // Dividing the sums leaves a measure of colour that a change of overall brightness affects far
    // less than a change of white.
    for (std::size_t i = 0; i < p.data.size(); i += 4) r += p.data[i], b += p.data[i + 2];
    return b / r;
  };
  EXPECT_LT(ratio(with_all.picture), ratio(shot.picture));
}

TEST(CpuRenderNoise, RegionsWithBothNoiseReductionsMatchTheWhole) {
  const auto img = edged_noisy_photo(160, 120);
  DevelopSettings s;
  // Luminance alone, colour alone, both together, then both at higher strength, since the two
  // reductions may need different surroundings around a region.
  for (const auto& [luminance, colour] : {std::pair{40.0, 0.0}, std::pair{0.0, 40.0}, std::pair{40.0, 40.0},
                                          std::pair{80.0, 70.0}}) {
    s.detail.nr_luminance = luminance;
    s.detail.nr_color = colour;
    const RenderOutput full = render(img, {}, s, render_request(160, 120));
    // The first region holds both edges of the photo: columns 64 to 95 span the vertical one at
    // 80, rows 24 to 55 the horizontal one at 40. The second touches the left border, where there
    // are no neighbours to read on one side.
    for (const Region r : {Region{64, 24, 32, 32}, Region{0, 60, 100, 40}}) {
      RenderRequest region = render_request(160, 120);
      region.region = r;
      // One level of rounding is allowed here, unlike the exact matches of the plain region tests.
      EXPECT_LE(largest_difference(render(img, {}, s, region).picture, full.picture.crop(r.x, r.y, r.w, r.h)), 1)
          << luminance << " " << colour << " at " << r.x << "," << r.y;
    }
  }
}

TEST(CpuRenderMasks, OutOfRangeLocalValuesRenderAsTheirBounds) {
  const auto img = gradient_photo(64, 32);
  const auto masked = [&](double exposure, double amount, double contrast) {
    DevelopSettings s;
    s.masks.push_back(radial_mask(7, exposure));
    s.masks[0].adjust.amount = amount;
    s.masks[0].adjust.contrast = contrast;
    return render(img, {}, s, render_request(64, 32)).picture;
  };
  // These are the upper bounds: exposure 5, amount 200 and contrast 100. Each of the next three
  // lines pushes one value far past its bound and keeps the other two on theirs.
  const PackedRgba8 bound = masked(5.0, 200.0, 100.0);
  EXPECT_EQ(masked(1e6, 200.0, 100.0), bound);
  EXPECT_EQ(masked(5.0, 1e12, 100.0), bound);
  EXPECT_EQ(masked(5.0, 200.0, 1e30), bound);
  // The lower bounds are -5 for exposure and 0 for amount. A value of -1e300 is beyond the range
  // of a float, so it has to be limited before it is narrowed to one.
  EXPECT_EQ(masked(-1e300, 100.0, 0.0), masked(-5.0, 100.0, 0.0));
  EXPECT_EQ(masked(1.0, -50.0, 0.0), masked(1.0, 0.0, 0.0));
}

TEST(CpuRenderSpots, AFillOverTheWholeFrameLeavesThePhoto) {
  const auto img = gradient_photo(64, 32);
  const PackedRgba8 plain = render(img, {}, DevelopSettings{}, render_request(64, 32)).picture;
  DevelopSettings s;
  sandrel_develop::Spot spot;
  spot.mode = sandrel_develop::SpotMode::Fill;
  spot.points = {{0.5, 0.5}};
  // At this size the spot covers the frame and leaves no surrounding pixels to fill from, so the
  // photo has to come through unchanged.
  spot.size = 2.0;
  s.spots = {spot};
  EXPECT_EQ(render(img, {}, s, render_request(64, 32)).picture, plain);
  // A smaller fill still fills from its surroundings.
  s.spots[0].size = 0.05;
  EXPECT_NE(render(img, {}, s, render_request(64, 32)).picture, plain);
}

TEST(CpuRenderLayers, RegionsOfEveryDetailLayerMatchTheWholeAndEachOther) {
  const auto img = edged_noisy_photo(160, 120);
  // Switches on one layer at a time, so a failure names the layer by its number. Case 3 moves
  // shadows and highlights together.
  const auto set = [](DevelopSettings& s, int which) {
    if (which == 0) s.detail.sharpen_amount = 150.0;
    if (which == 1) s.effects.clarity = 100.0;
    if (which == 2) s.effects.texture = 100.0;
    if (which == 3) s.light.shadows = 100.0, s.light.highlights = -100.0;
    if (which == 4) s.effects.dehaze = 80.0;
  };
  // The inner region lies wholly within the outer one, at 64 - 48 = 16 and 24 - 8 = 16. That
  // offset is the crop(16, 16, 32, 32) taken from the outer render below.
  const Region inner{64, 24, 32, 32}, outer{48, 8, 64, 64};
  for (int which = 0; which < 5; ++which) {
    DevelopSettings s;
    set(s, which);
    RenderRequest a = render_request(160, 120), b = a;
    a.region = inner;
    b.region = outer;
    const PackedRgba8 part = render(img, {}, s, a).picture;
    // Dehaze takes one statistic for every region, and the whole render measures its own.
    if (which != 4) {
      EXPECT_LE(largest_difference(part, render(img, {}, s, render_request(160, 120)).picture.crop(64, 24, 32, 32)), 1)
          << which;
    }
    // Two regions of different size have to agree for every layer, dehaze included, so what is
    // shown does not shift as a viewer pans or enlarges its region.
    EXPECT_LE(largest_difference(part, render(img, {}, s, b).picture.crop(16, 16, 32, 32)), 1) << which;
  }
}

TEST(CpuRenderSpots, RegionWithASpotEqualsTheCropOfTheWhole) {
  const auto img = gradient_photo(64, 32);
  DevelopSettings s;
  sandrel_develop::Spot spot;
  spot.mode = sandrel_develop::SpotMode::Clone;
  spot.points = {{0.7, 0.5}};
  spot.size = 0.05;
  // The spot sits at 0.7 * 64 = 44.8 across, inside the region's columns 40 to 55. Its source, at
  // 0.7 - 0.5 = 0.2 or column 12.8, lies outside, so the region render has to reach beyond its own
  // pixels to copy it.
  spot.source_offset = sandrel_develop::Point{-0.5, 0.0};
  s.spots.push_back(spot);
  const RenderOutput full = render(img, {}, s, render_request(64, 32));
  // Makes sure the clone is visible at all; otherwise the region check below would pass without
  // testing anything.
  EXPECT_NE(full.picture, render(img, {}, DevelopSettings{}, render_request(64, 32)).picture);
  RenderRequest region = render_request(64, 32);
  region.region = Region{40, 8, 16, 16};
  const RenderOutput part = render(img, {}, s, region);
  EXPECT_EQ(part.picture, full.picture.crop(40, 8, 16, 16));

  // A spot without a source gets one before a region is rendered.
  s.spots[0].source_offset.reset();
  s.spots[0].mode = sandrel_develop::SpotMode::Heal;
  const RenderPlan plan = build_plan(img, {}, s, region);
  ASSERT_EQ(plan.settings.get().spots.size(), 1u);
  // A search may find no source, so the plan is compared with auto_source itself instead of being
  // required to have one. The render below must not throw in either case.
  EXPECT_EQ(plan.settings.get().spots[0].source_offset.has_value(),
            spots::auto_source(img, std::nullopt, s, s.spots[0]).has_value());
  EXPECT_NO_THROW(render(img, {}, s, region));
}

TEST(CpuRenderSpots, AnAutomaticSourceIsTheSameAtEverySizeAndInARegion) {
  const auto img = gradient_photo(192, 96);
  DevelopSettings s;
  for (const auto mode : {sandrel_develop::SpotMode::Heal, sandrel_develop::SpotMode::Remove}) {
    sandrel_develop::Spot spot;
    spot.mode = mode;
    spot.points = {{0.6, 0.5}};
    spot.size = 0.03;
    s.spots = {spot};
    RenderRequest region = render_request(192, 96);
    // The spot's centre, at 0.6 * 192 = 115.2 and 0.5 * 96 = 48, falls within the region's columns
    // 100 to 123 and rows 36 to 59.
    region.region = Region{100, 36, 24, 24};
    const auto chosen = build_plan(img, {}, s, region).settings.get().spots.at(0).source_offset;
    ASSERT_TRUE(chosen);
    // The photo's own size, half of it, and one larger than the photo, all with its 2 : 1 shape.
    // The offsets have to be identical, which is possible because they are fractions of the frame
    // and not pixels.
    for (const auto& [w, h] : {std::pair{192, 96}, std::pair{96, 48}, std::pair{300, 150}}) {
      const RenderPlan plan = build_plan(img, {}, s, render_request(w, h));
      EXPECT_EQ(plan.settings.get().spots.at(0).source_offset, chosen) << w;
    }
    const RenderOutput full = render(img, {}, s, render_request(192, 96));
    EXPECT_EQ(render(img, {}, s, region).picture, full.picture.crop(100, 36, 24, 24));
  }
}

}  // namespace
}  // namespace sandrel_pipeline

namespace sandrel_pipeline {
namespace {

TEST(RenderCacheUse, FinishOnlyChangesReuseTheEarlierStages) {
  const auto img = std::make_shared<const sandrel_raster::Rgb32f>(gradient_photo(64, 32));
  // With room for four entries nothing is pushed out, so cache.size() counts the distinct entries
  // made.
  RenderCache cache(4);
  DevelopSettings s;
  const RenderRequest req = render_request(64, 32);
  render(img, {}, s, req, &cache);
  ASSERT_EQ(cache.size(), 1u);
  const RenderPlan plan = build_plan(*img, {}, s, req);
  const auto first = cache.lookup(plan.sample_key, img.get());
  ASSERT_TRUE(first);

  // Exposure and the curve are read only by the finish, so the entry found by the old key has to
  // serve again and no second one may appear.
  s.light.exposure = 0.8;
  s.curve.red = {{0.0, 0.0}, {0.5, 0.6}, {1.0, 1.0}};
  const RenderOutput cached = render(img, {}, s, req, &cache);
  EXPECT_EQ(cached.picture, render(*img, {}, s, req).picture);
  ASSERT_EQ(cache.size(), 1u);
  const auto second = cache.lookup(plan.sample_key, img.get());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sampled, first->sampled);
  EXPECT_EQ(second->wb, first->wb);
  EXPECT_EQ(second->planes->log_l, first->planes->log_l);

  // Equal pixels under another handle never share an entry.
  const auto twin = std::make_shared<const sandrel_raster::Rgb32f>(*img);
  render(twin, {}, s, req, &cache);
  EXPECT_EQ(cache.size(), 2u);
  // A key alone is not enough: asked for without the photo's address, the lookup finds nothing
  // although the key is held.
  EXPECT_FALSE(cache.lookup(plan.sample_key, nullptr));
}

TEST(RenderCacheUse, WithoutACacheTheSampledImageIsWorkedInPlaceToTheSamePixels) {
  // Odd sizes, the raw road's colour noise reduction and sharpening, upright and turned (the
  // sample stage is then the turn itself).
  const auto img = std::make_shared<const sandrel_raster::Rgb32f>(gradient_photo(97, 61));
  for (const auto orientation : {sandrel_develop::Orientation::Normal, sandrel_develop::Orientation::Rotate90}) {
    DevelopSettings s;
    s.detail.nr_color = 25.0;
    s.detail.nr_outliers = true;
    s.detail.sharpen_amount = 40.0;
    s.orientation = orientation;
    const bool turned = orientation != sandrel_develop::Orientation::Normal;
    // The request follows the turn, so both renders keep the full 97 x 61 pixels and nothing is
    // resampled.
    const RenderRequest req = render_request(turned ? 61 : 97, turned ? 97 : 61);
    RenderCache cache(2);
    const RenderOutput cached = render(img, {}, s, req, &cache);
    // The cached render must keep the sampled image intact for later use, while this one may
    // overwrite it. Equal pictures show that no stage reads a pixel that was already replaced.
    const RenderOutput plain = render(*img, {}, s, req);
    RenderOutput one;
    tbb::task_arena(1).execute([&] { one = render(*img, {}, s, req); });
    EXPECT_EQ(plain.picture, cached.picture) << int(turned);
    EXPECT_EQ(one.picture, plain.picture) << int(turned);
  }
}

// Without a cache the finish makes the log luminance and the sharpening layer row by row, in
// bands, where a cached render makes them as planes: the same pictures, over several bands and
// with a band of a few rows last, on one worker and many; a radius of more taps than the rows
// take, and the highlights' base layer, go back to the planes.
TEST(RenderCacheUse, TheFinishsRowsAreThePlanesFinish) {
  struct Case {
    std::uint64_t w, h;
    double radius, highlights;
  };
  // The first two cases, tall and wide, can take the row road. The radius of 3.0 and the
  // highlights of -40 are the two that go back to planes.
  for (const Case& c : {Case{41, 150, 1.0, 0.0}, Case{150, 41, 0.6, 0.0}, Case{23, 70, 3.0, 0.0},
                        Case{41, 150, 1.0, -40.0}}) {
    const auto img = std::make_shared<const sandrel_raster::Rgb32f>(edged_noisy_photo(c.w, c.h));
    DevelopSettings s;
    s.detail.sharpen_amount = 60.0;
    s.detail.sharpen_radius = c.radius;
    s.light.highlights = c.highlights;
    const RenderRequest req = render_request(c.w, c.h);
    RenderCache cache(2);
    const RenderOutput cached = render(img, {}, s, req, &cache);
    const RenderOutput rows = render(*img, {}, s, req);
    RenderOutput one;
    // One worker runs the bands with no others beside it, so a dependence on which band finishes
    // first would show as a difference.
    tbb::task_arena(1).execute([&] { one = render(*img, {}, s, req); });
    EXPECT_EQ(rows.picture, cached.picture) << c.w << " x " << c.h << ", radius " << c.radius;
    EXPECT_EQ(one.picture, rows.picture) << c.w << " x " << c.h << ", radius " << c.radius;
  }
}

// A picture asked for turned comes turned by the finish, as the upright one turned, for every
// code, over groups of rows with a short one last, with the sharpening's bands and without;
// with its histogram asked for it comes upright.
TEST(RenderCacheUse, ATurnedPictureIsTheUprightOneTurned) {
  for (const double sharpen : {60.0, 0.0}) {
    const sandrel_raster::Rgb32f img = edged_noisy_photo(37, 83);
    DevelopSettings s;
    s.detail.sharpen_amount = sharpen;
    RenderRequest req = render_request(37, 83);
    // The finish turns the picture only if no histogram is asked for, so it is off for the loop
    // and on again at the end.
    req.histogram = false;
    const RenderOutput upright = render(img, {}, s, req);
    ASSERT_EQ(upright.turned, 0);
    for (std::uint8_t code = 1; code <= 7; ++code) {
      req.turn = code;
      const RenderOutput turned = render(img, {}, s, req);
      EXPECT_EQ(turned.turned, code);
      PackedRgba8 want = upright.picture;
      // Codes 4 to 7 swap the axes, so 37 x 83 becomes 83 x 37. The number of bytes stays the
      // same, which makes the copied buffer the right size for every code.
      if (code >= 4) std::swap(want.width, want.height);
      // Takes the source's size, not the turned one, and four bytes a pixel. It overwrites all of
      // want's pixels, so the upright copy it started with only provides the space.
      sandrel_raster::orient_pixels(upright.picture.data.data(), want.data.data(), 37, 83, 4, code);
      EXPECT_EQ(turned.picture, want) << "sharpen " << sharpen << ", code " << int(code);
    }
    // req.turn still holds 7 from the loop, so this is a request for a turned picture that has to
    // come back upright, with turned at 0 to tell the caller.
    req.histogram = true;
    const RenderOutput counted = render(img, {}, s, req);
    EXPECT_EQ(counted.turned, 0);
    EXPECT_EQ(counted.picture, upright.picture);
  }
}

TEST(CpuRender, APhotoTakenOverRendersAsALentOne) {
  // Taken over, the photo is the working image itself (upright, whole size), released once
  // turned or resampled, read by the noise model of a region before it is sampled (turned once
  // for both), and kept for the HDR view's second render.
  const auto img = edged_noisy_photo(97, 61);
  struct Case {
    const char* name;
    sandrel_develop::Orientation orientation;
    std::uint64_t w, h;
    // Without a value the whole frame is rendered. The regions are given in coordinates of the
    // turned picture, like w and h.
    std::optional<Region> region;
    bool hdr_view;
  };
  using sandrel_develop::Orientation;
  const Case cases[] = {
      {"upright", Orientation::Normal, 97, 61, std::nullopt, false},
      {"turned", Orientation::Rotate90, 61, 97, std::nullopt, false},
      {"reduced", Orientation::Normal, 48, 30, std::nullopt, false},
      {"region", Orientation::Normal, 97, 61, Region{20, 10, 40, 30}, false},
      {"turned region", Orientation::Rotate90, 61, 97, Region{10, 20, 30, 40}, false},
      {"turned reduced", Orientation::Rotate270, 30, 48, std::nullopt, false},
      {"hdr view", Orientation::Normal, 97, 61, std::nullopt, true},
  };
  for (const Case& c : cases) {
    DevelopSettings s;
    // Both noise reductions, outlier removal and sharpening are on in every case, so each stage
    // that might work on the taken photo in place has something to do.
    s.detail.nr_luminance = 30.0;
    s.detail.nr_color = 25.0;
    s.detail.nr_outliers = true;
    s.detail.sharpen_amount = 40.0;
    s.orientation = c.orientation;
    s.hdr.enabled = c.hdr_view;
    RenderRequest req = render_request(c.w, c.h);
    req.region = c.region;
    if (c.hdr_view) req.visualize.kind = 5;
    const RenderOutput lent = render(img, {}, s, req);
    // The temporary is a fresh copy that render may consume, so img stays whole for the next case
    // and for the lent render.
    const RenderOutput taken = render(sandrel_raster::Rgb32f(img), {}, s, req);
    EXPECT_EQ(taken.picture, lent.picture) << c.name;
    EXPECT_EQ(taken.histogram, lent.histogram) << c.name;
  }
}

TEST(RenderCacheUse, CapacityZeroKeepsNothing) {
  const auto img = std::make_shared<const sandrel_raster::Rgb32f>(gradient_photo(32, 16));
  RenderCache cache(0);
  const RenderOutput out = render(img, {}, DevelopSettings{}, render_request(32, 16), &cache);
  // A cache without room must neither keep the entry nor disturb the render that was offered it;
  // the picture has to equal the one made with no cache at all.
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(out.picture, render(*img, {}, DevelopSettings{}, render_request(32, 16)).picture);
}

}  // namespace
}  // namespace sandrel_pipeline
