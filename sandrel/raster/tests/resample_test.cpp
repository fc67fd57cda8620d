/*
 * Checks resampling from the bottom up: kernel values, the weight tables built from them, the
 * single-axis passes that apply the tables, and resize, which picks the order of the two passes.
 * Gaussian blur taps are checked here too. Exact comparisons are used where the order of float
 * operations is part of the contract, tolerances where only the value matters. Edge cases sit in a
 * table of named functions that one parameterised test runs, while broader sweeps are tests of
 * their own.
 */
#include "sandrel/raster/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>

#include "sandrel/raster/blur.h"
#include "sandrel/raster/image.h"

namespace sandrel_raster {
namespace {

constexpr ResampleFilter kFilters[] = {ResampleFilter::Box, ResampleFilter::Bilinear,
                                       ResampleFilter::Mitchell, ResampleFilter::Lanczos3};

Plane32f random_plane(std::size_t w, std::size_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // Signed values above and below the 0 to 1 range would expose any clamping inside a pass.
  std::uniform_real_distribution<float> dist(-1.0f, 2.0f);
  Plane32f p{std::vector<float>(w * h), w, h};
  for (float& v : p.data) v = dist(rng);
  return p;
}

Rgb32f random_rgb(std::size_t w, std::size_t h, std::uint32_t seed) {
  // Interleaved RGB is drawn as a plane three times as wide, so the channels of a pixel are
  // independent values.
  const Plane32f p = random_plane(3 * w, h, seed);
  return Rgb32f{FloatBuffer(p.data.begin(), p.data.end()), w, h};
}

// Gives a braced list a type, which EXPECT_EQ cannot deduce, and its parentheses keep the list's
// commas from splitting the macro's arguments.
ResampleWeights table(std::initializer_list<ResampleEntry> entries) { return entries; }

// Checks that resize(w, h) equals the explicit pass order it should pick, and that the other
// order gives different bits, so the comparison really tells the two apart.
void expect_pass_order(std::size_t w, std::size_t h, std::size_t nw, std::size_t nh,
                       bool horizontal_first) {
  const Plane32f src = random_plane(w, h, 11);
  const auto f = ResampleFilter::Lanczos3;
  // Horizontal first leaves nw * h samples between the passes, vertical first w * nh. For 8 x 8 to
  // 4 x 1 that is 32 against 8, exactly four times, and horizontal still goes first; for 5 x 1 it
  // is 40 against 8 and vertical does.
  const Plane32f hv = src.resize_h(nw, f).resize_v(nh, f);
  const Plane32f vh = src.resize_v(nh, f).resize_h(nw, f);
  ASSERT_NE(hv.data, vh.data) << "fixture does not separate the two orders";
  EXPECT_EQ(src.resize(nw, nh, f), horizontal_first ? hv : vh);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. An ASSERT that fails inside check leaves that function only.
struct EdgeCase {
  std::string name;
  std::function<void()> check;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in EdgeCase's namespace;
// without it a failure would print the raw bytes of the object.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

const EdgeCase kEdgeCases[] = {
    {"BilinearSameSizeIsIdentity",
     [] {
       // Neighbours exactly one sample away weigh 0 but keep their place in the table, so inner
       // entries have three taps and the outer ones, cut off at the border, two.
       EXPECT_EQ(resample::weights(4, 4, ResampleFilter::Bilinear),
                 table({{0, {1, 0}}, {0, {0, 1, 0}}, {1, {0, 1, 0}}, {2, {0, 1}}}));
       const Plane32f src = random_plane(9, 3, 1);
       EXPECT_EQ(src.resize_h(9, ResampleFilter::Bilinear), src);
       EXPECT_EQ(src.resize_v(3, ResampleFilter::Bilinear), src);
     }},
    {"BilinearHalving",
     [] {
       // Halving doubles the kernel's width. The first output is centred at 1.0, with source
       // centres 0.5, 1.5 and 2.5 at scaled distances 0.25, 0.25 and 0.75; the raw weights 0.75,
       // 0.75 and 0.25 divided by their sum 1.75 give 3/7, 3/7 and 1/7.
       EXPECT_EQ(resample::weights(4, 2, ResampleFilter::Bilinear),
                 table({{0, {3.0f / 7, 3.0f / 7, 1.0f / 7}}, {1, {1.0f / 7, 3.0f / 7, 3.0f / 7}}}));
     }},
    {"BoxDoubling",
     [] {
       // When enlarging, the box keeps its half-width of 0.5. Output 1 is centred at 0.75, so its
       // window from 0.25 to 1.25 touches both samples, but only the one centred at 0.5 is near
       // enough to count.
       EXPECT_EQ(resample::weights(2, 4, ResampleFilter::Box),
                 table({{0, {1}}, {0, {1, 0}}, {0, {0, 1}}, {1, {1}}}));
     }},
    {"EmptySourceGivesEmptyEntriesAndZeros",
     [] {
       // There is still one entry per output sample, only without taps, so a pass that sums from
       // zero writes zeros and needs no source data.
       for (const ResampleFilter f : kFilters) {
         EXPECT_EQ(resample::weights(0, 3, f), table({{0, {}}, {0, {}}, {0, {}}}));
       }
       const Plane32f narrow = Plane32f{{}, 0, 2}.resize_h(3, ResampleFilter::Lanczos3);
       EXPECT_EQ(narrow, (Plane32f{std::vector<float>(6, 0.0f), 3, 2}));
       const Rgb32f flat = Rgb32f{{}, 2, 0}.resize_v(2, ResampleFilter::Mitchell);
       EXPECT_EQ(flat, (Rgb32f{sandrel_raster::FloatBuffer(12, 0.0f), 2, 2}));
     }},
    {"EmptyDestinationGivesEmptyTable",
     [] {
       for (const ResampleFilter f : kFilters) EXPECT_TRUE(resample::weights(5, 0, f).empty());
       const Plane32f p = random_plane(5, 4, 2).resize_h(0, ResampleFilter::Box);
       EXPECT_EQ(p.width, 0u);
       EXPECT_EQ(p.height, 4u);
       EXPECT_TRUE(p.data.empty());
     }},
    {"VanishingSumFallsBackToEqualWeights",
     [] {
       // Raw Lanczos3 weights from the lobe zeros nearly cancel; at |sum| <= 1e-8 dividing
       // would blow them up, so the entry averages instead.
       const float lobe1 = resample::kernel(ResampleFilter::Lanczos3, 1.0f);
       const float lobe2 = resample::kernel(ResampleFilter::Lanczos3, 2.0f);
       ASSERT_LT(std::fabs(lobe1), 1e-7f);
       ASSERT_LT(std::fabs(lobe2), 1e-7f);
       std::vector<float> w{lobe1, lobe2, -lobe1 - lobe2 + 5e-9f};
       resample::normalise(w);
       EXPECT_EQ(w, (std::vector<float>{1.0f / 3, 1.0f / 3, 1.0f / 3}));
       // Exactly 1e-8 still falls back; just above it is divided.
       std::vector<float> at{2e-8f, -1e-8f};
       resample::normalise(at);
       EXPECT_EQ(at, (std::vector<float>{0.5f, 0.5f}));
       // The sum is 2e-8, so the weights become 3 / 2 and -1 / 2.
       std::vector<float> above{3e-8f, -1e-8f};
       resample::normalise(above);
       EXPECT_NEAR(above[0], 1.5f, 1e-6f);
       EXPECT_NEAR(above[1], -0.5f, 1e-6f);
       // A NaN sum compares false with any threshold, so the test for the fallback must be phrased
       // so that NaN ends there too; otherwise one bad weight would turn the whole entry into NaN.
       std::vector<float> nan{std::numeric_limits<float>::quiet_NaN(), 1.0f, 2.0f, 3.0f};
       resample::normalise(nan);
       EXPECT_EQ(nan, (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f}));
     }},
    {"PassOrderHorizontalFirstWhenDownscalingEvenly",
     [] { expect_pass_order(400, 300, 100, 75, true); }},
    {"PassOrderVerticalFirstWhenHeightShrinksMost",
     [] { expect_pass_order(100, 100, 400, 25, false); }},
    {"PassOrderTieAtFourTimesGoesHorizontalFirst", [] { expect_pass_order(8, 8, 4, 1, true); }},
    {"PassOrderJustPastFourTimesGoesVerticalFirst", [] { expect_pass_order(8, 8, 5, 1, false); }},
    {"ResizeToSameSizeCopies",
     [] {
       const Rgb32f src = random_rgb(6, 5, 3);
       // The copy matters for Mitchell: its kernel is 8/9 at the centre and 1/18 one sample away,
       // so running the passes at equal size would blur the image.
       for (const ResampleFilter f : kFilters) EXPECT_EQ(src.resize(6, 5, f), src);
     }},
    {"ResizeToZeroCountsAsOne",
     [] {
       const Plane32f src = random_plane(6, 5, 4);
       const Plane32f zero = src.resize(0, 0, ResampleFilter::Lanczos3);
       EXPECT_EQ(zero.width, 1u);
       EXPECT_EQ(zero.height, 1u);
       EXPECT_EQ(zero, src.resize(1, 1, ResampleFilter::Lanczos3));
       // Each side is raised to 1 on its own; here only the width is zero.
       EXPECT_EQ(random_rgb(6, 5, 4).resize(0, 5, ResampleFilter::Box).width, 1u);
     }},
    {"TapsOfSigmaZeroAndNaNAreAlmostADelta",
     [] {
       // Zero, negative and NaN sigmas share one result: the radius does not drop below one tap,
       // and nearly all weight stays in the middle.
       for (const float sigma : {0.0f, std::numeric_limits<float>::quiet_NaN(), -3.0f}) {
         const std::vector<float> t = blur::taps(sigma);
         ASSERT_EQ(t.size(), 3u);
         EXPECT_NEAR(t[0], 0.0f, 1e-6f);
         EXPECT_NEAR(t[1], 1.0f, 1e-6f);
         EXPECT_NEAR(t[2], 0.0f, 1e-6f);
       }
     }},
    {"TapsOfSigmaOneAreSevenSymmetricGaussianTaps",
     [] {
       // The taps reach three sigma to each side, 2 * 3 + 1 = 7. Ratios to the centre tap cancel
       // the normalisation and leave exp(-d * d / 2), which is exp(-0.5) at distance 1 and
       // exp(-4.5) at distance 3.
       const std::vector<float> t = blur::taps(1.0f);
       ASSERT_EQ(t.size(), 7u);
       float sum = 0;
       for (std::size_t i = 0; i < 7; ++i) {
         EXPECT_EQ(t[i], t[6 - i]);
         sum += t[i];
       }
       EXPECT_NEAR(sum, 1.0f, 1e-6f);
       EXPECT_NEAR(t[4] / t[3], std::exp(-0.5f), 1e-6f);
       EXPECT_NEAR(t[6] / t[3], std::exp(-4.5f), 1e-6f);
     }},
    {"TapsOfSigmaHundredAreThoseOfSixtyFour",
     [] {
       // Sigma is capped at 64, which bounds the table at 2 * 3 * 64 + 1 = 385 taps with the
       // centre at index 192, even for infinity.
       const std::vector<float> t = blur::taps(100.0f);
       EXPECT_EQ(t.size(), 385u);
       EXPECT_EQ(t, blur::taps(64.0f));
       EXPECT_EQ(blur::taps(std::numeric_limits<float>::infinity()), t);
       EXPECT_EQ(t[0], t[384]);
       EXPECT_GT(t[192], t[191]);
     }},
};

class ResampleEdge : public testing::TestWithParam<EdgeCase> {};

TEST_P(ResampleEdge, Holds) { GetParam().check(); }

INSTANTIATE_TEST_SUITE_P(Cases, ResampleEdge, testing::ValuesIn(kEdgeCases),
                         [](const testing::TestParamInfo<EdgeCase>& info) {
                           return info.param.name;
                         });

TEST(ResampleKernel, ValuesOfEachFilter) {
  using F = ResampleFilter;
  // The box includes its edge: a distance of exactly 0.5 still counts in full.
  EXPECT_EQ(resample::kernel(F::Box, 0.5f), 1.0f);
  EXPECT_EQ(resample::kernel(F::Box, 0.5001f), 0.0f);
  EXPECT_EQ(resample::kernel(F::Bilinear, 0.25f), 0.75f);
  EXPECT_EQ(resample::kernel(F::Bilinear, 1.5f), 0.0f);
  EXPECT_FLOAT_EQ(resample::kernel(F::Mitchell, 0.0f), 8.0f / 9.0f);
  EXPECT_NEAR(resample::kernel(F::Mitchell, 1.0f), 1.0f / 18.0f, 1e-6f);
  EXPECT_NEAR(resample::kernel(F::Mitchell, 2.0f), 0.0f, 0.0f);
  EXPECT_NEAR(resample::kernel(F::Mitchell, 1.999f), 0.0f, 1e-6f);
  EXPECT_EQ(resample::kernel(F::Lanczos3, 0.0f), 1.0f);
  // At 0.5 the two sinc factors are 2 / pi and 3 / pi, whose product is 6 / pi^2.
  EXPECT_FLOAT_EQ(resample::kernel(F::Lanczos3, 0.5f), 6.0f / (3.14159265f * 3.14159265f));
  EXPECT_LT(resample::kernel(F::Lanczos3, 1.5f), 0.0f);
  EXPECT_EQ(resample::kernel(F::Lanczos3, 3.0f), 0.0f);
  EXPECT_EQ(resample::support(F::Box), 0.5f);
  EXPECT_EQ(resample::support(F::Lanczos3), 3.0f);
}

// Every table, up or down, stays inside the source, has one entry per destination sample and
// sums to 1; downscaling widens the kernel by the scale.
TEST(ResampleWeights, TablesStayInsideTheSourceAndSumToOne) {
  for (const ResampleFilter f : kFilters) {
    for (std::size_t n = 1; n <= 40; ++n) {
      for (std::size_t m = 1; m <= 40; ++m) {
        const ResampleWeights t = resample::weights(n, m, f);
        ASSERT_EQ(t.size(), m);
        for (const ResampleEntry& e : t) {
          // A pass reads the source at first + k without a further clamp in mind, so the last tap
          // has to lie within the n samples.
          ASSERT_LE(e.first + e.weights.size(), n);
          ASSERT_FALSE(e.weights.empty());
          float sum = 0;
          for (const float w : e.weights) sum += w;
          ASSERT_NEAR(sum, 1.0f, 1e-5f) << n << " -> " << m;
        }
      }
    }
  }
  // The scale is 4, so Lanczos3 reaches 3 * 4 = 12 samples to each side and an inner entry has 24
  // taps. The first and last entries must still touch both ends of the source.
  const ResampleWeights down = resample::weights(6000, 1500, ResampleFilter::Lanczos3);
  EXPECT_EQ(down[700].weights.size(), 24u);
  EXPECT_EQ(down[0].first, 0u);
  EXPECT_EQ(down[1499].first + down[1499].weights.size(), 6000u);
}

// The passes must reproduce the tables exactly: each output sample is the tap sum formed in
// table order from zero, the order the GPU kernels use.
TEST(ResamplePasses, MatchTheTapTablesExactly) {
  struct Size {
    std::size_t w, h, nw, nh;
  };
  // One size shrinks both sides, one enlarges both, and one leaves the width alone, where resize_h
  // must still agree with its table.
  const Size sizes[] = {{37, 23, 11, 7}, {12, 9, 31, 20}, {16, 16, 16, 5}};
  for (const ResampleFilter f : kFilters) {
    for (const Size& s : sizes) {
      SCOPED_TRACE(testing::Message() << int(f) << ": " << s.w << "x" << s.h);
      const Rgb32f src = random_rgb(s.w, s.h, 5);
      const ResampleWeights th = resample::weights(s.w, s.nw, f);
      const ResampleWeights tv = resample::weights(s.h, s.nh, f);

      Rgb32f want_h{sandrel_raster::FloatBuffer(3 * s.nw * s.h, 0.0f), s.nw, s.h};
      for (std::size_t y = 0; y < s.h; ++y) {
        for (std::size_t j = 0; j < s.nw; ++j) {
          for (std::size_t c = 0; c < 3; ++c) {
            float acc = 0;
            for (std::size_t k = 0; k < th[j].weights.size(); ++k) {
              // Multiply, then add, tap by tap: regrouping the sum or fusing the two steps could
              // change the last bits and fail the exact comparison below.
              acc = acc + th[j].weights[k] * src.data[3 * (y * s.w + th[j].first + k) + c];
            }
            want_h.data[3 * (y * s.nw + j) + c] = acc;
          }
        }
      }
      EXPECT_EQ(src.resize_h(s.nw, f), want_h);

      Rgb32f want_v{sandrel_raster::FloatBuffer(3 * s.w * s.nh, 0.0f), s.w, s.nh};
      for (std::size_t i = 0; i < s.nh; ++i) {
        // The vertical pass weighs whole rows, so the channels need no separate loop: a row is
        // simply 3 * w floats, and tap k reads the same column k rows further down.
        for (std::size_t x = 0; x < 3 * s.w; ++x) {
          float acc = 0;
          for (std::size_t k = 0; k < tv[i].weights.size(); ++k) {
            acc = acc + tv[i].weights[k] * src.data[(tv[i].first + k) * 3 * s.w + x];
          }
          want_v.data[i * 3 * s.w + x] = acc;
        }
      }
      EXPECT_EQ(src.resize_v(s.nh, f), want_v);

      // A plane resamples exactly like one channel of an RGB image.
      Plane32f green{std::vector<float>(s.w * s.h), s.w, s.h};
      for (std::size_t p = 0; p < s.w * s.h; ++p) green.data[p] = src.data[3 * p + 1];
      // For the two results to agree exactly, both image types must choose the same pass order as
      // well as the same arithmetic.
      const Rgb32f both = src.resize(s.nw, s.nh, f);
      const Plane32f plane = green.resize(s.nw, s.nh, f);
      ASSERT_EQ(plane.data.size(), s.nw * s.nh);
      for (std::size_t p = 0; p < s.nw * s.nh; ++p) ASSERT_EQ(plane.data[p], both.data[3 * p + 1]);
    }
  }
}

TEST(ResamplePasses, BoxByAWholeFactorAveragesEachBlock) {
  const std::size_t f = 3, w = 12, h = 6;
  Plane32f p{std::vector<float>(w * h), w, h};
  // 101 is prime and does not divide 7919, so all 72 values differ and reading a wrong pixel
  // changes the block's mean.
  for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = float((i * 7919) % 101) / 100.0f;
  // The widened box spans exactly three samples per axis, each weighing 1/3, so every pixel of a 3
  // x 3 block counts 1/9. The two passes add in another order than the loop below, hence the
  // tolerance.
  const Plane32f out = p.resize(w / f, h / f, ResampleFilter::Box);
  for (std::size_t j = 0; j < h / f; ++j) {
    for (std::size_t i = 0; i < w / f; ++i) {
      float sum = 0.0f;
      for (std::size_t y = 0; y < f; ++y) {
        for (std::size_t x = 0; x < f; ++x) sum += p.data[(f * j + y) * w + f * i + x];
      }
      EXPECT_NEAR(out.data[j * (w / f) + i], sum / float(f * f), 1e-6f);
    }
  }
}

}  // namespace
}  // namespace sandrel_raster
