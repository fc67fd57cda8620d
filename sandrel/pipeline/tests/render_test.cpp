#include "sandrel/pipeline/render.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <vector>

#include "sandrel/pipeline/plan.h"

namespace sandrel_pipeline {
namespace {

using sandrel_develop::DevelopSettings;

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
  region.region = Region{16, 16, 32, 16};
  const RenderOutput part = render(img, {}, s, region);
  EXPECT_EQ(part.picture, full.picture.crop(16, 16, 32, 16));

  const RenderOutput full2 = render(img, {}, s, render_request(64, 32, OutputKind::Linear));
  region.kind = OutputKind::Linear;
  const RenderOutput part2 = render(img, {}, s, region);
  ASSERT_TRUE(full2.deep && part2.deep);
  const auto& a = std::get<std::vector<float>>(full2.deep->samples);
  const auto& b = std::get<std::vector<float>>(part2.deep->samples);
  ASSERT_EQ(b.size(), 32u * 16u * 3u);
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
  tbb::task_arena(1).execute([&] { one = render(img, {}, s, render_request(64, 32)); });
  EXPECT_EQ(one.picture, many.picture);
  EXPECT_EQ(one.histogram, many.histogram);
}

TEST(CpuRender, Rotate90OfKindOneIsTheRotatedNormalRender) {
  const auto img = gradient_photo(64, 32);
  DevelopSettings s;
  const RenderOutput normal = render(img, {}, s, render_request(64, 32, OutputKind::Rgb16));
  s.orientation = sandrel_develop::Orientation::Rotate90;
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

TEST(CpuRender, ExposureBrightensAndUnrunStepsAreRefused) {
  const auto img = gradient_photo(32, 16);
  DevelopSettings s;
  const RenderOutput plain = render(img, {}, s, render_request(32, 16));
  s.light.exposure = 1.0;
  const RenderOutput bright = render(img, {}, s, render_request(32, 16));
  EXPECT_GT(bright.picture.data[4 * 100], plain.picture.data[4 * 100]);

  DevelopSettings masked;
  masked.masks.resize(1);
  masked.masks[0].components.resize(1);
  EXPECT_THROW(render(img, {}, masked, render_request(32, 16)), NotWired);
  DevelopSettings clarity;
  clarity.effects.clarity = 20.0;
  EXPECT_THROW(render(img, {}, clarity, render_request(32, 16)), NotWired);
}

}  // namespace
}  // namespace sandrel_pipeline

namespace sandrel_pipeline {
namespace {

TEST(RenderCacheUse, FinishOnlyChangesReuseTheEarlierStages) {
  const auto img = std::make_shared<const sandrel_raster::Rgb32f>(gradient_photo(64, 32));
  RenderCache cache(4);
  DevelopSettings s;
  const RenderRequest req = render_request(64, 32);
  render(img, {}, s, req, &cache);
  ASSERT_EQ(cache.size(), 1u);
  const RenderPlan plan = build_plan(*img, {}, s, req);
  const auto first = cache.lookup(plan.sample_key, img.get());
  ASSERT_TRUE(first);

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
  EXPECT_FALSE(cache.lookup(plan.sample_key, nullptr));
}

TEST(RenderCacheUse, CapacityZeroKeepsNothing) {
  const auto img = std::make_shared<const sandrel_raster::Rgb32f>(gradient_photo(32, 16));
  RenderCache cache(0);
  const RenderOutput out = render(img, {}, DevelopSettings{}, render_request(32, 16), &cache);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(out.picture, render(*img, {}, DevelopSettings{}, render_request(32, 16)).picture);
}

}  // namespace
}  // namespace sandrel_pipeline
