/*
 * Checks the colour matrix, luminance and crop of the raster images, and that parallel row loops
 * give the same floats on one thread as on eight. Small images with hand-worked values pin down
 * the arithmetic and the resulting shapes. The last test instead runs one fixed set of operations
 * on a random image inside two task arenas of different size and compares the outcomes with each
 * other.
 */
#include "sandrel/raster/image.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <random>

namespace sandrel_raster {
namespace {

Rgb32f random_rgb(std::size_t w, std::size_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // The range reaches below 0 and above 1, so an operation that clamped its values would not pass
  // the identity check.
  std::uniform_real_distribution<float> dist(-0.25f, 1.5f);
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (float& v : img.data) v = dist(rng);
  return img;
}

template <class F>
auto in_arena(int threads, F&& f) {
  // Parallel loops started inside execute stay in this arena, so its size limits how many threads
  // share the rows; f's result is handed back to the caller.
  tbb::task_arena arena(threads);
  return arena.execute(f);
}

TEST(Rgb32f, ApplyMatrixIdentityCopiesAndGeneralMatrixMixesRows) {
  const Rgb32f src = random_rgb(7, 5, 1);
  EXPECT_EQ(src.apply_matrix({1, 0, 0, 0, 1, 0, 0, 0, 1}), src);

  const Rgb32f px{{0.5f, 2.0f, -1.0f}, 1, 1};
  // The matrix is row-major and each row yields one output channel: red is 1 * 0.5 + 2 * 2 + 3 *
  // -1 = 1.5, blue is -1 * 0.5 + 0.5 * -1 = -1.
  const Rgb32f out = px.apply_matrix({1, 2, 3, 0, 1, 0, -1, 0, 0.5f});
  EXPECT_EQ(out.data, (std::vector<float>{0.5f + 4.0f - 3.0f, 2.0f, -0.5f - 0.5f}));
}

TEST(Rgb32f, EmptyImagesStayEmpty) {
  const Rgb32f zero_width{{}, 0, 4};
  const Rgb32f m = zero_width.apply_matrix({1, 0, 0, 0, 1, 0, 0, 0, 1});
  EXPECT_EQ(m.width, 0u);
  EXPECT_EQ(m.height, 4u);
  EXPECT_TRUE(m.data.empty());
  const Plane32f l = Rgb32f{{}, 3, 0}.luminance();
  EXPECT_EQ(l.width, 3u);
  EXPECT_EQ(l.height, 0u);
  EXPECT_TRUE(l.data.empty());
}

TEST(Rgb32f, LuminanceUsesRec2020Weights) {
  // White, green, red and blue: each primary isolates one weight, while white adds all three and
  // so is compared with a tolerance.
  const Rgb32f img{{1, 1, 1, 0, 1, 0, 1, 0, 0, 0, 0, 1}, 2, 2};
  const Plane32f l = img.luminance();
  ASSERT_EQ(l.width, 2u);
  ASSERT_EQ(l.height, 2u);
  EXPECT_NEAR(l.data[0], 1.0f, 1e-6f);
  EXPECT_FLOAT_EQ(l.data[1], 0.678f);
  EXPECT_FLOAT_EQ(l.data[2], 0.2627f);
  EXPECT_FLOAT_EQ(l.data[3], 0.0593f);
}

TEST(Rgba8Image, CropClampsTheWindowToTheImage) {
  // Pixel (x, y) of a 10 x 8 image holds bytes (x, y, x + y, 200).
  Rgba8Image src{std::vector<std::uint8_t>(4 * 10 * 8), 10, 8};
  for (std::uint64_t y = 0; y < 8; ++y) {
    for (std::uint64_t x = 0; x < 10; ++x) {
      std::uint8_t* p = src.data.data() + 4 * (y * 10 + x);
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x + y);
      p[3] = 200;
    }
  }
  struct Case {
    std::uint64_t x, y, w, h;
    std::uint64_t want_w, want_h;
  };
  // The start is clamped first, then the size to what is left: from (8, 6), 10 - 8 = 2 columns and
  // 8 - 6 = 2 rows remain. In the last case x + w would wrap to 0, so the limit must come from a
  // subtraction.
  const Case cases[] = {
      {8, 6, 5, 5, 2, 2},    // runs past the corner
      {20, 0, 5, 5, 0, 5},   // starts right of the image
      {0, 9, 3, 3, 3, 0},    // starts below the image
      {0, 0, 10, 8, 10, 8},  // whole image
      {3, 2, 4, 1, 4, 1},    // inside
      {2, 2, 0, 0, 0, 0},    // empty window
      {1, 1, UINT64_MAX, UINT64_MAX, 9, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << "," << c.w << "," << c.h);
    const Rgba8Image out = src.crop(c.x, c.y, c.w, c.h);
    ASSERT_EQ(out.width, c.want_w);
    ASSERT_EQ(out.height, c.want_h);
    ASSERT_EQ(out.data.size(), 4 * c.want_w * c.want_h);
    for (std::uint64_t j = 0; j < out.height; ++j) {
      for (std::uint64_t i = 0; i < out.width; ++i) {
        const std::uint8_t* p = out.data.data() + 4 * (j * out.width + i);
        const std::uint64_t sx = std::min<std::uint64_t>(c.x, 10) + i;
        const std::uint64_t sy = std::min<std::uint64_t>(c.y, 8) + j;
        ASSERT_EQ(p[0], sx);
        ASSERT_EQ(p[1], sy);
        ASSERT_EQ(p[3], 200);
      }
    }
  }
}

// The pool may split rows differently for any worker count; every row has one writer and a fixed
// summation order, so the bits must not change.
TEST(RowLoops, ResultsDoNotDependOnThePoolSize) {
  const Rgb32f src = random_rgb(301, 203, 7);
  const auto run = [&src] {
    struct Out {
      Rgb32f matrix, down, up;
      Plane32f lum, plane;
    };
    // Computed once per run, as a result in its own right and as the source of the plane resize.
    const Plane32f lum = src.luminance();
    return Out{src.apply_matrix({0.6f, 0.3f, 0.1f, 0.2f, 0.7f, 0.1f, 0.05f, 0.15f, 0.8f}),
               src.resize(97, 64, ResampleFilter::Lanczos3),
               src.resize(420, 250, ResampleFilter::Mitchell), lum,
               lum.resize(60, 333, ResampleFilter::Bilinear)};
  };
  const auto one = in_arena(1, run);
  const auto eight = in_arena(8, run);
  EXPECT_EQ(one.matrix, eight.matrix);
  EXPECT_EQ(one.down, eight.down);
  EXPECT_EQ(one.up, eight.up);
  EXPECT_EQ(one.lum, eight.lum);
  EXPECT_EQ(one.plane, eight.plane);
}

}  // namespace
}  // namespace sandrel_raster
