/*
 * Feeds small hand-made buffers to the row kernels and compares the results with scalar arithmetic
 * written out in the tests, in many places exactly and once bit by bit. NaN and negative values
 * are among the inputs because the clamps must turn them into defined outputs. wb_gain_rows and
 * eval_component_rows_a overwrite their argument, while the other kernels fill a separate
 * destination that the test has already sized. The last test also repeats one kernel on a single
 * thread.
 */
#include "sandrel/pipeline/row_kernels.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>

namespace sandrel_pipeline {
namespace {

constexpr float kNanR = std::numeric_limits<float>::quiet_NaN();

// The range reaches below zero so that clamping has work to do, and the fixed seed repeats the
// same values on each run.
Rgb32f noisy_rgb_rows(std::size_t w, std::size_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.5f, 2.0f);
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (float& v : img.data) v = d(rng);
  return img;
}

TEST(WbGainRows, MatrixThenGainClampedAtZero) {
  Rgb32f img{{0.5f, 0.25f, 1.0f, -1.0f, kNanR, 2.0f}, 2, 1};
  // The matrix is stored row by row: the first pixel's third output is (0.5 - 0.25) * 0.5 = 0.125.
  // In the second pixel the NaN reaches all three rows, since 0 times NaN is NaN, and each output
  // becomes 0.
  const std::array<float, 9> m{2, 0, 0, 0, 1, 1, 1, -1, 0};
  wb_gain_rows(img, m, 0.5f);
  EXPECT_EQ(img.data[0], 0.5f);
  EXPECT_EQ(img.data[1], (0.25f + 1.0f) * 0.5f);
  EXPECT_EQ(img.data[2], 0.125f);
  EXPECT_EQ(img.data[3], 0.0f);  // negative clamps
  EXPECT_EQ(img.data[4], 0.0f);  // NaN becomes 0
  EXPECT_EQ(img.data[5], 0.0f);
  // Without a matrix only the gain and the clamp act.
  Rgb32f plain{{0.5f, kNanR, -2.0f}, 1, 1};
  wb_gain_rows(plain, std::nullopt, 2.0f);
  EXPECT_EQ(plain.data, (std::vector<float>{1.0f, 0.0f, 0.0f}));
}

// The rows go eight pixels a step and the rest one by one: each value must be the per-pixel
// arithmetic's, for widths with and without a tail, with NaN, infinities, negatives, zeros of
// both signs and subnormals among the values, with and without a matrix.
TEST(WbGainRows, EveryValueIsThePerPixelArithmetics) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> odd{kNanR, inf, -inf, -0.0f, 0.0f, 1e-40f, -1e-40f, 3e38f, -3e38f};
  const std::array<float, 9> m{1.9f, -0.6f, -0.3f, -0.2f, 1.4f, -0.2f, 0.05f, -0.5f, 1.45f};
  // Widths 1 and 7 have no full step of eight, 8 and 16 have no tail, and 9 and 29 have both: 29
  // is three steps and five single pixels.
  for (const std::size_t w : {1u, 7u, 8u, 9u, 16u, 29u}) {
    for (const bool with_matrix : {false, true}) {
      Rgb32f img = noisy_rgb_rows(w, 3, static_cast<std::uint32_t>(w));
      // A step of five over three channels takes the special values through red, blue and green in
      // turn.
      for (std::size_t i = 0; i < img.data.size(); i += 5) img.data[i] = odd[(i / 5) % odd.size()];
      const Rgb32f before = img;
      const float gain = 1.7f;
      wb_gain_rows(img, with_matrix ? std::optional(m) : std::nullopt, gain);
      for (std::size_t p = 0; p < w * 3; ++p) {
        const float* c = before.data.data() + 3 * p;
        for (std::size_t k = 0; k < 3; ++k) {
          const float v =
              with_matrix ? (m[3 * k] * c[0] + m[3 * k + 1] * c[1]) + m[3 * k + 2] * c[2] : c[k];
          // The comparison is false for NaN and for both zeros, so each of them gives +0.
          const float want = v * gain > 0.0f ? v * gain : 0.0f;
          // The bits are compared because == would accept -0 for +0.
          EXPECT_EQ(std::bit_cast<std::uint32_t>(img.data[3 * p + k]),
                    std::bit_cast<std::uint32_t>(want))
              << "width " << w << " matrix " << with_matrix << " pixel " << p << " channel " << k;
        }
      }
    }
  }
}

TEST(ChromaPlaneRows, DividesByLuminanceFloored) {
  // The black pixel stays 0. The last one has a negative luminance, so the floor of 1e-6 becomes
  // the divisor and the channel keeps its sign, at about minus one million.
  const Rgb32f src{{0, 0, 0, 0.5f, 0.5f, 0.5f, -1.0f, 0.0f, 0.0f}, 3, 1};
  Rgb32f dst{sandrel_raster::FloatBuffer(9, 0.0f), 3, 1};
  local::chroma_plane_rows(dst, src);
  EXPECT_EQ(dst.data[0], 0.0f);
  const float y = (0.2627f * 0.5f + 0.678f * 0.5f) + 0.0593f * 0.5f;
  EXPECT_EQ(dst.data[3], 0.5f / y);
  EXPECT_EQ(dst.data[6], -1.0f / 1e-6f);
}

TEST(UprightRows, ClampAndTone) {
  const Rgb32f src{{-1.0f, kNanR, 0.25f}, 1, 1};
  Rgb32f dst{sandrel_raster::FloatBuffer(3, 0.0f), 1, 1};
  upright::clamp_rgb_rows(dst, src);
  EXPECT_EQ(dst.data, (std::vector<float>{0.0f, 0.0f, 0.25f}));

  // With a scale of 2, the 2 becomes 1, the 10 becomes 5 and is capped at 1.5, and the 1 becomes
  // 0.5 before the power; NaN and -3 give 0.
  const Plane32f tones{{0.0f, 2.0f, 10.0f, kNanR, 1.0f, -3.0f}, 3, 2};
  Plane32f out{std::vector<float>(6), 3, 2};
  upright::tone_plane_rows(out, tones, 2.0f);
  const float top = std::pow(1.5f, 1.0f / 2.4f);
  EXPECT_NEAR(top, 1.1841f, 1e-4f);
  EXPECT_EQ(out.data[0], 0.0f);
  EXPECT_EQ(out.data[1], 1.0f);
  EXPECT_EQ(out.data[2], top);
  EXPECT_EQ(out.data[3], 0.0f);
  EXPECT_EQ(out.data[4], std::pow(0.5f, 1.0f / 2.4f));
  EXPECT_EQ(out.data[5], 0.0f);
}

TEST(MaskRows, LogisticUnionAndGuideTerms) {
  // The logistic is exactly 0.5 at 0, and exactly 1 at 100 because exp(-100) is lost beside 1. At
  // -100 only a tiny bound is asked for.
  Plane32f logits{{0.0f, 100.0f, -100.0f, 2.0f}, 4, 1};
  masks::eval_component_rows_a(logits);
  EXPECT_EQ(logits.data[0], 0.5f);
  EXPECT_EQ(logits.data[1], 1.0f);
  EXPECT_LT(logits.data[2], 1e-30f);
  EXPECT_EQ(logits.data[3], 1.0f / (std::exp(-2.0f) + 1.0f));

  // The union is the larger value. A NaN on one side gives way to the other side's number and
  // survives only where both are NaN.
  const Plane32f a{{kNanR, kNanR, 0.2f, 0.9f}, 4, 1};
  const Plane32f b{{0.3f, kNanR, 0.7f, 0.1f}, 4, 1};
  Plane32f u{std::vector<float>(4), 4, 1};
  masks::eval_mask_rows_a(u, a, b);
  EXPECT_EQ(u.data[0], 0.3f);
  EXPECT_TRUE(std::isnan(u.data[1]));
  EXPECT_EQ(u.data[2], 0.7f);
  EXPECT_EQ(u.data[3], 0.9f);

  Plane32f sq{std::vector<float>(4), 4, 1};
  masks::guided_cross_square_rows(sq, b);
  EXPECT_EQ(sq.data[2], 0.7f * 0.7f);
  masks::guided_cross_product_rows(sq, a, b);
  EXPECT_EQ(sq.data[3], 0.9f * 0.1f);
}

TEST(RowKernels, EmptyDestinationAndWorkerCount) {
  Rgb32f empty{{}, 0, 0};
  wb_gain_rows(empty, std::nullopt, 1.0f);
  EXPECT_TRUE(empty.data.empty());

  const Rgb32f src = noisy_rgb_rows(31, 67, 3);
  Rgb32f many{sandrel_raster::FloatBuffer(src.data.size(), 0.0f), 31, 67};
  local::chroma_plane_rows(many, src);
  Rgb32f one = many;
  // An arena of one slot keeps the kernel on a single thread; sharing the rows among workers must
  // not change any value.
  tbb::task_arena arena(1);
  arena.execute([&] { local::chroma_plane_rows(one, src); });
  EXPECT_EQ(one, many);
}

}  // namespace
}  // namespace sandrel_pipeline
