#include "sandrel/pipeline/local/layers.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "sandrel/pipeline/local/planes.h"

namespace sandrel_pipeline::local {
namespace {

using tovira_develop::local::LayerPlan;

Rgb32f textured(std::size_t w, std::size_t h) {
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (std::size_t i = 0; i < w * h; ++i) {
    const float v = 0.05f + 0.9f * static_cast<float>((i * 37) % 101) / 101.0f;
    img.data[3 * i] = v;
    img.data[3 * i + 1] = 0.5f * v + 0.1f;
    img.data[3 * i + 2] = 0.2f;
  }
  return img;
}

LayerPlan every_layer() {
  LayerPlan p;
  p.base = {1, 4.0f};
  p.clarity = {1, 3.0f};
  p.texture = {1, 0.8f};
  p.sharpen = {1, 1.0f};
  p.dehaze = {1, 2.0f};
  p.moire = {1, 1.0f};
  p.median_radius = 1;
  return p;
}

// The plane takes its logs in vector lanes: each value must be log_lum's own, for a width that
// leaves a tail of lanes and colours with NaN, infinities, negatives, zeros and subnormals.
TEST(LogLumPlane, EveryPixelIsLogLumsBitForBit) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::array<float, 3>> colours{
      {0.18f, 0.18f, 0.18f}, {0.0f, 0.0f, 0.0f},  {-1.0f, 0.5f, 0.2f}, {nan, 0.3f, 0.3f},
      {inf, 0.0f, 0.0f},     {1e-38f, 1e-39f, 0.0f}, {3e38f, 3e38f, 3e38f}, {1e-7f, 1e-7f, 1e-7f},
      {2e-7f, 0.0f, 0.0f},   {0.7f, 0.01f, 5.0f},  {65504.0f, 1.0f, 0.25f}};
  const std::size_t w = 37, h = 5;
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (std::size_t i = 0; i < w * h; ++i) {
    const auto& c = colours[i % colours.size()];
    // Between the fixed colours, a sweep over 30 stops.
    const float v = std::exp2(-24.0f + 30.0f * static_cast<float>(i) / static_cast<float>(w * h));
    for (std::size_t k = 0; k < 3; ++k) img.data[3 * i + k] = i % 3 == 0 ? c[k] : v * (1.0f + 0.1f * k);
  }
  const Plane32f plane = log_lum_plane(img);
  ASSERT_EQ(plane.data.size(), w * h);
  for (std::size_t i = 0; i < w * h; ++i) {
    const float want = log_lum(img.data[3 * i], img.data[3 * i + 1], img.data[3 * i + 2]);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(plane.data[i]), std::bit_cast<std::uint32_t>(want))
        << "pixel " << i << ": " << plane.data[i] << " against " << want;
  }
}

TEST(DetailLayers, NothingWithoutAPlan) {
  const Rgb32f img = textured(16, 12);
  const Plane32f log_l = log_lum_plane(img);
  LayerCache cache;
  const DetailLayers d = detail_layers(LayerPlan{}, img, log_l, sandrel_develop::DevelopSettings{}, cache);
  EXPECT_FALSE(d.base || d.clarity || d.texture || d.sharpen || d.dehaze);
  EXPECT_FALSE(cache.base.plane);
  EXPECT_FALSE(chroma_layer(LayerPlan{}, img, cache));
}

TEST(DetailLayers, CacheKeysAndProcessClasses) {
  const Rgb32f img = textured(24, 16);
  const Plane32f log_l = log_lum_plane(img);
  LayerCache cache;
  sandrel_develop::DevelopSettings s;
  s.process = 7;
  const DetailLayers a = detail_layers(every_layer(), img, log_l, s, cache);
  ASSERT_TRUE(a.base && a.clarity && a.texture && a.sharpen && a.dehaze);
  EXPECT_EQ(a.base->width, 24u);
  EXPECT_EQ(a.airlight, airlight_of(*a.dehaze));
  // The same plan again: every plane is the cached one.
  const DetailLayers b = detail_layers(every_layer(), img, log_l, s, cache);
  EXPECT_EQ(a.base, b.base);
  EXPECT_EQ(a.sharpen, b.sharpen);
  EXPECT_EQ(a.dehaze, b.dehaze);
  EXPECT_EQ(a.airlight, b.airlight);
  // Process 7 to 8: only base and sharpen are made again.
  s.process = 8;
  const DetailLayers c = detail_layers(every_layer(), img, log_l, s, cache);
  EXPECT_NE(c.base, a.base);
  EXPECT_NE(c.sharpen, a.sharpen);
  EXPECT_EQ(c.texture, a.texture);
  EXPECT_EQ(c.clarity, a.clarity);
  EXPECT_EQ(c.dehaze, a.dehaze);
  // A radius off by one bit misses.
  LayerPlan moved = every_layer();
  moved.texture.radius = std::nextafter(0.8f, 1.0f);
  EXPECT_NE(detail_layers(moved, img, log_l, s, cache).texture, a.texture);
  // Process versions beyond 8 share the class of 8.
  EXPECT_EQ(process_class(14), process_class(8));
  EXPECT_EQ(process_class(0), 0u);
}

TEST(DetailLayers, AirlightChromaAndSharpen) {
  // Ten samples: indices 0 and 7, rank floor(0.995 * 2) = 1, the larger.
  Plane32f dark{std::vector<float>(10, 0.0f), 10, 1};
  dark.data[0] = 0.3f;
  dark.data[7] = 0.6f;
  dark.data[5] = 0.9f;
  EXPECT_EQ(airlight_of(dark), 0.6f);
  EXPECT_EQ(airlight_of(Plane32f{}), 0.0f);
  // Grey has chromaticity 1 in every channel.
  const Rgb32f grey{sandrel_raster::FloatBuffer(3 * 8 * 8, 0.4f), 8, 8};
  for (const float v : chroma_plane(grey, 2.0f).data) ASSERT_NEAR(v, 1.0f, 1e-5f);
  LayerCache cache;
  const auto ch = chroma_layer(every_layer(), grey, cache);
  EXPECT_EQ(chroma_layer(every_layer(), grey, cache), ch);
  // The sharpen layer smooths a step with the exact taps and is absent without a radius.
  Plane32f step{std::vector<float>(32, 0.0f), 32, 1};
  for (std::size_t x = 16; x < 32; ++x) step.data[x] = 1.0f;
  LayerSlot slot;
  const PlaneRef p = sharpen_layer(1.0f, 2, step, slot);
  ASSERT_TRUE(p);
  EXPECT_GT(p->data[15], 0.0f);
  EXPECT_LT(p->data[16], 1.0f);
  EXPECT_FALSE(sharpen_layer(std::nullopt, 2, step, slot));
  EXPECT_EQ(slot.plane, p);
}

}  // namespace
}  // namespace sandrel_pipeline::local
