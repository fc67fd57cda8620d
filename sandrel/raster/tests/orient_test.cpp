#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "sandrel/raster/image.h"

namespace sandrel_raster {
namespace {

// A W x H image whose pixel (x, y) holds (x, y, 10 x + y), so every pixel names its source.
Rgb32f labelled(std::size_t w, std::size_t h) {
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      float* px = img.data.data() + 3 * (y * w + x);
      px[0] = float(x), px[1] = float(y), px[2] = float(10 * x + y);
    }
  }
  return img;
}

TEST(Orient, EveryCodeTakesTheTabledSourcePixel) {
  const std::size_t W = 4, H = 3;
  const Rgb32f src = labelled(W, H);
  struct Case {
    std::uint8_t code;
    std::size_t (*sx)(std::size_t, std::size_t);
    std::size_t (*sy)(std::size_t, std::size_t);
  };
  const Case cases[] = {
      {0, [](std::size_t x, std::size_t) { return x; }, [](std::size_t, std::size_t y) { return y; }},
      {1, [](std::size_t x, std::size_t) { return W - 1 - x; }, [](std::size_t, std::size_t y) { return y; }},
      {2, [](std::size_t x, std::size_t) { return W - 1 - x; }, [](std::size_t, std::size_t y) { return H - 1 - y; }},
      {3, [](std::size_t x, std::size_t) { return x; }, [](std::size_t, std::size_t y) { return H - 1 - y; }},
      {4, [](std::size_t, std::size_t y) { return y; }, [](std::size_t x, std::size_t) { return x; }},
      {5, [](std::size_t, std::size_t y) { return y; }, [](std::size_t x, std::size_t) { return H - 1 - x; }},
      {6, [](std::size_t, std::size_t y) { return W - 1 - y; }, [](std::size_t x, std::size_t) { return H - 1 - x; }},
      {7, [](std::size_t, std::size_t y) { return W - 1 - y; }, [](std::size_t x, std::size_t) { return x; }},
  };
  for (const Case& c : cases) {
    const Rgb32f out = src.orient(c.code);
    const bool swap = c.code >= 4;
    ASSERT_EQ(out.width, swap ? H : W) << int(c.code);
    ASSERT_EQ(out.height, swap ? W : H);
    for (std::size_t y = 0; y < out.height; ++y) {
      for (std::size_t x = 0; x < out.width; ++x) {
        const float* px = out.data.data() + 3 * (y * out.width + x);
        EXPECT_EQ(px[0], float(c.sx(x, y))) << int(c.code) << " " << x << "," << y;
        EXPECT_EQ(px[1], float(c.sy(x, y))) << int(c.code) << " " << x << "," << y;
      }
    }
  }
  EXPECT_EQ(src.orient(5).orient(7), src);
  EXPECT_EQ(src.orient(5), rotate_cw(src));
}

// Source pixel of output (x, y) under `code`, one pixel at a time: the plain reading of the table.
std::pair<std::size_t, std::size_t> source_of(std::uint8_t code, std::size_t x, std::size_t y,
                                              std::size_t w, std::size_t h) {
  switch (code) {
    case 1: return {w - 1 - x, y};
    case 2: return {w - 1 - x, h - 1 - y};
    case 3: return {x, h - 1 - y};
    case 4: return {y, x};
    case 5: return {y, h - 1 - x};
    case 6: return {w - 1 - y, h - 1 - x};
    case 7: return {w - 1 - y, x};
    default: return {x, y};
  }
}

TEST(Orient, LargeImagesOfEveryPixelSizeMatchThePlainTableAndOneThread) {
  // Sizes past the bands and column blocks the turn works in, odd on both sides.
  const std::size_t W = 203, H = 141;
  for (const std::size_t n : {1u, 4u, 12u, 6u}) {
    std::vector<std::uint8_t> src(n * W * H);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    for (std::uint8_t code = 0; code < 8; ++code) {
      const bool swap = code >= 4;
      const std::size_t ow = swap ? H : W, oh = swap ? W : H;
      std::vector<std::uint8_t> expected(src.size());
      for (std::size_t y = 0; y < oh; ++y)
        for (std::size_t x = 0; x < ow; ++x) {
          const auto [sx, sy] = source_of(code, x, y, W, H);
          std::copy_n(src.data() + n * (sy * W + sx), n, expected.data() + n * (y * ow + x));
        }
      std::vector<std::uint8_t> pooled(src.size()), single(src.size());
      orient_pixels(src.data(), pooled.data(), W, H, n, code);
      tbb::task_arena(1).execute([&] { orient_pixels(src.data(), single.data(), W, H, n, code); });
      EXPECT_EQ(pooled, expected) << n << " bytes, code " << int(code);
      EXPECT_EQ(single, pooled) << n << " bytes, code " << int(code);
    }
  }
  const Rgb32f big = labelled(W, H);
  for (std::uint8_t code = 0; code < 8; ++code) {
    const Rgb32f out = big.orient(code);
    for (std::size_t y = 0; y < out.height; ++y)
      for (std::size_t x = 0; x < out.width; ++x) {
        const auto [sx, sy] = source_of(code, x, y, W, H);
        ASSERT_EQ(out.data[3 * (y * out.width + x)], float(sx)) << int(code);
        ASSERT_EQ(out.data[3 * (y * out.width + x) + 1], float(sy)) << int(code);
      }
  }
}

TEST(RotateCw, ThreeByTwoAndFourTurns) {
  // [a b c / d e f] turns into [d a / e b / f c].
  const Rgb32f src{{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6}, 3, 2};
  const Rgb32f turned = rotate_cw(src);
  EXPECT_EQ(turned.width, 2u);
  EXPECT_EQ(turned.height, 3u);
  EXPECT_EQ(turned.data, (std::vector<float>{4, 4, 4, 1, 1, 1, 5, 5, 5, 2, 2, 2, 6, 6, 6, 3, 3, 3}));
  const Rgb32f odd = labelled(5, 2);
  EXPECT_EQ(rotate_cw(rotate_cw(rotate_cw(rotate_cw(odd)))), odd);

  const Plane8 bytes{{0, 255, 7, 128, 1, 254}, 3, 2};
  const Plane8 b = rotate_cw(bytes);
  EXPECT_EQ(b, (Plane8{{128, 0, 1, 255, 254, 7}, 2, 3}));
  EXPECT_EQ(rotate_cw(rotate_cw(rotate_cw(b))), bytes);
  EXPECT_EQ(rotate_cw(Rgb32f{}), Rgb32f{});
}

TEST(SampleBilinear, CentresBetweenEdgesAndNan) {
  // 2 x 2: red channel 0, 1 / 2, 3.
  const Rgb32f img{{0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0}, 2, 2};
  struct Case {
    float x, y, red;
  };
  for (const Case& c : {Case{0.5f, 0.5f, 0.0f}, Case{1.5f, 1.5f, 3.0f}, Case{1.0f, 0.5f, 0.5f},
                        Case{1.0f, 1.0f, 1.5f}, Case{-5.0f, 0.5f, 0.0f}, Case{9.0f, 9.0f, 3.0f},
                        Case{0.0f, 0.0f, 0.0f}, Case{1.25f, 0.5f, 0.75f}}) {
    EXPECT_FLOAT_EQ(img.sample_bilinear(c.x, c.y)[0], c.red) << c.x << "," << c.y;
  }
  EXPECT_TRUE(std::isnan(img.sample_bilinear(std::nanf(""), 0.5f)[0]));
  const Rgb32f one{{0.25f, 0.5f, 0.75f}, 1, 1};
  EXPECT_EQ(one.sample_bilinear(7.0f, -3.0f), (std::array<float, 3>{0.25f, 0.5f, 0.75f}));
}

// A row of samples at one y is each sample on its own, bit for bit: positions inside, on the
// edges and centres, beyond both ends, NaN; runs of positions a whole pixel apart (as a crop at
// the image's own scale samples, which the row blends as one stream) of every length, at pixel
// centres and between them, from beyond the left end and up to and past the right end, and runs
// broken inside; rows
// inside, beyond both ends and NaN; an image holding signed zeros, infinities and NaN.
TEST(SampleBilinear, RowIsEachSampleBitForBit) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  constexpr std::size_t kWidth = 37;
  Rgb32f img{FloatBuffer(3 * kWidth * 5), kWidth, 5};
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<float>(i % 11) * 0.37f - 1.1f;
  for (const std::size_t i : {4, 17, 40, 61, 70, 130, 200, 333}) {
    img.data[i] = i % 4 == 0 ? -0.0f : (i % 4 == 1 ? inf : (i % 4 == 2 ? -inf : nan));
  }
  std::vector<std::vector<float>> rows = {{-3.0f, -1.0f, -0.5f, 0.0f, 0.25f, 0.5f, 1.0f, 2.75f, 3.5f,
                                           6.5f, 6.9f, 7.0f, 7.5f, 8.0f, 1e9f, -inf, inf, nan, 36.5f, 37.0f}};
  for (const float start : {0.5f, 1.5f, 3.75f, -1.0f, 20.5f, 29.25f}) {
    for (std::size_t n = 1; n <= kWidth + 2; n += n < 20 ? 1 : 5) {
      std::vector<float> xs;
      for (std::size_t k = 0; k < n; ++k) xs.push_back(start + static_cast<float>(k));
      rows.push_back(std::move(xs));
    }
  }
  // Runs broken inside by a NaN, a repeat, a step back, a position off by a fraction.
  for (const std::size_t at : {3, 8, 11, 16}) {
    for (const float odd : {nan, 0.0f, -1.0f, 0.25f, 1.25f}) {
      std::vector<float> xs;
      for (std::size_t k = 0; k < 24; ++k) xs.push_back(0.5f + static_cast<float>(k));
      xs[at] = std::isnan(odd) ? odd : xs[at - 1] + odd;
      rows.push_back(std::move(xs));
    }
  }
  for (const std::vector<float>& xs : rows) {
    for (const float y : {-2.0f, 0.0f, 0.5f, 1.3f, 2.5f, 4.75f, 5.0f, 6.5f, inf, nan}) {
      std::vector<float> row(3 * xs.size());
      img.sample_bilinear_row(xs.data(), xs.size(), y, row.data());
      for (std::size_t i = 0; i < xs.size(); ++i) {
        const std::array<float, 3> one = img.sample_bilinear(xs[i], y);
        for (std::size_t c = 0; c < 3; ++c)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(row[3 * i + c]), std::bit_cast<std::uint32_t>(one[c]))
              << xs[i] << " (" << i << " of " << xs.size() << "), " << y << ", channel " << c;
      }
    }
  }
}

}  // namespace
}  // namespace sandrel_raster

namespace sandrel_raster {
namespace {

// Each row's pixels put where turned_row says land where the turn puts them, for every code on
// images wide, tall and of one row or column.
TEST(Orient, TurnedRowsPutEachPixelWhereTheTurnDoes) {
  for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{4, 3}, {3, 5}, {1, 4}, {6, 1}}) {
    const Rgb32f src = labelled(w, h);
    for (std::uint8_t code = 0; code <= 8; ++code) {
      const Rgb32f want = code > 7 ? src : src.orient(code);
      Rgb32f got{FloatBuffer(3 * w * h, -1.0f), want.width, want.height};
      for (std::size_t y = 0; y < h; ++y) {
        const TurnedRow row = turned_row(code, w, h, y);
        for (std::size_t x = 0; x < w; ++x) {
          const auto at = static_cast<std::size_t>(row.first + static_cast<std::int64_t>(x) * row.step);
          ASSERT_LT(at, w * h) << int(code);
          std::copy_n(src.data.data() + 3 * (y * w + x), 3, got.data.data() + 3 * at);
        }
      }
      EXPECT_EQ(got, want) << w << " x " << h << ", code " << int(code);
    }
  }
}

}  // namespace
}  // namespace sandrel_raster
