/*
 * Checks the turning, resizing and sampling of raster images, mostly on inputs whose values name
 * their own position, so that a misplaced pixel tells where it came from. A table of maps from
 * output position back to source position settles orient on small RGBA images, and orient then
 * serves as the reference for orient_then on a larger float image. The resize and sampling cases
 * use values that come out exact in float, so they are compared without a tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "rawload/raster.h"

namespace rawload {
namespace {

// A W x H RGBA image whose pixel (x, y) holds bytes (x, y, 7, 9).
Rgba8Image labelled(std::uint32_t w, std::uint32_t h) {
  // Positions are cut to a byte, so labels are unique only for sides up to 256. The tests stay at
  // 4 or below.
  Rgba8Image img{std::vector<std::uint8_t>(4 * w * h), w, h};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = img.pixels.data() + 4 * (y * w + x);
      px[0] = std::uint8_t(x), px[1] = std::uint8_t(y), px[2] = 7, px[3] = 9;
    }
  return img;
}

TEST(RawOrient, EveryCodeTakesTheTabledSourcePixel) {
  struct Map {
    Orientation o;
    // True for the four codes that exchange width and height.
    bool swap;
    // Source (x, y) of output (x', y') for a W x H source.
    std::pair<int, int> (*src)(int x, int y, int w, int h);
  };
  // The maps run backwards, from output to source. For Rotate90 on a 3 x 2 source, output (0, 0)
  // takes source (0, 1): the bottom-left pixel moves to the top left, as in a clockwise turn.
  const Map maps[] = {
      {Orientation::Normal, false, [](int x, int y, int, int) { return std::pair(x, y); }},
      {Orientation::FlipH, false, [](int x, int y, int w, int) { return std::pair(w - 1 - x, y); }},
      {Orientation::Rotate180, false,
       [](int x, int y, int w, int h) { return std::pair(w - 1 - x, h - 1 - y); }},
      {Orientation::FlipV, false, [](int x, int y, int, int h) { return std::pair(x, h - 1 - y); }},
      {Orientation::Transpose, true, [](int x, int y, int, int) { return std::pair(y, x); }},
      {Orientation::Rotate90, true, [](int x, int y, int, int h) { return std::pair(y, h - 1 - x); }},
      {Orientation::Transverse, true,
       [](int x, int y, int w, int h) { return std::pair(w - 1 - y, h - 1 - x); }},
      {Orientation::Rotate270, true, [](int x, int y, int w, int) { return std::pair(w - 1 - y, x); }},
  };
  // An uneven rectangle, a single column, a single row and a single pixel, where a wrong stride or
  // an end off by one would show.
  for (const auto& [w, h] : {std::pair(3, 2), std::pair(1, 3), std::pair(4, 1), std::pair(1, 1)}) {
    const Rgba8Image src = labelled(w, h);
    for (const Map& m : maps) {
      const Rgba8Image out = orient(src, m.o);
      const int ow = m.swap ? h : w, oh = m.swap ? w : h;
      ASSERT_EQ(out.width, std::uint32_t(ow));
      ASSERT_EQ(out.height, std::uint32_t(oh));
      ASSERT_EQ(out.pixels.size(), src.pixels.size());
      for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
          const auto [sx, sy] = m.src(x, y, w, h);
          const std::uint8_t* px = out.pixels.data() + 4 * (y * ow + x);
          EXPECT_EQ(px[0], sx) << int(m.o) << " " << w << "x" << h;
          EXPECT_EQ(px[1], sy) << int(m.o) << " " << w << "x" << h;
          EXPECT_EQ(px[2], 7);
          EXPECT_EQ(px[3], 9);
        }
    }
  }
  const Rgba8Image src = labelled(3, 2);
  // Opposite quarter turns cancel, so both the pixels and the 3 x 2 size must return.
  EXPECT_EQ(orient(orient(src, Orientation::Rotate270), Orientation::Rotate90), src);
}

TEST(RawOrient, QuarterTurnsOfEveryPixelSize) {
  // 3 x 2 source: the first output row is the first column read bottom-up.
  const std::vector<float> rgb{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5};
  EXPECT_EQ(orient_rgb_rows(rgb, 3, 2),
            (std::vector<float>{3, 3, 3, 0, 0, 0, 4, 4, 4, 1, 1, 1, 5, 5, 5, 2, 2, 2}));
  EXPECT_EQ(orient_byte_rows({0, 1, 2, 3, 4, 5}, 3, 2),
            (std::vector<std::uint8_t>{3, 0, 4, 1, 5, 2}));
  std::vector<std::uint8_t> rgba(24);
  // The tens name the pixel and the units the channel, so byte 14 holds 32 for pixel 3, channel 2.
  // Swapped channels are caught as well as misplaced pixels.
  for (std::size_t i = 0; i < 24; ++i) rgba[i] = std::uint8_t(i / 4 * 10 + i % 4);
  const std::vector<std::uint8_t> turned = orient_rgba_rows(rgba, 3, 2);
  const int order[] = {3, 0, 4, 1, 5, 2};
  for (int k = 0; k < 6; ++k)
    for (int b = 0; b < 4; ++b) EXPECT_EQ(turned[4 * k + b], order[k] * 10 + b);
}

// Every code on a source whose turned rows end mid-band and mid-block both ways up: the turned
// image is orient's, and the row function met each output row once, after its pixels were
// written (it sees them turned and its changes stay).
TEST(RawOrient, TurningWithARowFunctionIsTheTurnWithEachRowPassedOnce) {
  Rgb32f img{sandrel_raster::FloatBuffer(3 * 70 * 83, 0.0f), 70, 83};
  // The values run to 17429, and float holds whole numbers exactly up to 2^24, so the equality
  // checks below are fair even after doubling.
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = float(i);
  for (std::uint8_t code = 0; code < 8; ++code) {
    const auto o = static_cast<Orientation>(code);
    Rgb32f want = orient(img, o);
    std::mutex lock;
    std::vector<const float*> rows;
    const Rgb32f got = orient_then(img, o, [&](float* row, std::size_t n) {
      EXPECT_EQ(n, want.width);
      // Done outside the lock, since a call works on its own row and only the list is shared. A
      // row passed twice would end as 4v + 3 instead of 2v + 1 and fail the last comparison.
      for (std::size_t k = 0; k < 3 * n; ++k) row[k] = 2.0f * row[k] + 1.0f;
      const std::lock_guard hold(lock);
      rows.push_back(row);
    });
    ASSERT_EQ(got.width, want.width) << int(code);
    ASSERT_EQ(got.height, want.height) << int(code);
    std::vector<int> seen(got.height, 0);
    for (const float* row : rows) {
      // The pointers noted during the turn are measured against the returned image, so the
      // function must have worked in the final buffer and not in a scratch copy.
      const std::ptrdiff_t at = row - got.data.data();
      // The sign is tested before the casts below, where a negative offset would wrap to a huge
      // index.
      ASSERT_TRUE(at >= 0 && at % std::ptrdiff_t(3 * got.width) == 0) << int(code);
      ASSERT_LT(std::size_t(at) / (3 * got.width), got.height) << int(code);
      ++seen[std::size_t(at) / (3 * got.width)];
    }
    EXPECT_EQ(seen, std::vector<int>(got.height, 1)) << int(code);
    for (float& v : want.data) v = 2.0f * v + 1.0f;
    EXPECT_EQ(got.data, want.data) << int(code);
  }
}

TEST(RawOrient, FloatImagesAndExifCodes) {
  Rgb32f img{sandrel_raster::FloatBuffer(3 * 6, 0.0f), 3, 2};
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = float(i);
  const float* before = img.data.data();
  const Rgb32f same = orient(std::move(img), Orientation::Normal);
  EXPECT_EQ(same.data.data(), before);  // moved, not copied
  const Rgb32f t = orient(same, Orientation::Transpose);
  ASSERT_EQ(t.width, 2u);
  // Source pixel (2, 1) lands at (1, 2).
  EXPECT_EQ(t.data[3 * (2 * 2 + 1)], same.data[3 * (1 * 3 + 2)]);

  struct Exif {
    std::uint32_t value;
    Orientation o;
  };
  // 0 and 9 lie outside the EXIF range of 1 to 8 and fall back to Normal.
  for (const Exif e : {Exif{0, Orientation::Normal}, Exif{1, Orientation::Normal},
                       Exif{2, Orientation::FlipH}, Exif{6, Orientation::Rotate90},
                       Exif{8, Orientation::Rotate270}, Exif{9, Orientation::Normal}})
    EXPECT_EQ(orientation_from_exif(e.value), e.o) << e.value;
}

TEST(RawResize, BoxFilterCases) {
  using sandrel_raster::ResampleFilter;
  auto row = [](std::vector<float> v) {
    Rgb32f img{sandrel_raster::FloatBuffer(), v.size(), 1};
    for (float x : v) img.data.insert(img.data.end(), {x, x, x});
    return img;
  };
  auto reds = [](const Rgb32f& img) {
    std::vector<float> out;
    for (std::size_t i = 0; i < img.data.size(); i += 3) out.push_back(img.data[i]);
    return out;
  };
  struct Case {
    std::vector<float> src;
    std::size_t w;
    std::vector<float> want;
  };
  // Box counts whole pixels, not covered area. From 3 to 2 pixels, output 0 spans source 0 to 1.5
  // and averages pixels 0 and 1 in full, (1 + 2) / 2 = 1.5, where area weights would give 1.33.
  // The middle pixel counts in both outputs.
  const Case cases[] = {
      {{1.0f, 2.0f, 4.0f}, 2, {1.5f, 3.0f}},
      {{1.0f, 3.0f, 5.0f, 9.0f}, 2, {2.0f, 7.0f}},
      {{1.0f, 3.0f}, 4, {1.0f, 1.0f, 3.0f, 3.0f}},
  };
  for (const Case& c : cases) {
    const Rgb32f out = row(c.src).resize(c.w, 1, ResampleFilter::Box);
    EXPECT_EQ(out.height, 1u);
    EXPECT_EQ(reds(out), c.want);
  }
  const Rgb32f one{{0.25f, -3.0f, NAN}, 1, 1};
  // A requested size of 0 x 0 comes back as 1 x 1, with the negative value and the NaN intact.
  const Rgb32f copy = one.resize(0, 0, ResampleFilter::Box);
  ASSERT_EQ(copy.width, 1u);
  EXPECT_EQ(copy.data[1], -3.0f);
  EXPECT_TRUE(std::isnan(copy.data[2]));

  Rgb32f grid{sandrel_raster::FloatBuffer(3 * 4, 0.0f), 2, 2};
  for (std::size_t i = 0; i < 4; ++i) grid.data[3 * i] = float(i + 1);
  // Pixel centres lie at half positions, so (0.5, 0.5) is the first pixel itself and (1, 1) is the
  // mean of all four, 10 / 4 = 2.5. Positions beyond the outer centres take the edge value.
  EXPECT_EQ(grid.sample_bilinear(0.5f, 0.5f)[0], 1.0f);
  EXPECT_EQ(grid.sample_bilinear(-5.0f, -5.0f)[0], 1.0f);
  EXPECT_EQ(grid.sample_bilinear(2.0f, 0.5f)[0], 2.0f);
  EXPECT_EQ(grid.sample_bilinear(1.0f, 1.0f)[0], 2.5f);
}

}  // namespace
}  // namespace rawload
