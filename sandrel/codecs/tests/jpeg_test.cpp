#include "sandrel/codecs/jpeg.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <random>
#include <vector>

#include "sandrel/color/transfer.h"

namespace sandrel_codecs::jpeg {
namespace {

using sandrel_raster::ResampleEntry;
using sandrel_raster::ResampleWeights;
using Bytes = std::vector<std::uint8_t>;

TEST(ExpandRgba8, CopiesRgbAndSpreadsGrey) {
  EXPECT_EQ(expand_rgba8(Bytes{1, 2, 3, 4, 5, 6}, 3, 2, 1).data,
            (Bytes{1, 2, 3, 255, 4, 5, 6, 255}));
  EXPECT_EQ(expand_rgba8(Bytes{9, 200}, 1, 1, 2).data, (Bytes{9, 9, 9, 255, 200, 200, 200, 255}));
  // Other component counts take the first component of each pixel as grey.
  EXPECT_EQ(expand_rgba8(Bytes{7, 1, 2, 3, 8, 1, 2, 3}, 4, 2, 1).data,
            (Bytes{7, 7, 7, 255, 8, 8, 8, 255}));
}

TEST(ExpandRgba8, SamplesPastTheEndReadAsZero) {
  const auto img = expand_rgba8(Bytes{10, 20, 30, 40}, 3, 2, 2);
  EXPECT_EQ(img.data, (Bytes{10, 20, 30, 255, 40, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}));
  EXPECT_EQ(expand_rgba8(Bytes{}, 1, 1, 1).data, (Bytes{0, 0, 0, 255}));
  EXPECT_TRUE(expand_rgba8(Bytes{1}, 1, 0, 3).data.empty());
}

ResampleWeights halve(std::size_t n) {
  ResampleWeights t;
  for (std::size_t i = 0; i + 1 < n; i += 2) t.push_back(ResampleEntry{i, {0.5f, 0.5f}});
  return t;
}

TEST(DownscaleLinear, AveragesInLinearLight) {
  // Black and white average to linear 0.5, which is sRGB 188, not the 128 of averaging codes.
  const Bytes grey{0, 255, 0, 255, 0, 255, 0, 255};
  const auto g = downscale_linear(grey, 1, 4, halve(4), halve(2), 2, 1);
  EXPECT_EQ(g.data, (Bytes{188, 188, 188, 255, 188, 188, 188, 255}));

  // A flat colour survives exactly, channel by channel.
  Bytes rgb;
  for (int p = 0; p < 4 * 4; ++p) rgb.insert(rgb.end(), {118, 30, 250});
  const auto c = downscale_linear(rgb, 3, 4, halve(4), halve(4), 2, 2);
  for (std::size_t p = 0; p < 4; ++p) {
    EXPECT_EQ(c.data[4 * p], 118);
    EXPECT_EQ(c.data[4 * p + 1], 30);
    EXPECT_EQ(c.data[4 * p + 2], 250);
    EXPECT_EQ(c.data[4 * p + 3], 255);
  }
}

TEST(DownscaleLinear, OtherComponentCountsGiveOpaqueBlack) {
  const Bytes rgba(4 * 4 * 4, 200);
  EXPECT_EQ(downscale_linear(rgba, 4, 4, halve(4), halve(4), 2, 2).data,
            (Bytes{0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}));
}

// Tables come from the caller: taps outside the samples and missing entries contribute nothing
// instead of reading past the buffer.
TEST(DownscaleLinear, TapsOutsideTheSamplesContributeNothing) {
  const Bytes white(3 * 2, 255);  // 3 x 2 grey
  const ResampleWeights h{{0, {1.0f}}, {2, {0.5f, 0.5f}}, {SIZE_MAX, {1.0f}}};
  const ResampleWeights v{{0, {1.0f}}, {1, {0.5f, 0.5f}}, {SIZE_MAX - 1, {1.0f, 1.0f, 1.0f}}};
  const auto img = downscale_linear(white, 1, 3, h, v, 4, 4);
  const std::uint8_t half = sandrel_color::transfer::linear_to_srgb8(0.5f);
  const std::uint8_t want[4][4] = {
      {255, 0, 0, 0},   // row 0: column 1 would need pixel 3 of a 3-wide row
      {half, 0, 0, 0},  // row 1 with row 2 missing: only half the weight lands
      {0, 0, 0, 0},     // first + k overflows
      {0, 0, 0, 0},     // no vertical entry
  };
  for (std::size_t y = 0; y < 4; ++y) {
    for (std::size_t x = 0; x < 4; ++x) {
      EXPECT_EQ(img.data[4 * (y * 4 + x)], want[y][x]) << x << "," << y;
      EXPECT_EQ(img.data[4 * (y * 4 + x) + 3], 255);
    }
  }
}

TEST(DownscaleLinear, ResultsDoNotDependOnThePoolSize) {
  std::mt19937 rng(3);
  Bytes samples(3 * 333 * 201);
  for (auto& s : samples) s = static_cast<std::uint8_t>(rng());
  const auto h =
      sandrel_raster::resample::weights(333, 101, sandrel_raster::ResampleFilter::Lanczos3);
  const auto v =
      sandrel_raster::resample::weights(201, 64, sandrel_raster::ResampleFilter::Mitchell);
  const auto run = [&] { return downscale_linear(samples, 3, 333, h, v, 101, 64); };
  tbb::task_arena one(1);
  tbb::task_arena eight(8);
  const auto a = one.execute(run);
  const auto b = eight.execute(run);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.width, 101u);
  EXPECT_EQ(a.height, 64u);
}

}  // namespace
}  // namespace sandrel_codecs::jpeg
