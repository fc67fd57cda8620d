#include "tovira/develop/sensor/prepare.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "tovira/develop/raster/sample.h"
#include "tovira/develop/sensor/opcodes.h"

namespace {

namespace sensor = tovira_develop::sensor;
using sandrel_raster::Rgb32f;
using tovira_raw::CellLevels;
using tovira_raw::CfaPattern;
using tovira_raw::RawRect;

TEST(Levels, BlackWhiteAndTable) {
  // 2 x 2 sensor, one sample a pixel, the active area is all of it.
  const std::vector<std::uint16_t> raw = {1000, 5000, 65535, 0};
  CellLevels black;
  black.values = {100.0f, 300.0f};  // a 1 x 2 repeat; mean 200
  black.repeat_width = 2;
  const sensor::LevelSource src{raw, {}, 2, 1};
  const auto out = sensor::levels(src, {0, 0, 2, 2}, black, {}, {});
  const float scale = 1.0f / (65535.0f - 200.0f);
  EXPECT_FLOAT_EQ(out[0], 900.0f * scale);
  EXPECT_FLOAT_EQ(out[1], 4700.0f * scale);
  EXPECT_FLOAT_EQ(out[3], -300.0f * scale);  // below black: negative, not clamped

  // A table of 4096 entries: 5000 reads the last one.
  std::vector<std::uint16_t> table(4096);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint16_t>(i * 2);
  std::optional<sensor::ValueRange> range = sensor::ValueRange{};
  const auto lin = sensor::levels(src, {0, 0, 2, 2}, CellLevels::zero(), std::vector<float>{8190.0f},
                                  table, &range);
  EXPECT_FLOAT_EQ(lin[1], 1.0f);
  EXPECT_FLOAT_EQ(lin[0], 2000.0f / 8190.0f);
  EXPECT_FALSE(range.has_value());  // a table leaves the plain road
}


TEST(Levels, EverySampleLessTheBlackOfItsCellAndDeltasBitForBit) {
  // A 2 x 3 repeat of one or two samples a pixel with a value list shorter than its cells, column
  // and row deltas shorter than the area (one of them -0, which an absent delta does not add), in
  // active areas away from the origin, narrow and wide (rows of one sample a pixel take a row
  // kernel, eight at a time and the rest); one black and one row delta so large that their sum
  // overflows, the level then not finite and stored as 0.
  for (const auto& [sw, spp, aw, huge] :
       {std::tuple{std::size_t{13}, std::size_t{2}, std::size_t{9}, false},
        std::tuple{std::size_t{13}, std::size_t{1}, std::size_t{9}, false},
        std::tuple{std::size_t{13}, std::size_t{1}, std::size_t{5}, false},
        std::tuple{std::size_t{45}, std::size_t{1}, std::size_t{37}, false},
        std::tuple{std::size_t{45}, std::size_t{1}, std::size_t{42}, true},
        std::tuple{std::size_t{45}, std::size_t{2}, std::size_t{42}, true}}) {
    const std::size_t sh = 11;
    std::vector<std::uint16_t> raw(sw * sh * spp);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint16_t>((i * 7919) % 65536);
    CellLevels black;
    black.repeat_height = 2;
    black.repeat_width = 3;
    black.values = {100.5f, 210.25f, 97.0f, 3000.0f, 12.0f, 0.1f, 2047.0f, 512.0f, 7.5f};
    black.delta_h = {0.5f, -0.0f, 3.25f, 1e-3f, -7.0f};
    black.delta_v = {-0.0f, 2.0f, 0.3f};
    if (huge) {
      black.values[1] = black.values[4] = 3.0e38f;
      black.delta_v[1] = 3.0e38f;
    }
    const tovira_raw::RawRect active{2, 1, aw, 8};
    const std::vector<float> white = {60000.0f, 16383.0f};
    std::optional<sensor::ValueRange> range = sensor::ValueRange{-7.0f, -7.0f};
    const auto out = sensor::levels({raw, {}, sw, spp}, active, black, white, {}, &range);
    const std::vector<float> scale = sensor::white_scales(black, white, spp);
    ASSERT_EQ(out.size(), active.width * active.height * spp);
    // The range of the values written, on the plain road of one sample a pixel only.
    if (spp == 1) {
      ASSERT_TRUE(range.has_value()) << "width " << aw;
      EXPECT_EQ(range->lowest, *std::min_element(out.begin(), out.end())) << "width " << aw;
      EXPECT_EQ(range->highest, *std::max_element(out.begin(), out.end())) << "width " << aw;
    } else {
      EXPECT_FALSE(range.has_value());
    }
    for (std::size_t y = 0; y < active.height; ++y)
      for (std::size_t x = 0; x < active.width; ++x)
        for (std::size_t p = 0; p < spp; ++p) {
          const float v = raw[((active.y + y) * sw + active.x + x) * spp + p];
          const float r = (v - black.level_at(x, y, p, spp)) * scale[p];
          const float got = out[(y * active.width + x) * spp + p];
          EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(std::isfinite(r) ? r : 0.0f))
              << x << "," << y << " sample " << p << " of " << spp << ", width " << aw;
        }
  }
}
TEST(Levels, OneBlackValueLevelsEveryCellAndPlane) {
  const std::vector<float> raw = {
      10, 20, 30, 40, 50, 60, 70, 80, std::numeric_limits<float>::quiet_NaN(), 100, 110, 120};
  CellLevels black;
  black.values = {10.0f};
  black.repeat_width = black.repeat_height = 2;
  // Three samples a pixel, 2 x 2, active area the right column.
  const sensor::LevelSource src{{}, raw, 2, 3};
  const std::vector<float> white = {110.0f, 210.0f};
  const auto out = sensor::levels(src, {1, 0, 1, 2}, black, white, {});
  ASSERT_EQ(out.size(), 6u);
  EXPECT_FLOAT_EQ(out[0], 30.0f / 100.0f);  // plane 0: white 110 - 10
  EXPECT_FLOAT_EQ(out[1], 40.0f / 200.0f);  // plane 1: white 210 - 10
  EXPECT_FLOAT_EQ(out[2], 50.0f / 100.0f);  // plane 2: the first white
  EXPECT_FLOAT_EQ(out[3], 90.0f / 100.0f);
  // A NaN sample gives 0, a black above the white a scale of 1.
  const std::vector<float> nan_raw = {std::numeric_limits<float>::quiet_NaN(), 5.0f};
  const auto edge = sensor::levels({{}, nan_raw, 2, 1}, {0, 0, 2, 1}, CellLevels::uniform(7.0f),
                                   std::vector<float>{6.0f}, {});
  EXPECT_EQ(edge, (std::vector<float>{0.0f, -2.0f}));
}

TEST(ClipTests, SearchesAndGuard) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(sensor::any_at_or_above(std::vector<float>{nan, 0.5f}, 0.99f));
  EXPECT_TRUE(sensor::any_at_or_above(std::vector<float>(10000, 0.99f), 0.99f));
  const float limit = 1e30f / 4.0f;
  EXPECT_TRUE(sensor::all_within(std::vector<float>{-2e29f, 1.0f}, limit));
  EXPECT_FALSE(sensor::all_within(std::vector<float>{3e29f}, limit));
  EXPECT_FALSE(sensor::all_within(std::vector<float>{0.0f, nan}, limit));
}

TEST(ClipTests, SearchesFindOneValueAnywhereInALongRun) {
  // The searches test blocks of values at once: one hit at a block's ends, the run's ends or a
  // short last block is still found, and a run without one is not.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::size_t n = 100'003;
  const std::vector<float> clean(n, 0.5f);
  EXPECT_FALSE(sensor::any_at_or_above(clean, 0.99f));
  EXPECT_TRUE(sensor::all_within(clean, 1.0f));
  for (const std::size_t at : {std::size_t{0}, std::size_t{4095}, std::size_t{4096}, n / 2, n - 3, n - 1}) {
    std::vector<float> v = clean;
    v[at] = 0.99f;
    EXPECT_TRUE(sensor::any_at_or_above(v, 0.99f)) << at;
    v[at] = -2.0f;
    EXPECT_FALSE(sensor::all_within(v, 1.0f)) << at;
    v[at] = nan;
    EXPECT_FALSE(sensor::all_within(v, 1.0f)) << at;
    EXPECT_FALSE(sensor::any_at_or_above(v, 0.99f)) << at;
  }
}

sensor::SensorData flat_bayer(std::size_t w, std::size_t h, float v) {
  sensor::SensorData m;
  m.width = w;
  m.height = h;
  m.samples.assign(w * h, v);
  m.cfa = CfaPattern::from_name("RGGB");
  return m;
}

// A w x h mosaic under pattern p for the clip flags' tests: random values in [0, 1), every value
// at index nan_every's remainder 3 NaN and at inf_every's remainder 7 infinite, and of the rest
// those drawn above `top` set to the clip level 0.99, and those above `above` to 1.0.
sensor::SensorData clip_test_mosaic(const CfaPattern& p, std::size_t w, std::size_t h,
                                    std::mt19937& rng, std::size_t nan_every,
                                    std::size_t inf_every, float above, float top) {
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  sensor::SensorData m;
  m.width = w;
  m.height = h;
  m.cfa = p;
  m.samples.resize(w * h);
  for (std::size_t i = 0; i < m.samples.size(); ++i) {
    const float v = u(rng);
    m.samples[i] = i % nan_every == 3   ? std::numeric_limits<float>::quiet_NaN()
                   : i % inf_every == 7 ? std::numeric_limits<float>::infinity()
                   : v > top            ? 0.99f
                   : v > above          ? 1.0f
                                        : v;
  }
  return m;
}

TEST(ClipFlags, WindowFormAroundOneClippedGreen) {
  sensor::SensorData m = flat_bayer(9, 9, 0.5f);
  m.samples[4 * 9 + 3] = 1.0f;  // (3, 4) is green on a blue row
  const auto bits = sensor::clip_bits_rows(m, 0.99f);
  const auto flags = sensor::clip_flags(bits, m, {0, 0, 9, 9}, 0.99f);
  for (std::size_t y = 0; y < 9; ++y) {
    for (std::size_t x = 0; x < 9; ++x) {
      const std::uint8_t f = flags[y * 9 + x];
      const int c = m.cfa->color_at(x, y);
      if (x == 3 && y == 4) {
        EXPECT_EQ(f, 2);
      } else if (x >= 1 && x <= 5 && y >= 2 && y <= 6) {
        EXPECT_EQ(f, 0x10 | ((c + 1) << 6)) << x << "," << y;
      } else {
        EXPECT_EQ(f, 0) << x << "," << y;
      }
    }
  }
  // A crop reads the same bytes at its own positions.
  const auto crop = sensor::clip_flags(bits, m, {4, 5, 3, 2}, 0.99f);
  for (std::size_t y = 0; y < 2; ++y)
    for (std::size_t x = 0; x < 3; ++x) EXPECT_EQ(crop[y * 3 + x], flags[(5 + y) * 9 + 4 + x]);
}

// Pass 2 at every pixel of crops of every short width and at offsets, under a 2 x 2 and a 6 x 6
// pattern: the own colour bit where the sample is at or above the threshold (an infinity is, NaN
// is not), else the OR of the row bits within two rows, tagged with the colour plus 1 when set.
TEST(ClipFlags, EveryPixelIsItsOwnSampleOrItsRowsBits) {
  std::mt19937 rng(5);
  for (const CfaPattern& p : {CfaPattern::from_name("RGGB"), CfaPattern::standard_xtrans()}) {
    const sensor::SensorData m = clip_test_mosaic(p, 47, 13, rng, 37, 41, 0.9f, 0.95f);
    const auto bits = sensor::clip_bits_rows(m, 0.99f);
    for (const std::size_t cx : {0u, 3u, 6u})
      for (std::size_t cw = 1; cw + cx <= 41; cw += 3) {
        const RawRect crop{cx, 1, cw, 11};
        const auto got = sensor::clip_flags(bits, m, crop, 0.99f);
        ASSERT_EQ(got.size(), cw * 11);
        for (std::size_t y = 0; y < 11; ++y)
          for (std::size_t x = 0; x < cw; ++x) {
            const std::size_t sx = cx + x, sy = 1 + y;
            std::uint8_t f = 0;
            for (std::size_t r = sy >= 2 ? sy - 2 : 0; r <= std::min<std::size_t>(sy + 2, 12); ++r)
              f |= bits[r * m.width + sx];
            const int c = p.color_at(sx, sy);
            const std::uint8_t want = m.samples[sy * m.width + sx] >= 0.99f
                                          ? static_cast<std::uint8_t>(1u << c)
                                          : f != 0 ? static_cast<std::uint8_t>(f | ((c + 1) << 6)) : 0;
            ASSERT_EQ(got[y * cw + x], want) << p.width << " columns, crop from " << cx << " wide " << cw
                                             << " at " << x << "," << y;
          }
      }
  }
}

// The window form made band by band is the two passes' bytes at every pixel, for crops that start
// and end at every distance from the mosaic's edges and the bands' (of 64 rows), under a 2 x 2
// and a 6 x 6 pattern, samples clipped, infinite and NaN among them.
TEST(ClipFlags, BandsGiveTheTwoPassesBytes) {
  std::mt19937 rng(9);
  for (const CfaPattern& p : {CfaPattern::from_name("RGGB"), CfaPattern::standard_xtrans()}) {
    const sensor::SensorData m = clip_test_mosaic(p, 23, 203, rng, 97, 89, 0.96f, 0.98f);
    const auto bits = sensor::clip_bits_rows(m, 0.99f);
    for (const RawRect crop : {RawRect{0, 0, 23, 203}, RawRect{0, 1, 23, 202}, RawRect{2, 2, 19, 199},
                               RawRect{5, 63, 7, 130}, RawRect{1, 64, 22, 139}, RawRect{0, 200, 23, 3},
                               RawRect{22, 0, 1, 65}, RawRect{3, 61, 4, 1}})
      EXPECT_EQ(sensor::window_clip_flags(m, crop, 0.99f), sensor::clip_flags(bits, m, crop, 0.99f))
          << p.width << " columns, crop " << crop.x << "," << crop.y << " " << crop.width << " x "
          << crop.height;
  }
}

// Each sample's row bits are the own bits (kNearRed << colour of the samples at or above the
// threshold) of its row within two columns, for rows of every short length and at both row
// ends; NaN is never clipped, an infinity is.
TEST(ClipFlags, RowBitsAreTheClippedColoursWithinTwoColumns) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values{0.5f, 0.99f, nan, 1.0f, -inf, inf, 0.9899999f, 0.2f, 3.0f};
  for (const std::size_t w : {1u, 2u, 3u, 4u, 5u, 6u, 9u, 40u, 67u}) {
    sensor::SensorData m = flat_bayer(w, 3, 0.0f);
    for (std::size_t i = 0; i < m.samples.size(); ++i) m.samples[i] = values[(i * 7 + i / 5) % values.size()];
    const auto bits = sensor::clip_bits_rows(m, 0.99f);
    ASSERT_EQ(bits.size(), m.samples.size());
    for (std::size_t y = 0; y < 3; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        std::uint8_t want = 0;
        for (std::size_t k = x >= 2 ? x - 2 : 0; k <= std::min(x + 2, w - 1); ++k)
          if (m.samples[y * w + k] >= 0.99f) want |= static_cast<std::uint8_t>(sensor::kNearRed << m.cfa->color_at(k, y));
        EXPECT_EQ(bits[y * w + x], want) << "width " << w << " at " << x << "," << y;
      }
  }
}

TEST(MosaicBalance, ScalesByColourAndUndoes) {
  sensor::SensorData m = flat_bayer(4, 2, 1.0f);
  m.cfa->origin_x = 1;  // the pattern starts one column in: row 0 reads G R G R
  ASSERT_TRUE(sensor::scale_by_cfa_colour(m, {2.0f, 1.0f, 1.5f}));
  EXPECT_EQ(m.samples, (std::vector<float>{1, 2, 1, 2, 1.5f, 1, 1.5f, 1}));
  Rgb32f img{{2, 1, 3, 4, 5, 1.5f}, 2, 1};
  sensor::unscale_red_blue(img, {2.0f, 1.0f, 1.5f});
  EXPECT_EQ(img.data, (std::vector<float>{1, 1, 2, 2, 5, 1}));
  m.cfa->colors[0] = 3;
  EXPECT_FALSE(sensor::scale_by_cfa_colour(m, {2.0f, 1.0f, 1.5f}));
}

Rgb32f random_image(std::size_t w, std::size_t h) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (float& v : img.data) v = u(rng);
  return img;
}

TEST(Warps, UnitRadialFactorIsTheIdentity) {
  const Rgb32f img = random_image(37, 23);
  tovira_raw::opcode::WarpRectilinear warp;
  warp.planes = {{1.0, 0, 0, 0, 0, 0}};
  warp.cx = 0.4;
  warp.cy = 0.6;
  const Rgb32f a = tovira_develop::sensor::opcodes::warp_rectilinear(img, warp);
  ASSERT_EQ(a.data.size(), img.data.size());
  for (std::size_t i = 0; i < img.data.size(); ++i) EXPECT_NEAR(a.data[i], img.data[i], 1e-5f);
  tovira_raw::opcode::WarpRectilinear2 warp2;
  tovira_raw::Polynomial p;
  p.kr[0] = 1.0;
  warp2.planes = {p};
  const Rgb32f b = tovira_develop::sensor::opcodes::warp_rectilinear2(img, warp2);
  for (std::size_t i = 0; i < img.data.size(); ++i) EXPECT_NEAR(b.data[i], img.data[i], 1e-5f);
  // A reciprocal polynomial that is 0 everywhere keeps every pixel at its own position.
  tovira_raw::Polynomial zero;
  warp2.planes = {zero};
  warp2.reciprocal = true;
  const Rgb32f c = tovira_develop::sensor::opcodes::warp_rectilinear2(img, warp2);
  for (std::size_t i = 0; i < img.data.size(); ++i) EXPECT_NEAR(c.data[i], img.data[i], 1e-5f);
  // No set: a copy.
  warp2.planes.clear();
  EXPECT_EQ(tovira_develop::sensor::opcodes::warp_rectilinear2(img, warp2), img);
}

TEST(Warps, PlanesRangesAndOnePixel) {
  const Rgb32f img = random_image(31, 31);
  tovira_raw::opcode::WarpRectilinear warp;
  warp.planes = {{1.0, 0, 0, 0, 0, 0}, {0.5, 0, 0, 0, 0, 0}, {1.0, 0, 0, 0, 0, 0}};
  const Rgb32f out = tovira_develop::sensor::opcodes::warp_rectilinear(img, warp);
  // Plane 1 is shrunk towards the centre (15, 15): pixel (25, 15) reads source (20, 15).
  EXPECT_NEAR(out.data[3 * (15 * 31 + 25) + 1], img.data[3 * (15 * 31 + 20) + 1], 1e-5f);
  EXPECT_NEAR(out.data[3 * (15 * 31 + 25)], img.data[3 * (15 * 31 + 25)], 1e-5f);
  // Radius range [0.2, 0.8]: inside 0.2 the factor is the one at 0.2 (f(r) = 1 + r - 0.2 => 1).
  tovira_raw::opcode::WarpRectilinear2 warp2;
  tovira_raw::Polynomial p;
  p.kr[0] = 0.8;
  p.kr[1] = 1.0;
  p.min_radius = 0.8;  // the bounds in either order
  p.max_radius = 0.2;
  warp2.planes = {p};
  const Rgb32f r = tovira_develop::sensor::opcodes::warp_rectilinear2(img, warp2);
  EXPECT_NEAR(r.data[3 * (16 * 31 + 17)], img.data[3 * (16 * 31 + 17)], 1e-5f);
  // A 1 x 1 image samples its only pixel.
  const Rgb32f one{{0.1f, 0.2f, 0.3f}, 1, 1};
  EXPECT_EQ(tovira_develop::sensor::opcodes::warp_rectilinear(one, warp), one);
  EXPECT_EQ(tovira_develop::sensor::opcodes::warp_frame(1, 1, 0.5, 0.5).m, 1e-9);
}

TEST(Warps, SamplerEdgesAndNan) {
  const Rgb32f img{{0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 2, 2};
  using tovira_develop::raster::sample_bilinear;
  EXPECT_EQ(sample_bilinear(img, 1.0f, 1.0f), (std::array<float, 3>{3.0f, 3.75f, 4.5f}));
  EXPECT_EQ(sample_bilinear(img, -1e30f, 0.5f), (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(sample_bilinear(img, std::numeric_limits<float>::infinity(), 1.5f),
            (std::array<float, 3>{7, 8, 9}));
  EXPECT_TRUE(std::isnan(sample_bilinear(img, std::nanf(""), 0.5f)[0]));
}

}  // namespace
