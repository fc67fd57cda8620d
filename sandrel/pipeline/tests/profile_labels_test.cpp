// The stage timing lines of the layers and the lens blur, each switch state in a process of its
// own: the switch is read once per process, so the test runs its work in a fresh child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sandrel/pipeline/geometry/frame.h"
#include "sandrel/pipeline/lens_blur/lens_blur.h"
#include "sandrel/pipeline/local/layers.h"
#include "sandrel/pipeline/local/planes.h"
#include "sandrel/pipeline/render.h"

namespace sandrel_pipeline {
namespace {

Rgb32f checker(std::size_t w, std::size_t h) {
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const float v = ((x / 3 + y / 3) % 2 == 0) ? 0.1f : 0.7f;
      for (std::size_t c = 0; c < 3; ++c) img.data[3 * (y * w + x) + c] = v * (1.0f + 0.1f * static_cast<float>(c));
    }
  }
  return img;
}

// Every layer made twice over one cache (the second time from the cache, as a render whose
// changes reach only the finish), then a lens blur with its own pass and a mask pass. A line
// "=== second" separates the two layer runs. Exits 0.
void layers_and_blur(const char* profile) {
  if (profile) setenv("SANDREL_PROFILE", profile, 1);
  else unsetenv("SANDREL_PROFILE");
  const Rgb32f img = checker(48, 32);
  const Plane32f log_l = local::log_lum_plane(img);
  tovira_develop::local::LayerPlan plan;
  plan.base = {1, 4.0f};
  plan.clarity = {1, 3.0f};
  plan.texture = {1, 0.8f};
  plan.sharpen = {1, 1.0f};
  plan.dehaze = {1, 2.0f};
  plan.moire = {1, 1.0f};
  plan.median_radius = 1;
  sandrel_develop::DevelopSettings s;
  local::LayerCache cache;
  (void)local::chroma_layer(plan, img, cache);
  (void)local::detail_layers(plan, img, log_l, s, cache);
  std::fputs("=== second\n", stderr);
  s.grain.amount = 40.0;
  s.light.exposure = 0.7;
  (void)local::chroma_layer(plan, img, cache);
  (void)local::detail_layers(plan, img, log_l, s, cache);
  std::fputs("=== blur\n", stderr);

  sandrel_develop::DevelopSettings b;
  b.lens_blur.enabled = true;
  b.lens_blur.amount = 100.0;
  b.lens_blur.shape = sandrel_develop::FocusShape::Round;
  b.lens_blur.transition = 50.0;
  sandrel_develop::Mask m;
  m.components.push_back({std::nullopt, sandrel_develop::MaskOp::Add, false,
                          sandrel_develop::MaskShape{sandrel_develop::shape::Linear{{0.0, 0.0}, {1.0, 1.0}}}});
  m.adjust.lens_blur = 100.0;
  b.masks = {m};
  Rgb32f work = img;
  lens_blur::apply(work, b, geometry::Frame::make(48, 32, b, true, std::nullopt), 480.0, nullptr, nullptr);
  std::exit(0);
}

std::string line(const char* label) { return std::string("    ") + label + ": [0-9]+\\.[0-9] ms\n"; }

TEST(ProfileLabels, LayerAndLensBlurLinesUnderTheSwitchOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first run prints every layer's line; the second, served from the cache, prints none;
  // the lens blur prints its focus, transition and mask steps and four levels per pass.
  const std::string blur = line("lens blur focus") + line("lens blur transition") + "(" + line("lens blur level") +
                           "){4}" + line("lens blur mask") + "(" +
                           line("lens blur level") + "){4}";
  const std::string layer_line = "    (chroma|base|clarity|texture|sharpen|dehaze): [0-9]+\\.[0-9] ms\n";
  const std::string whole = "^(" + layer_line + "){6}=== second\n=== blur\n" + blur + "$";
  EXPECT_EXIT(layers_and_blur(""), testing::ExitedWithCode(0), testing::MatchesRegex(whole));
  EXPECT_EXIT(layers_and_blur(nullptr), testing::ExitedWithCode(0), testing::Eq("=== second\n=== blur\n"));
}

// Two renders of one photo over one render cache: the first with clarity, texture and dehaze, the
// second changing only finish sliders (exposure, grain), split by "=== second". Exits 0.
void render_twice_over_a_cache() {
  setenv("SANDREL_PROFILE", "1", 1);
  const auto img = std::make_shared<const Rgb32f>(checker(64, 32));
  RenderRequest req;
  req.width = 64;
  req.height = 32;
  req.apply_crop = true;
  sandrel_develop::DevelopSettings s;
  s.effects.clarity = 40.0;
  s.effects.texture = 30.0;
  s.effects.dehaze = 20.0;
  RenderCache cache(2);
  (void)render(img, {}, s, req, &cache);
  std::fputs("=== second\n", stderr);
  s.light.exposure = 0.7;
  s.grain.amount = 40.0;
  (void)render(img, {}, s, req, &cache);
  std::exit(0);
}

TEST(ProfileLabels, AFinishOnlySecondRenderPrintsNoLayerLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string layer = "    (chroma|base|clarity|texture|sharpen|dehaze): [0-9]+\\.[0-9] ms\n";
  const std::string any = "([^\n]*\n)*";
  // The first render prints layer lines; none follows the separator.
  EXPECT_EXIT(render_twice_over_a_cache(), testing::ExitedWithCode(0),
              testing::AllOf(testing::ContainsRegex("^" + any + layer + any + "=== second\n"),
                             testing::Not(testing::ContainsRegex("=== second\n" + any + layer))));
}

}  // namespace
}  // namespace sandrel_pipeline
