/*
 * Checks which pixels Histogram::of_srgb8 counts and which bins they fall in. The tests build
 * small or flat RGBA images whose counts can be worked out by hand, then compare bins and total.
 * Above a certain size the image is read on a sparse grid, so the expected total is the number of
 * grid points, not of pixels. Images without area must equal the empty histogram.
 */
#include "sandrel/raster/histogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

namespace sandrel_raster {
namespace {

Rgba8Image filled(std::uint64_t w, std::uint64_t h, std::uint8_t r, std::uint8_t g,
                  std::uint8_t b) {
  Rgba8Image img{std::vector<std::uint8_t>(4 * w * h), w, h};
  for (std::uint64_t p = 0; p < w * h; ++p) {
    img.data[4 * p] = r;
    img.data[4 * p + 1] = g;
    img.data[4 * p + 2] = b;
    // Alpha is the pixel index modulo 256, so if it leaked into a channel, the counts of a flat
    // image would scatter over many bins.
    img.data[4 * p + 3] = static_cast<std::uint8_t>(p);
  }
  return img;
}

std::uint64_t sum(const std::array<std::uint32_t, 256>& bins) {
  // The 64-bit start value sets the type of the running sum; a plain 0 would add in int.
  return std::accumulate(bins.begin(), bins.end(), std::uint64_t{0});
}

TEST(Histogram, EmptyHasNoCounts) {
  const Histogram h = Histogram::empty();
  EXPECT_EQ(h.total, 0u);
  EXPECT_EQ(sum(h.r) + sum(h.g) + sum(h.b) + sum(h.luma), 0u);
  EXPECT_EQ(Histogram{}, h);
  for (const auto& [w, ht] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {0, 7}, {7, 0}}) {
    EXPECT_EQ(Histogram::of_srgb8(Rgba8Image{{}, w, ht}), h);
  }
}

// Pixels on the sampling grid are red, the others green: only red may be counted, and exactly
// rows x columns of the grid.
TEST(Histogram, SamplesEveryStepThPixelOfEveryStepThRow) {
  struct Case {
    std::uint64_t w, h, step, total;
  };
  // The total is ceil(w / step) * ceil(h / step): 1001 x 1000 at step 2 gives 501 * 500 = 250,500.
  // A single row is thinned along x only.
  const Case cases[] = {
      {1000, 1000, 1, 1'000'000},
      {1001, 1000, 2, 250'500},
      {4000, 3000, 4, 750'000},
      {1, 1, 1, 1},
      {3, 1, 1, 3},
      {2'000'001, 1, 2, 1'000'001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    Rgba8Image img = filled(c.w, c.h, 0, 255, 0);
    for (std::uint64_t y = 0; y < c.h; y += c.step) {
      for (std::uint64_t x = 0; x < c.w; x += c.step) {
        std::uint8_t* p = img.data.data() + 4 * (y * c.w + x);
        p[0] = 255;
        p[1] = 0;
      }
    }
    const Histogram h = Histogram::of_srgb8(img);
    EXPECT_EQ(h.total, c.total);
    EXPECT_EQ(h.r[255], c.total);
    EXPECT_EQ(h.g[0], c.total);
    EXPECT_EQ(h.b[0], c.total);
    EXPECT_EQ(h.luma[53], c.total);
  }
}

TEST(Histogram, LumaOfPrimariesAndWhite) {
  struct Case {
    std::uint8_t r, g, b;
    std::size_t luma;
  };
  // The primaries' bins add to 53 + 182 + 18 = 253 while white reaches 255, so rounding each
  // channel before summing would miss white.
  const Case cases[] = {
      {255, 255, 255, 255}, {255, 0, 0, 53}, {0, 255, 0, 182},
      {0, 0, 255, 18},      {0, 0, 0, 0},    {128, 64, 32, 75},
  };
  for (const Case& c : cases) {
    const Histogram h = Histogram::of_srgb8(filled(3, 2, c.r, c.g, c.b));
    EXPECT_EQ(h.luma[c.luma], 6u) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(h.r[c.r], 6u);
    EXPECT_EQ(h.g[c.g], 6u);
    EXPECT_EQ(h.b[c.b], 6u);
    EXPECT_EQ(h.total, 6u);
  }
}

TEST(Histogram, IgnoresAlpha) {
  Rgba8Image a = filled(17, 9, 10, 20, 30);
  for (std::size_t p = 0; p < 17 * 9; ++p) a.data[4 * p] = static_cast<std::uint8_t>(p * 7);
  Rgba8Image b = a;
  // p and ~p differ in every bit, so no pixel keeps its alpha.
  for (std::size_t p = 0; p < 17 * 9; ++p) b.data[4 * p + 3] = static_cast<std::uint8_t>(~p);
  EXPECT_EQ(Histogram::of_srgb8(a), Histogram::of_srgb8(b));
}

}  // namespace
}  // namespace sandrel_raster
