#include "sandrel/raster/blur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include <tbb/task_arena.h>

namespace sandrel_raster::blur {
namespace {

Plane32f noise_plane(std::size_t w, std::size_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 2.0f);
  Plane32f p{std::vector<float>(w * h), w, h};
  for (float& v : p.data) v = dist(rng);
  return p;
}

// A plain reading of the three-box blur: clamped running sums per row, then per column in
// bands of 32 rows primed afresh; each pass stores -0 as +0 when `zero` asks for it.
Plane32f reference(const Plane32f& p, float sigma, SignedZero zero = SignedZero::Keep) {
  const auto kept = [zero](float v) { return zero == SignedZero::Positive && v == 0.0f ? 0.0f : v; };
  const auto radii = box_radii(sigma, p.width, p.height);
  Plane32f a = p;
  const std::size_t w = p.width, h = p.height;
  auto at = [](std::ptrdiff_t i, std::size_t n) {
    return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(i, 0, std::ptrdiff_t(n) - 1));
  };
  for (std::size_t y = 0; y < h; ++y) {
    for (const std::size_t r : radii) {
      if (r == 0) continue;
      const std::vector<float> row(a.data.begin() + y * w, a.data.begin() + (y + 1) * w);
      float sum = float(r) * row[0];
      for (std::size_t k = 0; k <= std::min(r, w - 1); ++k) sum += row[k];
      if (r > w - 1) sum += float(r - (w - 1)) * row[w - 1];
      for (std::size_t x = 0; x < w; ++x) {
        a.data[y * w + x] = kept(sum * (1.0f / float(2 * r + 1)));
        sum = sum + row[at(std::ptrdiff_t(x + r + 1), w)] - row[at(std::ptrdiff_t(x) - std::ptrdiff_t(r), w)];
      }
    }
  }
  for (const std::size_t r : radii) {
    if (r == 0) continue;
    Plane32f b = a;
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t y0 = 0; y0 < h; y0 += 32) {
        float sum = 0.0f;
        for (std::ptrdiff_t k = -std::ptrdiff_t(r); k <= std::ptrdiff_t(r); ++k) {
          sum += a.data[at(std::ptrdiff_t(y0) + k, h) * w + x];
        }
        for (std::size_t y = y0; y < std::min(y0 + 32, h); ++y) {
          b.data[y * w + x] = kept(sum * (1.0f / float(2 * r + 1)));
          sum = sum + a.data[at(std::ptrdiff_t(y + r + 1), h) * w + x] -
                a.data[at(std::ptrdiff_t(y) - std::ptrdiff_t(r), h) * w + x];
        }
      }
    }
    a = b;
  }
  return a;
}

TEST(BoxBlur, RadiiForSigma) {
  using R = std::array<std::size_t, 3>;
  EXPECT_EQ(box_radii(0.8f, 100, 100), (R{0, 0, 1}));
  EXPECT_EQ(box_radii(1.0f, 100, 100), (R{0, 0, 1}));
  EXPECT_EQ(box_radii(1.2f, 100, 100), (R{0, 1, 1}));
  EXPECT_EQ(box_radii(2.0f, 100, 100), (R{1, 1, 2}));
  EXPECT_EQ(box_radii(6.75f, 100, 100), (R{6, 6, 7}));
  EXPECT_EQ(box_radii(10.0f, 100, 100), (R{9, 9, 10}));
  // A huge sigma on a small image is capped at twice the longer side.
  EXPECT_EQ(box_radii(1e30f, 5, 3), box_radii(10.0f, 5, 3));
  EXPECT_EQ(box_radii(1e30f, 1u << 20, 1), box_radii(65536.0f, 1u << 20, 1));
  // Up to sigma 0.577 all three boxes have one tap: the blur runs and changes nothing.
  EXPECT_EQ(box_radii(0.31f, 100, 100), (R{0, 0, 0}));
}

TEST(BoxBlur, MatchesPlainRunningSumsBitForBit) {
  // The larger plane has bands enough for several groups primed together, the last one short,
  // and rows wider than one task's range of columns, the last range short. The two flat ones
  // have windows reaching past both image edges, and a last band of one row. Sigma 5 has the
  // widest first box that runs with the horizontal passes, 6.75 the narrowest that does not.
  for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{37, 77}, {2100, 300}, {5, 2}, {64, 33}}) {
    const Plane32f p = noise_plane(w, h, 5);
    for (const float sigma : {0.31f, 0.8f, 1.2f, 2.0f, 5.0f, 6.75f, 30.0f}) {
      EXPECT_EQ(box_gaussian(p, sigma, SignedZero::Keep), reference(p, sigma))
          << w << " x " << h << ", sigma " << sigma;
    }
  }
}

// Both ways of storing -0, bit for bit, on one channel and on three: NaNs of either sign and
// their payloads, infinities, zeros of both signs and the smallest subnormals among the values.
TEST(BoxBlur, BothSignedZerosMatchPlainSumsBitForBit) {
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -std::nanf("7"),
                            std::numeric_limits<float>::infinity(), -0.0f, 0.0f,
                            -std::numeric_limits<float>::denorm_min()};
  const auto bits = [](const Plane32f& q) {
    std::vector<std::uint32_t> b(q.data.size());
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::bit_cast<std::uint32_t>(q.data[i]);
    return b;
  };
  for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{37, 77}, {5, 2}, {64, 33}}) {
    Plane32f p = noise_plane(3 * w, h, 21);
    // Mostly tiny values, whose means underflow to zeros of either sign, and a few specials.
    for (std::size_t i = 0; i < p.data.size(); ++i) {
      p.data[i] = i % 13 == 0 ? specials[i / 13 % 6]
                              : p.data[i] * 4.0f * std::numeric_limits<float>::denorm_min();
    }
    const Rgb32f rgb{FloatBuffer(p.data.begin(), p.data.end()), w, h};
    for (const float sigma : {0.8f, 1.2f, 2.0f, 5.0f, 6.75f}) {
      for (const SignedZero zero : {SignedZero::Keep, SignedZero::Positive}) {
        SCOPED_TRACE(testing::Message() << w << " x " << h << ", sigma " << sigma << ", zero "
                                        << static_cast<int>(zero));
        EXPECT_EQ(bits(box_gaussian(p, sigma, zero)), bits(reference(p, sigma, zero)));
        const Rgb32f out = box_gaussian(rgb, sigma, zero);
        for (std::size_t c = 0; c < 3; ++c) {
          Plane32f ch{std::vector<float>(w * h), w, h}, got{std::vector<float>(w * h), w, h};
          for (std::size_t i = 0; i < w * h; ++i) {
            ch.data[i] = rgb.data[3 * i + c];
            got.data[i] = out.data[3 * i + c];
          }
          EXPECT_EQ(bits(got), bits(reference(ch, sigma, zero))) << "channel " << c;
        }
      }
    }
  }
}

TEST(BoxBlur, ThreeChannelsEachAsAPlane) {
  const Plane32f p = noise_plane(3 * 20, 40, 9);
  const Rgb32f rgb{FloatBuffer(p.data.begin(), p.data.end()), 20, 40};
  const Rgb32f out = box_gaussian(rgb, 3.0f, SignedZero::Keep);
  for (std::size_t c = 0; c < 3; ++c) {
    Plane32f ch{std::vector<float>(800), 20, 40};
    for (std::size_t i = 0; i < 800; ++i) ch.data[i] = rgb.data[3 * i + c];
    const Plane32f b = box_gaussian(ch, 3.0f, SignedZero::Keep);
    for (std::size_t i = 0; i < 800; ++i) ASSERT_EQ(out.data[3 * i + c], b.data[i]);
  }
}

TEST(BoxBlur, CopiesAtSmallSigmaNanOrEmpty) {
  const Plane32f p = noise_plane(9, 7, 1);
  EXPECT_EQ(box_gaussian(p, 0.3f, SignedZero::Positive), p);
  EXPECT_EQ(box_gaussian(p, std::nanf(""), SignedZero::Positive), p);
  EXPECT_EQ(box_gaussian(p, 0.31f, SignedZero::Positive), p);
  EXPECT_NE(box_gaussian(p, 0.6f, SignedZero::Positive), p);
  const Plane32f empty{{}, 0, 4};
  EXPECT_EQ(box_gaussian(empty, 5.0f, SignedZero::Positive), empty);
}

TEST(BoxBlur, ConstantAndThinImagesKeepTheirValues) {
  Plane32f flat{std::vector<float>(40 * 50, 0.7f), 40, 50};
  for (const float v : box_gaussian(flat, 12.0f, SignedZero::Keep).data) ASSERT_NEAR(v, 0.7f, 1e-5f);
  // Width 1: every horizontal window clamps to the one pixel; the column blur still runs.
  const Plane32f column = noise_plane(1, 64, 3);
  const Plane32f blurred = box_gaussian(column, 2.0f, SignedZero::Keep);
  const Plane32f transposed_row = box_gaussian(Plane32f{column.data, 64, 1}, 2.0f, SignedZero::Keep);
  EXPECT_NE(blurred, column);
  // The same samples as one row: blurred along x only, the same sums up to band re-priming.
  for (std::size_t i = 0; i < 64; ++i) EXPECT_NEAR(blurred.data[i], transposed_row.data[i], 1e-5f);
}

TEST(BoxBlur, NegativeZeroStoredAsPositiveOnlyWhenAsked) {
  // A tiny negative value whose box means underflow to -0 around it.
  Plane32f p{std::vector<float>(8 * 8, 0.0f), 8, 8};
  p.data[3 * 8 + 3] = -3.0f * std::numeric_limits<float>::denorm_min();
  auto negative_zeros = [](const Plane32f& q) {
    return std::count_if(q.data.begin(), q.data.end(),
                         [](float v) { return v == 0.0f && std::signbit(v); });
  };
  EXPECT_GT(negative_zeros(box_gaussian(p, 1.0f, SignedZero::Keep)), 0);
  EXPECT_EQ(negative_zeros(box_gaussian(p, 1.0f, SignedZero::Positive)), 0);
}

// The rows handed over one at a time are the blurred image's, bit for bit (NaNs, infinities and
// zeros' signs among the values, both ways of storing -0), from the interleaved image and from
// its planes, each band's in order on one thread with
// `first` at its first row and every row once; blurs of more passes than one, and the cases that
// copy, hand over nothing.
TEST(BoxBlur, RowsHandedOverAreTheImagesRows) {
  for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{1, 1}, {2, 1}, {1, 70}, {37, 33},
                             {130, 97}}) {
    const Plane32f p = noise_plane(3 * w, h, 13);
    Rgb32f img{FloatBuffer(p.data.begin(), p.data.end()), w, h};
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -std::nanf("7"),
                              std::numeric_limits<float>::infinity(), -0.0f,
                              -std::numeric_limits<float>::denorm_min()};
    for (std::size_t i = 0; i < img.data.size(); i += 7) img.data[i] = specials[i % 5];
    for (const float sigma : {0.8f, 1.0f}) {
      for (const SignedZero zero : {SignedZero::Keep, SignedZero::Positive}) {
        SCOPED_TRACE(testing::Message() << w << " x " << h << ", sigma " << sigma);
        const Rgb32f whole = box_gaussian(img, sigma, zero);
        std::vector<std::uint32_t> got(whole.data.size());
        std::vector<int> seen(h, 0);
        std::vector<std::size_t> next(h, 0);
        std::atomic<std::size_t> order_faults{0};
        const bool made = box_gaussian_rows(
            img.data.data(), w, h, 3, sigma, zero, [&](std::size_t y, const float* v, bool first) {
              thread_local std::size_t expected = 0;
              if (first != (y % kBoxBandRows == 0) || (!first && y != expected)) ++order_faults;
              expected = y + 1;
              ++seen[y];
              for (std::size_t i = 0; i < 3 * w; ++i) {
                got[3 * w * y + i] = std::bit_cast<std::uint32_t>(v[i]);
              }
            });
        ASSERT_TRUE(made);
        EXPECT_EQ(order_faults.load(), 0u);
        for (std::size_t y = 0; y < h; ++y) ASSERT_EQ(seen[y], 1) << "row " << y;
        for (std::size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(got[i], std::bit_cast<std::uint32_t>(whole.data[i])) << "value " << i;
        }
        // The same image as three planes: each row's channels one after another.
        std::vector<float> planes(3 * w * h);
        for (std::size_t i = 0; i < w * h; ++i) {
          for (std::size_t c = 0; c < 3; ++c) planes[c * w * h + i] = img.data[3 * i + c];
        }
        std::fill(got.begin(), got.end(), 0u);
        std::fill(seen.begin(), seen.end(), 0);
        const bool planar = box_gaussian_plane_rows(
            planes.data(), w, h, 3, sigma, zero, [&](std::size_t y, const float* v, bool first) {
              thread_local std::size_t expected = 0;
              if (first != (y % kBoxBandRows == 0) || (!first && y != expected)) ++order_faults;
              expected = y + 1;
              ++seen[y];
              for (std::size_t c = 0; c < 3; ++c) {
                for (std::size_t x = 0; x < w; ++x) {
                  got[3 * (w * y + x) + c] = std::bit_cast<std::uint32_t>(v[c * w + x]);
                }
              }
            });
        ASSERT_TRUE(planar);
        EXPECT_EQ(order_faults.load(), 0u);
        for (std::size_t y = 0; y < h; ++y) ASSERT_EQ(seen[y], 1) << "planar row " << y;
        for (std::size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(got[i], std::bit_cast<std::uint32_t>(whole.data[i])) << "planar value " << i;
        }
      }
    }
    std::size_t calls = 0;
    const auto counted = [&](std::size_t, const float*, bool) { ++calls; };
    const RowSink count = counted;
    for (const float sigma : {0.3f, 1.5f, 5.0f, std::nanf("")}) {
      EXPECT_FALSE(box_gaussian_rows(img.data.data(), w, h, 3, sigma, SignedZero::Positive, count));
      EXPECT_FALSE(
          box_gaussian_plane_rows(img.data.data(), w, h, 3, sigma, SignedZero::Positive, count));
    }
    EXPECT_FALSE(box_gaussian_rows(img.data.data(), w, 0, 3, 0.8f, SignedZero::Positive, count));
    EXPECT_EQ(calls, 0u);
  }
}

}  // namespace
}  // namespace sandrel_raster::blur

namespace sandrel_raster::blur {
namespace {

TEST(PipelineBlur, RadiiOfTheWorkedSigmas) {
  using R = std::array<std::size_t, 3>;
  EXPECT_EQ(box_radii(1.5f, 100, 100), (R{1, 1, 1}));
  EXPECT_EQ(box_radii(3.0f, 100, 100), (R{2, 2, 3}));
  EXPECT_EQ(box_radii(65536.0f, 100, 80), (R{199, 199, 200}));
  const Plane32f p = noise_plane(100, 80, 4);
  EXPECT_EQ(gaussian(p, 1e9f), gaussian(p, 200.0f));
}

TEST(PipelineBlur, CopyCasesAndTheSmallestBlur) {
  const Plane32f p = noise_plane(6, 5, 2);
  for (const float sigma : {std::nanf(""), 0.3f, -1.0f, 0.5f}) EXPECT_EQ(gaussian(p, sigma), p) << sigma;
  for (const Plane32f& empty : {Plane32f{}, Plane32f{{}, 0, 3}, Plane32f{{}, 3, 0}}) {
    EXPECT_EQ(gaussian(empty, 4.0f), empty);
    EXPECT_EQ(gaussian_taps(empty, taps(2.0f)), empty);
  }
  // Sigma 0.6: one box of radius 1 along each axis.
  const Plane32f one = gaussian(p, 0.6f);
  const auto at = [&](std::ptrdiff_t x, std::ptrdiff_t y) {
    x = std::clamp<std::ptrdiff_t>(x, 0, 5);
    y = std::clamp<std::ptrdiff_t>(y, 0, 4);
    return p.data[std::size_t(y) * 6 + std::size_t(x)];
  };
  for (std::ptrdiff_t y = 0; y < 5; ++y) {
    for (std::ptrdiff_t x = 0; x < 6; ++x) {
      float want = 0.0f;
      for (int dy = -1; dy <= 1; ++dy) {
        float row = 0.0f;
        for (int dx = -1; dx <= 1; ++dx) row += at(x + dx, y + dy);
        want += row / 3.0f;
      }
      EXPECT_NEAR(one.data[std::size_t(y) * 6 + std::size_t(x)], want / 3.0f, 1e-5f);
    }
  }
  const Plane32f single{{0.25f}, 1, 1};
  EXPECT_NEAR(gaussian(single, 5.0f).data[0], 0.25f, 1e-6f);
}

TEST(PipelineBlur, KeepsNegativeZero) {
  Plane32f p{std::vector<float>(8 * 8, -0.0f), 8, 8};
  for (const float v : gaussian(p, 2.0f).data) ASSERT_TRUE(v == 0.0f);
  Rgb32f rgb{sandrel_raster::FloatBuffer(3 * 4 * 4, 0.5f), 4, 4};
  for (const float v : gaussian_rgb(rgb, 3.0f).data) ASSERT_NEAR(v, 0.5f, 1e-6f);
}

TEST(PipelineBlur, TapsSumInOrderFromZero) {
  EXPECT_EQ(gaussian_taps(noise_plane(4, 3, 1), {0.5f, 0.5f}), noise_plane(4, 3, 1));
  EXPECT_EQ(gaussian_taps(noise_plane(4, 3, 1), {1.0f}), noise_plane(4, 3, 1));
  const float a = 0.2f, b = 0.5f, c = 0.3f, p = 0.7f, q = -1.3f;
  const Plane32f out = gaussian_taps(Plane32f{{p, q}, 2, 1}, {a, b, c});
  const float h0 = ((0.0f + a * p) + b * p) + c * q;
  const float h1 = ((0.0f + a * p) + b * q) + c * q;
  for (const auto& [got, v] : {std::pair{out.data[0], h0}, std::pair{out.data[1], h1}}) {
    EXPECT_EQ(got, ((0.0f + v * a) + v * b) + v * c);
  }
  // The exact Gaussian of a constant stays constant; its centre tap dominates an impulse.
  Plane32f flat{std::vector<float>(30 * 20, 2.0f), 30, 20};
  for (const float v : gaussian_taps(flat, taps(3.0f)).data) ASSERT_NEAR(v, 2.0f, 1e-5f);
}

// The exact Gaussian is, value by value, the plain clamped sum of its taps from offset -r in
// order from 0, across and then down, bit for bit: on planes narrower and shorter than the taps'
// reach, as wide as it and wider (beyond two blocks of the positions summed at once, and a tail),
// for odd and even tap counts.
TEST(PipelineBlur, TapsAreThePlainClampedSumsBitForBit) {
  const auto plain = [](const Plane32f& p, const std::vector<float>& t) {
    const std::size_t w = p.width, h = p.height, n = t.size();
    const auto r = static_cast<std::ptrdiff_t>(n / 2);
    const auto at = [](std::ptrdiff_t i, std::size_t len) {
      return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(i, 0, std::ptrdiff_t(len) - 1));
    };
    Plane32f across = p, down = p;
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < n; ++k)
          sum = sum + p.data[y * w + at(std::ptrdiff_t(x + k) - r, w)] * t[k];
        across.data[y * w + x] = sum;
      }
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < n; ++k)
          sum = sum + across.data[at(std::ptrdiff_t(y + k) - r, h) * w + x] * t[k];
        down.data[y * w + x] = sum;
      }
    return down;
  };
  const std::vector<float> four{0.1f, 0.4f, 0.3f, 0.2f};
  for (const auto& [w, h] :
       {std::pair<std::size_t, std::size_t>{1, 1}, {3, 2}, {7, 7}, {8, 5}, {45, 13}, {100, 9},
        {23, 130}, {5, 200}, {157, 70}}) {
    const Plane32f p = noise_plane(w, h, static_cast<std::uint32_t>(w * 31 + h));
    // Up to 17 taps the passes run in bands of 64 rows (the three taller planes span several),
    // beyond it one after the other.
    for (const std::vector<float>& t : {taps(0.8f), taps(1.7f), four, taps(3.5f)}) {
      EXPECT_EQ(gaussian_taps(p, t), plain(p, t)) << w << " x " << h << ", " << t.size() << " taps";
    }
  }
}

TEST(PipelineBlur, SameResultOnOneWorkerAndMany) {
  const Plane32f p = noise_plane(70, 90, 8);
  const Plane32f q = noise_plane(3 * 33, 41, 3);
  Rgb32f rgb{FloatBuffer(q.data.begin(), q.data.end()), 33, 41};
  tbb::task_arena one(1);
  Plane32f g1, t1;
  Rgb32f r1;
  one.execute([&] {
    g1 = gaussian(p, 7.0f);
    t1 = gaussian_taps(p, taps(4.0f));
    r1 = gaussian_rgb(rgb, 5.0f);
  });
  EXPECT_EQ(g1, gaussian(p, 7.0f));
  EXPECT_EQ(t1, gaussian_taps(p, taps(4.0f)));
  EXPECT_EQ(r1, gaussian_rgb(rgb, 5.0f));
}

}  // namespace
}  // namespace sandrel_raster::blur
