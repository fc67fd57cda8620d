#include "engine/cull/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

namespace engine::cull::metrics {
namespace {

RgbImage uniform(std::uint64_t w, std::uint64_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage img{{}, w, h};
  for (std::uint64_t i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b});
  return img;
}

// Fine random texture, the kind of detail focus shows.
RgbImage texture(std::uint64_t w, std::uint64_t h, unsigned seed = 7) {
  std::mt19937 rng(seed);
  RgbImage img{std::vector<std::uint8_t>(w * h * 3), w, h};
  for (auto& p : img.pixels) p = static_cast<std::uint8_t>(40 + rng() % 170);
  return img;
}

RgbImage box_blur(const RgbImage& src, int radius) {
  RgbImage out = src;
  const auto w = static_cast<int>(src.width), h = static_cast<int>(src.height);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        int sum = 0, n = 0;
        for (int dy = -radius; dy <= radius; ++dy)
          for (int dx = -radius; dx <= radius; ++dx) {
            const int yy = std::clamp(y + dy, 0, h - 1), xx = std::clamp(x + dx, 0, w - 1);
            sum += src.pixels[(yy * w + xx) * 3 + c];
            ++n;
          }
        out.pixels[(y * w + x) * 3 + c] = static_cast<std::uint8_t>(sum / n);
      }
  return out;
}

float frame_sharpness(const RgbImage& img, std::uint64_t block) {
  const auto y = luma(img);
  return region_sharpness(block_energy(y, img.width, img.height, block), {0, 0, 1, 1}, 0.08f);
}

TEST(Sharpness, SharpCopyRanksAboveBlurredCopies) {
  const RgbImage sharp = texture(256, 192);
  const RgbImage soft = box_blur(sharp, 1);
  const RgbImage softer = box_blur(sharp, 3);
  for (std::uint64_t block : {16u, 32u}) {
    const float a = frame_sharpness(sharp, block), b = frame_sharpness(soft, block),
                c = frame_sharpness(softer, block);
    EXPECT_GT(a, b) << block;
    EXPECT_GT(b, c) << block;
    EXPECT_GT(c, 0.0f);
  }
}

TEST(Sharpness, SharpestRegionFindsTheDetailedPatch) {
  // Flat grey frame with a textured patch around (0.25, 0.75).
  RgbImage img = uniform(320, 320, 120, 120, 120);
  const RgbImage tex = texture(320, 320);
  for (std::uint64_t y = 208; y < 272; ++y)
    for (std::uint64_t x = 48; x < 112; ++x)
      for (int c = 0; c < 3; ++c) img.pixels[(y * 320 + x) * 3 + c] = tex.pixels[(y * 320 + x) * 3 + c];
  const auto y = luma(img);
  const EnergyMap map = block_energy(y, 320, 320, 16);
  ASSERT_EQ(map.across, 20u);
  const auto box = sharpest_region(map);
  ASSERT_TRUE(box);
  EXPECT_NEAR((box->x0 + box->x1) / 2, 0.25f, 0.03f);
  EXPECT_NEAR((box->y0 + box->y1) / 2, 0.75f, 0.03f);
  // Four blocks across: just over the smallest half width; vertically the smallest half holds.
  EXPECT_NEAR(box->x1 - box->x0, 0.18f, 0.01f);
  EXPECT_NEAR(box->y1 - box->y0, 0.2f, 0.001f);
  // The sharpness of that region beats the whole frame's average share.
  EXPECT_GT(region_sharpness(map, *box, 0.4f), region_sharpness(map, {0, 0, 1, 1}, 1.0f));
  // A flat frame has no sharpest region (the sum of the top blocks is not above 1).
  const auto flat = uniform(320, 320, 120, 120, 120);
  EXPECT_FALSE(sharpest_region(block_energy(luma(flat), 320, 320, 16)));
}

TEST(Sharpness, SmallMapsAndWidening) {
  // 15 x 15 with blocks of 16: no map, sharpness 0.
  const std::vector<std::uint8_t> small(15 * 15, 9);
  const EnergyMap none = block_energy(small, 15, 15, 16);
  EXPECT_TRUE(none.values.empty());
  EXPECT_EQ(region_sharpness(none, {0, 0, 1, 1}, 0.4f), 0.0f);

  // A box inside one block reads the 2 x 2 blocks around it.
  EnergyMap map;
  map.across = 4;
  map.down = 4;
  map.block = 16;
  map.width = map.height = 64;
  map.values.assign(16, 0.0f);
  map.values[1 * 4 + 1] = 16.0f;  // block (1, 1)
  EXPECT_FLOAT_EQ(region_sharpness(map, {0.01f, 0.01f, 0.05f, 0.05f}, 1.0f), std::sqrt(16.0f / 4));
  // The top share keeps at least one block.
  EXPECT_FLOAT_EQ(region_sharpness(map, {0, 0, 1, 1}, 0.0f), 4.0f);

  // Three blocks: no sharpest region; 48 blocks: the four largest decide.
  EnergyMap three = map;
  three.across = 3;
  three.down = 1;
  three.values = {50, 50, 50};
  EXPECT_FALSE(sharpest_region(three));
  EnergyMap many;
  many.across = 8;
  many.down = 6;
  many.block = 16;
  many.width = 128;
  many.height = 96;
  many.values.assign(48, 0.0f);
  for (std::size_t i : {0u, 1u, 8u, 9u}) many.values[i] = 100.0f;  // top-left 2 x 2
  many.values[47] = 99.0f;  // fifth largest, far away: not counted with k = 4
  const auto box = sharpest_region(many);
  ASSERT_TRUE(box);
  EXPECT_NEAR((box->x0 + box->x1) / 2, 0.125f, 0.01f);
  EXPECT_LT(box->y1, 0.5f);
}

TEST(Exposure, SignsOfAnAccidentalShot) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, int>> parts;  // value, percent of pixels
    std::uint16_t want;
  };
  const Case cases[] = {
      {"black", {{0, 100}}, kDark},
      {"uniform 100 is flat", {{100, 100}}, kFlat},
      {"uniform 250 is blown", {{250, 100}}, kBlown},
      {"mean above 242", {{243, 50}, {244, 50}}, kBlown},
      {"61 percent at 250 and up", {{255, 61}, {100, 39}}, kBlown},
      {"exactly 60 percent is not blown", {{255, 60}, {100, 40}}, 0},
      {"dark mean with bright highlights falls through", {{0, 95}, {200, 5}}, 0},
      {"dark mean, p99 just below 48", {{5, 99}, {47, 1}}, kDark},
      {"near flat: sigma below 5", {{100, 50}, {108, 50}}, kFlat},
      {"sigma 5 is not flat", {{100, 50}, {110, 50}}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> y;
    for (auto [v, pct] : c.parts) y.insert(y.end(), static_cast<std::size_t>(pct) * 100, v);
    EXPECT_EQ(exposure_flag(y), c.want) << c.name;
  }
  EXPECT_EQ(exposure_flag({}), 0);
}

TEST(ColorGrid, ShapeAndNormalisation) {
  const ColorGrid narrow = color_grid(uniform(7, 100, 200, 10, 10));
  EXPECT_TRUE(std::all_of(narrow.begin(), narrow.end(), [](float v) { return v == 0; }));
  const ColorGrid grey = color_grid(uniform(64, 48, 90, 90, 90));
  for (float v : grey) EXPECT_NEAR(v, 0.0f, 1e-6f);

  // Left half red, right half blue: unit length, red difference positive on the left cells.
  RgbImage img = uniform(64, 64, 0, 0, 0);
  for (std::uint64_t y = 0; y < 64; ++y)
    for (std::uint64_t x = 0; x < 64; ++x) {
      std::uint8_t* p = &img.pixels[(y * 64 + x) * 3];
      if (x < 32) p[0] = 220; else p[2] = 220;
    }
  const ColorGrid g = color_grid(img);
  double len = 0;
  for (float v : g) len += double(v) * v;
  EXPECT_NEAR(std::sqrt(len), 1.0, 1e-5);
  EXPECT_GT(g[32 + 0], 0.0f);   // red difference, cell (0, 0)
  EXPECT_LT(g[32 + 3], 0.0f);   // cell (0, 3) is blue
  EXPECT_GT(g[16 + 3], 0.0f);   // blue difference there
  float luma_sum = 0;
  for (int i = 0; i < 16; ++i) luma_sum += g[i];
  EXPECT_NEAR(luma_sum, 0.0f, 1e-5f);  // centred
}

TEST(RegionColors, HistogramOfTheTorso) {
  const RgbImage red = uniform(100, 100, 230, 20, 20);
  const RegionColors r = region_colors(red, {0, 0, 1, 1});
  EXPECT_EQ(r[2], 255);  // sector 0, most saturated band
  EXPECT_EQ(std::accumulate(r.begin(), r.end(), 0), 255);
  // Grey and white fall in the achromatic bins by brightness.
  EXPECT_EQ(region_colors(uniform(50, 50, 255, 255, 255), {0, 0, 1, 1})[31], 255);
  EXPECT_EQ(region_colors(uniform(50, 50, 70, 70, 70), {0, 0, 1, 1})[24 + (70 >> 5)], 255);
  // Half green, half blue: both bins, summing to 255 after the remainder goes to the largest.
  RgbImage two = uniform(90, 90, 20, 200, 20);
  for (std::uint64_t y = 45; y < 90; ++y)
    for (std::uint64_t x = 0; x < 90; ++x) {
      std::uint8_t* p = &two.pixels[(y * 90 + x) * 3];
      p[0] = 20; p[1] = 20; p[2] = 200;
    }
  const RegionColors t = region_colors(two, {0, 0, 1, 1});
  EXPECT_EQ(std::accumulate(t.begin(), t.end(), 0), 255);
  EXPECT_GT(t[2 * 3 + 2], 0);  // green: hue 2 -> sector 2
  EXPECT_GT(t[5 * 3 + 2], 0);  // blue: hue 4 -> sector 5
  // A box whose inner torso has zero width.
  const RegionColors empty = region_colors(red, {0.5f, 0.1f, 0.5f, 0.9f});
  for (int i = 0; i < 31; ++i) EXPECT_EQ(empty[i], 0);
  EXPECT_EQ(empty[31], 255);
}

TEST(FitAndCrop, ReduceToTheLongEdgeAndCut) {
  RgbImage img = texture(400, 300);
  const RgbImage fitted = fit_long_edge(img, 128);
  EXPECT_EQ(fitted.width, 128u);
  EXPECT_EQ(fitted.height, 96u);
  // Rounded mean of the source box: a 2 x 2 image down to 1 x 1.
  const RgbImage tiny{{0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 2, 2};
  const RgbImage one = fit_long_edge(tiny, 1);
  ASSERT_EQ(one.pixels.size(), 3u);
  EXPECT_EQ(one.pixels[0], 1);  // (3 + 2) / 4
  // Never enlarged.
  EXPECT_EQ(fit_long_edge(img, 500).width, 400u);
  const RgbImage tall = fit_long_edge(texture(30, 3000), 100);
  EXPECT_EQ(tall.width, 1u);
  EXPECT_EQ(tall.height, 100u);

  const Rgba8Image crop = crop_rgba(img, {0.5f, 0.5f, 1.2f, 1.0f});
  EXPECT_EQ(crop.width, 200u);
  EXPECT_EQ(crop.height, 150u);
  EXPECT_EQ(crop.pixels[3], 255);
  EXPECT_EQ(crop.pixels[0], img.pixels[(150 * 400 + 200) * 3]);
  EXPECT_TRUE(crop_rgba(img, {0.5f, 0.5f, 0.5f, 1}).pixels.empty());
}

TEST(Taste, StatisticsNeedEightPhotosAndFiniteSums) {
  TasteInput in;
  in.n = 7;
  EXPECT_FALSE(taste_stats(in).valid);
  in.n = 8;
  in.sums = {1.6, 4, 4, 3.2, 0};
  in.squares = {0.32, 2, 2.08, 1.28, 0};
  const TasteStats s = taste_stats(in);
  ASSERT_TRUE(s.valid);
  EXPECT_FLOAT_EQ(s.means[0], 0.2f);
  EXPECT_FLOAT_EQ(s.spreads[0], 0.06f);  // no spread: the floor
  EXPECT_NEAR(s.spreads[2], 0.1f, 1e-6f);
  EXPECT_FLOAT_EQ(s.spreads[4], 0.25f);
  in.squares[3] = -1;
  EXPECT_FALSE(taste_stats(in).valid);
  in.squares[3] = 1;
  in.sums[1] = std::nan("");
  EXPECT_FALSE(taste_stats(in).valid);
}

}  // namespace
}  // namespace engine::cull::metrics
