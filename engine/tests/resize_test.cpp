#include "engine/resize.h"

#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/image.h"

namespace engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Bytes px(static_cast<std::size_t>(w) * h * 4);
  std::mt19937 rng(seed);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng() & 0xFF);
  return px;
}

TEST(Resize, ExportSizeAndSameSize) {
  // The box kernel keeps this full-size case quick; the size rule is the same for all three.
  const Bytes big(6000u * 4000u * 4u, 90);
  const auto out = resize::resize_rgba(big, 6000, 4000, 3500, 2333);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 32'662'000u);
  EXPECT_EQ((*out)[12345], 90);

  // The same size still resamples, and gives the picture back.
  const Bytes px = noise(37, 23, 1);
  EXPECT_EQ(resize::resize_lanczos(px, 37, 23, 37, 23).value(), px);
  EXPECT_EQ(resize::resize_rgba(px, 37, 23, 37, 23).value(), px);
  EXPECT_EQ(resize::resize_export(px, 37, 23, 37, 23).value(), px);
}

TEST(Resize, Refusals) {
  const Bytes px = noise(8, 6, 2);
  const Bytes short_by_one(px.begin(), px.end() - 1);
  const std::string short_text = "Size of buffer is smaller than required";
  EXPECT_EQ(resize::resize_rgba(short_by_one, 8, 6, 4, 3).error(), short_text);
  EXPECT_EQ(resize::resize_lanczos(short_by_one, 8, 6, 4, 3).error(), short_text);
  EXPECT_EQ(resize::resize_export(short_by_one, 8, 6, 4, 3).error(), short_text);
  EXPECT_EQ(resize::resize_rgba(px, 8, 6, 0, 3).error(),
            "Source or destination image is not supported");
  EXPECT_EQ(resize::resize_rgba({}, 0, 0, 4, 3).error(),
            "Source or destination image is not supported");
  // A longer buffer is fine: only the first width x height pixels are read.
  Bytes longer = px;
  longer.resize(px.size() + 9, 1);
  EXPECT_EQ(resize::resize_rgba(longer, 8, 6, 4, 3).value(), resize::resize_rgba(px, 8, 6, 4, 3).value());
}

TEST(Resize, BoxAveragesAndRepeats) {
  // 4 x 1 to 2 x 1 averages pairs; 2 x 1 to 4 x 1 repeats each pixel.
  const Bytes row = {10, 0, 0, 255, 20, 0, 0, 255, 100, 0, 0, 0, 201, 0, 0, 0};
  const auto half = resize::resize_rgba(row, 4, 1, 2, 1).value();
  EXPECT_EQ(half, (Bytes{15, 0, 0, 255, 151, 0, 0, 0}));  // 150.5 rounds up
  const Bytes two = {10, 20, 30, 40, 50, 60, 70, 80};
  EXPECT_EQ(resize::resize_rgba(two, 2, 1, 4, 1).value(),
            (Bytes{10, 20, 30, 40, 10, 20, 30, 40, 50, 60, 70, 80, 50, 60, 70, 80}));
  // 3 to 2: the kernel is 1 on (-0.5, 0.5] of the widened distance, so a source pixel whose
  // centre lies exactly on a window's edge counts for the window before it, never for both.
  const Bytes three = {0, 0, 0, 0, 90, 90, 90, 90, 180, 180, 180, 180};
  const auto two_of_three = resize::resize_rgba(three, 3, 1, 2, 1).value();
  EXPECT_EQ(two_of_three[0], 45);
  EXPECT_EQ(two_of_three[4], 180);
}

TEST(Resize, LanczosEnlargesAndKeepsFlatAreas) {
  // Alpha is resampled as a channel: colour is never weighed by it.
  Bytes flat(5 * 4 * 4);
  for (std::size_t p = 0; p < 20; ++p) {
    flat[p * 4] = 200;
    flat[p * 4 + 1] = 100;
    flat[p * 4 + 2] = 7;
    flat[p * 4 + 3] = p % 2 ? 0 : 255;
  }
  const auto big = resize::resize_lanczos(flat, 5, 4, 13, 11).value();
  ASSERT_EQ(big.size(), 13u * 11 * 4);
  for (std::size_t p = 0; p < 13 * 11; ++p) {
    EXPECT_EQ(big[p * 4], 200);
    EXPECT_EQ(big[p * 4 + 1], 100);
    EXPECT_EQ(big[p * 4 + 2], 7);
  }
  // A sharp edge overshoots and is clamped, never wrapped.
  Bytes edge(8 * 1 * 4, 0);
  for (std::size_t p = 4; p < 8; ++p) edge[p * 4] = 255;
  const auto e = resize::resize_lanczos(edge, 8, 1, 20, 1).value();
  for (std::size_t p = 0; p < 9; ++p) EXPECT_LT(e[p * 4], 60) << p;
  for (std::size_t p = 11; p < 20; ++p) EXPECT_GT(e[p * 4], 200) << p;
}

TEST(Resize, ThreadsShareNothing) {
  const Bytes px = noise(64, 48, 3);
  const auto want = resize::resize_lanczos(px, 64, 48, 29, 17).value();
  const auto want_box = resize::resize_rgba(px, 64, 48, 30, 20).value();
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (std::size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([&, t] {
      bool good = true;
      for (int i = 0; i < 20; ++i) {
        good = good && resize::resize_lanczos(px, 64, 48, 29, 17).value() == want;
        good = good && resize::resize_rgba(px, 64, 48, 30, 20).value() == want_box;
      }
      ok[t] = good;
    });
  }
  for (auto& th : threads) th.join();
  for (const int g : ok) EXPECT_TRUE(g);
  // The pool-driven preview reduction agrees with the per-thread one.
  EXPECT_EQ(resize::resize_cropped(px, 64, 48, 29, 17).value().pixels, want);
}

TEST(Image, RgbaToRgb) {
  EXPECT_EQ(image::rgba_to_rgb({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), (Bytes{1, 2, 3, 5, 6, 7}));
  EXPECT_TRUE(image::rgba_to_rgb({1, 2, 3}).empty());
  EXPECT_TRUE(image::rgba_to_rgb({}).empty());
}

}  // namespace
}  // namespace engine
