#include "sandrel/raw/binned.h"

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "sandrel/raw/tests/mosaic_fixture.h"

namespace {

namespace binned = sandrel_raw::binned;
using sandrel_raw::OpenedRaw;
using sandrel_raw_test::mosaic;
using tovira_raw::CfaPattern;

// Every red photosite reads 1000, green 2000, blue 3000 (pattern origin applied).
OpenedRaw binned_by_colour(std::uint64_t w, std::uint64_t h, const char* name) {
  const CfaPattern p = CfaPattern::from_name(name);
  return mosaic(w, h, name, [p](std::uint64_t x, std::uint64_t y) {
    return static_cast<std::uint16_t>(1000 * (p.color_at(x, y) + 1));
  });
}

OpenedRaw binned_xtrans(std::uint64_t w, std::uint64_t h) {
  OpenedRaw raw = mosaic(w, h, "RGGB", [](std::uint64_t, std::uint64_t) { return 100; });
  raw.cfa = CfaPattern::standard_xtrans();
  return raw;
}

TEST(Binned, CanBin) {
  const OpenedRaw rggb = binned_by_colour(12, 12, "RGGB");
  const OpenedRaw xt = binned_xtrans(12, 12);
  struct Case {
    const OpenedRaw* raw;
    std::uint64_t factor;
    bool can;
  };
  for (const Case c : {Case{&rggb, 1, false}, Case{&rggb, 2, true}, Case{&rggb, 3, false},
                       Case{&rggb, 4, true}, Case{&rggb, 1u << 30, true}, Case{&xt, 2, false},
                       Case{&xt, 3, true}, Case{&xt, 4, true}, Case{&xt, 6, true}}) {
    EXPECT_EQ(binned::can_bin(*c.raw, c.factor), c.can) << c.factor;
  }
  OpenedRaw stretched = rggb;
  stretched.pixel_aspect = 1.5f;
  EXPECT_FALSE(binned::can_bin(stretched, 2));
  OpenedRaw linear = rggb;
  linear.cfa.reset();
  EXPECT_FALSE(binned::can_bin(linear, 2));
  // A 2 x 2 pattern without one red, two greens and one blue may take an odd factor.
  OpenedRaw rrgb = binned_by_colour(12, 12, "RGBG");
  rrgb.cfa->colors = {0, 1, 2, 0};
  EXPECT_TRUE(binned::can_bin(rrgb, 3));
}

TEST(Binned, BlockMeansAndSizes) {
  // 7 x 7 with factor 2: 3 x 3, the last row and column unused; the pattern phase follows the
  // active area and the crop.
  OpenedRaw raw = binned_by_colour(9, 9, "RGGB");
  raw.active_area = {1, 2, 7, 7};
  raw.crop = {0, 0, 7, 7};
  auto out = binned::develop_binned(raw, 2, 0.99f, false);
  ASSERT_TRUE(out.has_value() && out->has_value());
  const auto& b = **out;
  EXPECT_EQ(b.image.width, 3u);
  EXPECT_EQ(b.image.height, 3u);
  EXPECT_EQ(b.clip_mask, std::vector<std::uint8_t>(9, 0));
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_FLOAT_EQ(b.image.data[3 * i], 1000.0f / 65535.0f);
    EXPECT_FLOAT_EQ(b.image.data[3 * i + 1], 2000.0f / 65535.0f);
    EXPECT_FLOAT_EQ(b.image.data[3 * i + 2], 3000.0f / 65535.0f);
  }
  // Odd crop offset, X-Trans with factor 3: still the colours' own values.
  OpenedRaw xt = binned_by_colour(20, 20, "RGGB");
  xt.cfa = CfaPattern::standard_xtrans();
  xt.samples = binned_by_colour(20, 20, "RGGB").samples;
  for (std::uint64_t y = 0; y < 20; ++y)
    for (std::uint64_t x = 0; x < 20; ++x)
      (*xt.samples.u16())[y * 20 + x] = static_cast<std::uint16_t>(1000 * (xt.cfa->color_at(x, y) + 1));
  xt.active_area = {1, 1, 19, 19};
  xt.crop = {2, 1, 15, 13};
  auto x3 = binned::develop_binned(xt, 3, 0.99f, false);
  ASSERT_TRUE(x3.has_value() && x3->has_value());
  EXPECT_EQ((*x3)->image.width, 5u);
  EXPECT_EQ((*x3)->image.height, 4u);
  for (std::size_t i = 0; i < 20; ++i)
    EXPECT_FLOAT_EQ((*x3)->image.data[3 * i + 2], 3000.0f / 65535.0f) << i;

  // A crop smaller than the factor: the whole active area.
  raw.crop = {2, 2, 1, 5};
  out = binned::develop_binned(raw, 2, 0.99f, false);
  EXPECT_EQ((**out).image.width, 3u);
  // Factor 3 on the 2 x 2 pattern, a stretch, list 3, a factor past the area: no image.
  EXPECT_FALSE(binned::develop_binned(raw, 3, 0.99f, false)->has_value());
  EXPECT_FALSE(binned::develop_binned(raw, 8, 0.99f, false)->has_value());
  OpenedRaw listed = raw;
  listed.opcode_list_3.push_back({tovira_raw::opcode::Opaque{99, 0, {}}});
  EXPECT_FALSE(binned::develop_binned(listed, 2, 0.99f, false)->has_value());
  OpenedRaw tall = raw;
  tall.pixel_aspect = 1.5f;
  EXPECT_FALSE(binned::develop_binned(tall, 2, 0.99f, false)->has_value());
  // A layout error is an error, not a missing image.
  OpenedRaw broken = raw;
  broken.samples.u16()->pop_back();
  const auto e = binned::develop_binned(broken, 2, 0.99f, false);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), tovira_raw::RawError::corrupt("data length mismatch"));
}

TEST(Binned, ClipThresholdAndMaximum) {
  // One block: red 0.5, greens 0.4 and 0.6, blue 0.2 (white 1000).
  const std::uint16_t v[4] = {500, 400, 600, 200};
  OpenedRaw raw = mosaic(2, 2, "RGGB", [&](std::uint64_t x, std::uint64_t y) { return v[y * 2 + x]; });
  raw.white = {1000.0f};
  struct Case {
    float clip;
    bool keep;
    float green;
    std::uint8_t mask;
  };
  for (const Case c : {Case{0.99f, false, 0.5f, 0}, Case{0.55f, false, 0.5f, 0x02},
                       Case{0.55f, true, 0.6f, 0x02},
                       Case{600.0f * (1.0f / 1000.0f), false, 0.5f, 0x02}}) {
    const auto out = binned::develop_binned(raw, 2, c.clip, c.keep);
    ASSERT_TRUE(out.has_value() && out->has_value());
    const auto& b = **out;
    EXPECT_FLOAT_EQ(b.image.data[0], 0.5f);
    EXPECT_FLOAT_EQ(b.image.data[1], c.green) << c.clip << c.keep;
    EXPECT_FLOAT_EQ(b.image.data[2], 0.2f);
    EXPECT_EQ(b.clip_mask[0], c.mask) << c.clip << c.keep;
  }
}

TEST(Binned, LevelsOnEveryRoad) {
  OpenedRaw raw = binned_by_colour(8, 8, "RGGB");
  raw.white = {4000.0f};
  // Black per cell of a 2 x 2 repeat plus a column delta: the per-position road.
  raw.black.values = {100, 200, 300, 400};
  raw.black.repeat_width = raw.black.repeat_height = 2;
  raw.black.delta_h = {0, 0, 50, 50};
  const auto out = binned::develop_binned(raw, 2, 0.99f, false);
  const float scale = 1.0f / (4000.0f - 250.0f);
  const auto& im = (**out).image;
  EXPECT_FLOAT_EQ(im.data[0], (1000.0f - 100.0f) * scale);
  EXPECT_FLOAT_EQ(im.data[1], ((2000.0f - 200.0f) + (2000.0f - 300.0f)) / 2.0f * scale);
  EXPECT_FLOAT_EQ(im.data[3 + 0], (1000.0f - 150.0f) * scale);  // column 2 has its delta

  // Opcode list 2 sends the samples through the levelled road: a scale of 2 doubles the result.
  OpenedRaw flat = binned_by_colour(8, 8, "RGGB");
  const auto plain = binned::develop_binned(flat, 2, 0.99f, false);
  tovira_raw::opcode::ScalePerRow twice;
  twice.area = {0, 0, 8, 8, 0, 1, 1, 1};
  twice.values.assign(8, 2.0f);
  flat.opcode_list_2 = {{twice}};
  const auto doubled = binned::develop_binned(flat, 2, 0.99f, false);
  for (std::size_t i = 0; i < plain->value().image.data.size(); ++i)
    EXPECT_FLOAT_EQ(doubled->value().image.data[i], 2.0f * plain->value().image.data[i]);

  // Float samples: a NaN is skipped by the maximum and makes the mean NaN.
  OpenedRaw f = binned_by_colour(2, 2, "RGGB");
  f.samples.data = std::vector<float>{0.995f, std::numeric_limits<float>::quiet_NaN(), 0.3f, 0.1f};
  f.white = {1.0f};
  const auto nan = binned::develop_binned(f, 2, 0.99f, true);
  const auto& n = (**nan).image.data;
  EXPECT_FLOAT_EQ(n[0], 0.995f);  // clipped red keeps its maximum
  EXPECT_TRUE(std::isnan(n[1]));
  EXPECT_EQ((**nan).clip_mask[0], 0x01);
}

TEST(Binned, XTransBlocksAverageTheirOwnCells) {
  // Factor 6 (every block alike) and factor 3 (blocks of different phases): block (1, 1) of the
  // crop holds the means of its own cells of each colour.
  OpenedRaw raw = mosaic(40, 40, "RGGB", [](std::uint64_t x, std::uint64_t y) {
    return static_cast<std::uint16_t>(1000 + 13 * x + 7 * y + (x * y) % 11);
  });
  raw.cfa = CfaPattern::standard_xtrans();
  raw.active_area = {1, 2, 38, 37};
  raw.crop = {1, 0, 30, 30};
  for (std::uint64_t f : {3u, 6u}) {
    const auto out = binned::develop_binned(raw, f, 0.99f, false);
    ASSERT_TRUE(out.has_value() && out->has_value()) << f;
    float sum[3] = {}, n[3] = {};
    for (std::uint64_t dy = 0; dy < f; ++dy)
      for (std::uint64_t dx = 0; dx < f; ++dx) {
        const std::uint64_t x = 1 + 1 + f + dx, y = 2 + f + dy;  // stored position
        const std::uint8_t c = raw.cfa->color_at(x, y);
        sum[c] += static_cast<float>((*raw.samples.u16())[y * 40 + x]) / 65535.0f;
        n[c] += 1.0f;
      }
    const auto& im = (**out).image;
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(im.data[3 * (im.width + 1) + c], sum[c] / n[c], 1e-6f) << f << " " << c;
  }
}

TEST(Binned, RowOfOneColour) {
  // R R / G B: the top row of every block holds two reds, summed in order; factor 4 has four.
  OpenedRaw raw = mosaic(8, 4, "RRGB", [](std::uint64_t x, std::uint64_t y) {
    return static_cast<std::uint16_t>(y % 2 == 0 ? 100 * (x + 1) : 7);
  });
  const auto two = binned::develop_binned(raw, 2, 0.99f, false);
  EXPECT_FLOAT_EQ((**two).image.data[3 * 1], (300.0f + 400.0f) / 2.0f / 65535.0f);
  const auto four = binned::develop_binned(raw, 4, 0.99f, false);
  EXPECT_FLOAT_EQ((**four).image.data[0], (100.0f + 200 + 300 + 400) * 2 / 8.0f / 65535.0f);
}

TEST(Binned, SixteenBitRoadMatchesFloatRoadBitForBit) {
  // The same noisy mosaic as 16-bit samples (the vectorised 2 x 2 road) and as floats (the
  // general road, which levels by position): images and masks must agree to the bit, for every
  // Bayer phase, factors 2 and 4, crops at odd and even offsets, and rows of blocks that end
  // partway through a vector. Samples span below black and above white, so some blocks clip.
  struct Case {
    const char* pattern;
    std::uint64_t factor;
    sandrel_raw::RawRect active, crop;
  };
  const Case cases[] = {
      {"RGGB", 4, {0, 0, 150, 22}, {0, 0, 150, 22}},  {"BGGR", 4, {3, 1, 143, 21}, {1, 2, 140, 17}},
      {"GRBG", 2, {2, 3, 83, 13}, {3, 1, 77, 9}},     {"GBRG", 2, {1, 0, 99, 12}, {0, 1, 98, 10}},
      {"GBRG", 4, {1, 1, 140, 20}, {2, 3, 133, 16}},  {"RGGB", 2, {0, 1, 34, 7}, {1, 0, 33, 6}},
  };
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> sample(0, 4400);
  for (const Case& c : cases) {
    OpenedRaw u16 = mosaic(c.active.x + c.active.width + 2, c.active.y + c.active.height + 1, c.pattern,
                           [&](std::uint64_t, std::uint64_t) { return static_cast<std::uint16_t>(sample(rng)); });
    u16.active_area = c.active;
    u16.crop = c.crop;
    u16.black = tovira_raw::CellLevels::uniform(200.5f);
    u16.white = {4095.0f};
    OpenedRaw f32 = u16;
    f32.samples.data = std::vector<float>(u16.samples.u16()->begin(), u16.samples.u16()->end());
    for (const bool keep : {false, true}) {
      const auto a = binned::develop_binned(u16, c.factor, 0.9f, keep);
      const auto b = binned::develop_binned(f32, c.factor, 0.9f, keep);
      ASSERT_TRUE(a.has_value() && a->has_value() && b.has_value() && b->has_value()) << c.pattern;
      const auto& x = **a;
      const auto& y = **b;
      ASSERT_EQ(x.image.width, c.crop.width / c.factor);
      ASSERT_EQ(x.image.height, y.image.height);
      ASSERT_EQ(x.image.data.size(), y.image.data.size());
      for (std::size_t i = 0; i < x.image.data.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(x.image.data[i]), std::bit_cast<std::uint32_t>(y.image.data[i]))
            << c.pattern << " factor " << c.factor << " keep " << keep << " value " << i;
      EXPECT_EQ(x.clip_mask, y.clip_mask) << c.pattern << " factor " << c.factor << " keep " << keep;
      EXPECT_NE(std::count(x.clip_mask.begin(), x.clip_mask.end(), 0), std::ssize(x.clip_mask));
    }
  }
}

TEST(Binned, PhaseTable) {
  const auto table = binned::phase_table(CfaPattern::standard_xtrans(), 3);
  ASSERT_EQ(table.size(), 36u);
  // Cell (row 0, column 0): GGR / GGB / BRG, so 2 red, 5 green, 2 blue.
  EXPECT_EQ(table[0].colors, (std::vector<std::uint8_t>{1, 1, 0, 1, 1, 2, 2, 0, 1}));
  EXPECT_FLOAT_EQ(table[0].inv_count[0], 0.5f);
  EXPECT_FLOAT_EQ(table[0].inv_count[1], 0.2f);
  EXPECT_FLOAT_EQ(table[0].inv_count[2], 0.5f);
  EXPECT_TRUE(binned::is_uniform(std::vector<float>{}));
  EXPECT_FALSE(binned::is_uniform(std::vector<float>{std::numeric_limits<float>::quiet_NaN()}));
  EXPECT_TRUE(binned::is_uniform(std::vector<float>{3, 3, 3}));
}

}  // namespace
