#include "engine/resize.h"

#include <algorithm>
#include <cmath>
#include <numbers>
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

// The resizer's arithmetic written out plainly, one output sample and one channel at a time: the
// kernel stretched when reducing, the taps trimmed of zero weights at either end and normalised in
// double precision, the horizontal pass first, every sum taken in tap order with each product
// rounded to float before it is added, and the result rounded to a byte.
struct PlainTaps {
  std::vector<std::size_t> first, count;
  std::vector<std::vector<float>> weights;
};

PlainTaps plain_taps(std::size_t n, std::size_t m, bool lanczos) {
  const auto sinc = [](double x) {
    return x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
  };
  const auto weight = [&](double x) {
    if (!lanczos) return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0;
    return (x >= -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0;
  };
  PlainTaps t;
  const double scale = static_cast<double>(n) / static_cast<double>(m);
  const double stretch = std::max(scale, 1.0);
  const double radius = (lanczos ? 3.0 : 0.5) * stretch;
  for (std::size_t j = 0; j < m; ++j) {
    const double centre = (static_cast<double>(j) + 0.5) * scale;
    const auto lo = static_cast<std::size_t>(std::max(std::floor(centre - radius), 0.0));
    const auto hi =
        static_cast<std::size_t>(std::min(std::ceil(centre + radius), static_cast<double>(n)));
    std::vector<double> raw;
    double sum = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      raw.push_back(weight((static_cast<double>(i) + 0.5 - centre) / stretch));
      sum += raw.back();
    }
    std::size_t a = 0, b = raw.size();
    while (a < b && raw[a] == 0.0) ++a;
    while (b > a && raw[b - 1] == 0.0) --b;
    std::vector<float> w;
    if (a < b && sum != 0.0) {
      for (std::size_t i = a; i < b; ++i) w.push_back(static_cast<float>(raw[i] / sum));
    }
    t.first.push_back(w.empty() ? 0 : lo + a);
    t.count.push_back(w.size());
    t.weights.push_back(std::move(w));
  }
  return t;
}

Bytes plain_resize(const Bytes& px, std::size_t w, std::size_t h, std::size_t nw, std::size_t nh,
                   bool lanczos) {
  const PlainTaps tx = plain_taps(w, nw, lanczos);
  const PlainTaps ty = plain_taps(h, nh, lanczos);
  std::vector<float> mid(h * nw * 4);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t j = 0; j < nw; ++j) {
      for (std::size_t c = 0; c < 4; ++c) {
        float acc = 0;
        for (std::size_t k = 0; k < tx.count[j]; ++k) {
          const float product =
              tx.weights[j][k] * static_cast<float>(px[(y * w + tx.first[j] + k) * 4 + c]);
          acc += product;
        }
        mid[(y * nw + j) * 4 + c] = acc;
      }
    }
  }
  Bytes out(nw * nh * 4);
  for (std::size_t y = 0; y < nh; ++y) {
    for (std::size_t i = 0; i < nw * 4; ++i) {
      float acc = 0;
      for (std::size_t k = 0; k < ty.count[y]; ++k) {
        const float product = ty.weights[y][k] * mid[(ty.first[y] + k) * nw * 4 + i];
        acc += product;
      }
      out[y * nw * 4 + i] = static_cast<std::uint8_t>(std::clamp(acc, 0.0f, 255.0f) + 0.5f);
    }
  }
  return out;
}

// Every entry (the batch's, the borrowed, the box and the pool-driven one) gives exactly the plain
// arithmetic's bytes, on the 512-bit and 256-bit passes (where the processor has them) and on the
// baseline ones: reductions by whole and odd factors, enlargements, one-pixel sides, widths that leave one
// to three output samples over after groups of four and heights that leave source rows over after
// groups of four.
TEST(Resize, AgreesWithThePlainArithmetic) {
  struct Case {
    std::uint32_t w, h, nw, nh;
  };
  const Case cases[] = {{377, 251, 100, 67}, {640, 480, 161, 121}, {97, 61, 101, 87},
                        {33, 29, 7, 5},      {1, 40, 3, 13},       {50, 1, 17, 1},
                        {200, 120, 199, 119}, {64, 48, 64, 48},    {9, 9, 2, 2},
                        {150, 94, 41, 37}};
  std::uint32_t seed = 11;
  for (const Case& c : cases) {
    const Bytes px = noise(c.w, c.h, seed++);
    const Bytes lanczos = plain_resize(px, c.w, c.h, c.nw, c.nh, true);
    const Bytes box = plain_resize(px, c.w, c.h, c.nw, c.nh, false);
    const std::string where = std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " +
                              std::to_string(c.nw) + "x" + std::to_string(c.nh);
    for (const unsigned bits : {512u, 256u, 128u}) {
      const unsigned before = resize::limit_lanes(bits);
      SCOPED_TRACE("lanes of at most " + std::to_string(bits) + " bits");
      EXPECT_EQ(resize::resize_lanczos(px, c.w, c.h, c.nw, c.nh).value(), lanczos) << where;
      EXPECT_EQ(resize::resize_export(px, c.w, c.h, c.nw, c.nh).value(), lanczos) << where;
      EXPECT_EQ(resize::resize_cropped(px, c.w, c.h, c.nw, c.nh).value().pixels, lanczos) << where;
      EXPECT_EQ(resize::resize_rgba(px, c.w, c.h, c.nw, c.nh).value(), box) << where;
      resize::limit_lanes(before);
    }
  }
}

// A box reduction and the batch's export resize of a megapixel source run in bands on the pool on
// the grouped passes (and on one thread on the baseline ones): the same bytes as the plain
// arithmetic either way, bands of output rows whose runs of source rows overlap included.
TEST(Resize, PhotoSizedReductionAgreesWithThePlainArithmetic) {
  const Bytes px = noise(1024, 1031, 29);
  for (const auto& [nw, nh] :
       {std::pair<std::uint32_t, std::uint32_t>{128, 128}, {257, 171}, {1023, 1030}}) {
    const Bytes box = plain_resize(px, 1024, 1031, nw, nh, false);
    const Bytes lanczos = plain_resize(px, 1024, 1031, nw, nh, true);
    for (const unsigned bits : {512u, 256u, 128u}) {
      const unsigned before = resize::limit_lanes(bits);
      EXPECT_EQ(resize::resize_rgba(px, 1024, 1031, nw, nh).value(), box)
          << nw << "x" << nh << ", lanes of at most " << bits << " bits";
      EXPECT_EQ(resize::resize_export(px, 1024, 1031, nw, nh).value(), lanczos)
          << nw << "x" << nh << ", lanes of at most " << bits << " bits";
      resize::limit_lanes(before);
    }
  }
}

TEST(Image, RgbaToRgb) {
  EXPECT_EQ(image::rgba_to_rgb({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), (Bytes{1, 2, 3, 5, 6, 7}));
  EXPECT_TRUE(image::rgba_to_rgb({1, 2, 3}).empty());
  EXPECT_TRUE(image::rgba_to_rgb({}).empty());
}

}  // namespace
}  // namespace engine
