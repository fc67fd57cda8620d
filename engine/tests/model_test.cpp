/*
 * Checks the photo statistics, the automatic slider values, the luma and input helpers and the
 * colour grid network, largely against the same arithmetic written out here in plain loops. For
 * the network, a Blob holds the weights slot by slot; its bytes go through GridModel::from_bytes
 * into predict_grid, and predict_ref computes the expected grid from the same Blob. kShapes gives
 * the layer sizes to both sides of that comparison, so a change in layer order or size has to be
 * made there, in Blob::values and in predict_ref together.
 */
#include "engine/model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "engine/xmp/xmp.h"

namespace engine {
namespace {

// The model input is planar: all the red values, then all the green, then all the blue, each plane
// kInputPixels long.
std::vector<float> uniform(float r, float g, float b) {
  std::vector<float> in(model::kInputSize);
  std::fill_n(in.begin(), model::kInputPixels, r);
  std::fill_n(in.begin() + model::kInputPixels, model::kInputPixels, g);
  std::fill_n(in.begin() + 2 * model::kInputPixels, model::kInputPixels, b);
  return in;
}

TEST(ImageFeatures, UniformGrey) {
  const auto s = model::image_features(uniform(0.5f, 0.5f, 0.5f));
  // Bins 11 and 12 are compared with themselves, which lets either one take the pixels: the luma
  // sum of 0.5 may round to just below the edge. The next check requires that together they hold
  // everything.
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(s[i], i == 11 || i == 12 ? s[i] : 0.0f) << i;
  EXPECT_FLOAT_EQ(s[11] + s[12], 1.0f);  // 24 x 0.5 lands on the edge of bin 12
  // Slots 24 to 34 are luma quantiles and 35 is the mean luma; on a flat image they all agree.
  for (std::size_t i = 24; i < 35; ++i) EXPECT_FLOAT_EQ(s[i], s[35]) << i;
  EXPECT_NEAR(s[35], 0.5f, 1e-6);
  EXPECT_EQ(s[36], 0);
  EXPECT_EQ(s[41], 0);
  EXPECT_EQ(s[42], 0);
  EXPECT_NEAR(s[43], 0, 1e-7);
  // Grey leaves slot 41 at 0, so a saturated colour is needed to show that it can reach 1.
  const auto red = model::image_features(uniform(1, 0, 0));
  EXPECT_FLOAT_EQ(red[41], 1);
  EXPECT_FLOAT_EQ(red[38], 1);
}

// The fitted table, as the trainer generates it (tools/README.md).
constexpr std::array<std::array<float, model::kFeatureCount>, 8> kAutoWeights =
#include "engine/xmp/auto_weights.inc"
    ;

// Recomputes each of the eight settings as a bias plus the weighted sum of the statistics, clamped
// to that setting's own range. The table columns must follow the order of image_features.
TEST(AutoSettings, BiasesAndClamps) {
  constexpr float kBias[8] = {0.0891f,    5.15422f,  -45.80576f, 45.81573f,
                              111.24081f, -10.66271f, 3.31726f,  6.2274f};
  constexpr float kLo[8] = {-1.5f, -30.0f, -100.0f, 0.0f, -50.0f, -60.0f, -20.0f, -20.0f};
  constexpr float kHi[8] = {2.0f, 40.0f, 40.0f, 100.0f, 80.0f, 30.0f, 40.0f, 30.0f};
  for (const float level : {0.0f, 0.5f, 1.0f}) {
    const auto input = uniform(level, level, level);
    const auto s = model::image_features(input);
    const auto got = xmp::auto_settings(input);
    for (std::size_t k = 0; k < 8; ++k) {
      // Summed in float, bias first and then by column. EXPECT_FLOAT_EQ allows only 4 units in the
      // last place, so a different order of addition could fail where terms cancel.
      float v = kBias[k];
      for (std::size_t j = 0; j < model::kFeatureCount; ++j) v += kAutoWeights[k][j] * s[j];
      EXPECT_FLOAT_EQ(got[k], std::clamp(v, kLo[k], kHi[k])) << level << " " << k;
      EXPECT_GE(got[k], kLo[k]);
      EXPECT_LE(got[k], kHi[k]);
    }
  }
  // The loop reads its weights from the included table, so these two literals tie that table to
  // fixed values.
  EXPECT_EQ(kAutoWeights[0][0], -0.01945f);
  EXPECT_EQ(kAutoWeights[1][0], -1.74688f);
}

// box_luma over the pool against the one-thread arithmetic written out plainly: the summed-area
// table built row by row, each entry the one above plus the row's running sum, and the rounded
// mean of the window cut at the border; widths over one band of columns and odd sizes.
TEST(ModelImages, BoxLumaIsThePlainSummedAreaArithmetic) {
  const auto plain = [](const std::vector<std::uint8_t>& px, std::size_t w, std::size_t h,
                        std::size_t r) {
    // The extra row and column of zeros let windows that touch the top or left border use the same
    // four lookups as the others.
    std::vector<double> table((w + 1) * (h + 1), 0.0);
    for (std::size_t y = 0; y < h; ++y) {
      double row = 0;
      for (std::size_t x = 0; x < w; ++x) {
        const std::uint8_t* p = px.data() + (y * w + x) * 4;
        row += 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
        table[(y + 1) * (w + 1) + x + 1] = table[y * (w + 1) + x + 1] + row;
      }
    }
    std::vector<std::uint8_t> out(w * h);
    for (std::size_t i = 0; i < h; ++i) {
      for (std::size_t j = 0; j < w; ++j) {
        // The bounds are half open, and the test against r keeps the unsigned subtraction from
        // wrapping. With w = 9, r = 3 and j = 1, x0 is 0 and x1 is 5, so the window has five
        // columns, not seven.
        const std::size_t y0 = i >= r ? i - r : 0, y1 = std::min(i + r, h - 1) + 1;
        const std::size_t x0 = j >= r ? j - r : 0, x1 = std::min(j + r, w - 1) + 1;
        // The bytes are compared without tolerance, so the order of these terms matters: a
        // last-bit difference in the sum could push a mean lying on a half to the other byte.
        const double sum = table[y1 * (w + 1) + x1] - table[y0 * (w + 1) + x1] -
                           table[y1 * (w + 1) + x0] + table[y0 * (w + 1) + x0];
        // Divides by the area left after cutting at the border, so edges do not darken. std::round
        // sends halves away from zero, and the clamp comes before the cast because converting an
        // out-of-range double is undefined.
        out[i * w + j] = static_cast<std::uint8_t>(std::clamp(
            std::round(sum / static_cast<double>((y1 - y0) * (x1 - x0))), 0.0, 255.0));
      }
    }
    return out;
  };
  struct Case {
    std::uint32_t w, h, radius;
  };
  const Case cases[] = {{1, 1, 0}, {1, 9, 2}, {9, 1, 3}, {300, 7, 1},
                        {513, 37, 12}, {17, 600, 4}, {257, 256, 0}};
  // std::mt19937 gives the same sequence for a seed on every platform, so a failing case can be
  // repeated.
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(c.w) * c.h * 4);
    for (auto& b : px) b = static_cast<std::uint8_t>(rng() & 0xFF);
    EXPECT_EQ(model::box_luma(px, c.w, c.h, c.radius), plain(px, c.w, c.h, c.radius))
        << c.w << "x" << c.h << " radius " << c.radius;
  }
  // Greys whose luma sums are whole numbers (0, 3, 5, 7 and 255 each give their own value), so
  // that many windows' means fall exactly halfway between two bytes or on one, and round up
  // from the half.
  const std::uint8_t greys[] = {0, 3, 5, 7, 255};
  // In the 2 x 1 case the greys are 0 and 5 and both windows cover both pixels: the mean 2.5 must
  // give 3 twice.
  for (const Case& c : {Case{2, 1, 1}, Case{45, 6, 1}, Case{64, 33, 2}, Case{9, 9, 4}}) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(c.w) * c.h * 4);
    for (std::size_t i = 0; i < px.size() / 4; ++i) {
      const std::uint8_t v = greys[(i * 7 + i / 5) % std::size(greys)];
      px[4 * i] = px[4 * i + 1] = px[4 * i + 2] = v;
      px[4 * i + 3] = 255;
    }
    EXPECT_EQ(model::box_luma(px, c.w, c.h, c.radius), plain(px, c.w, c.h, c.radius))
        << "greys " << c.w << "x" << c.h << " radius " << c.radius;
  }
}

}  // namespace
}  // namespace engine

// --- the colour model ------------------------------------------------------------------------

namespace engine {
namespace {

using Values = std::vector<float>;

// Per slot: 3 x 3 convolution?, inputs, outputs.
struct Shape {
  // A convolution stores nine weights per input and output pair, a dense layer one.
  bool conv;
  std::size_t in, out;
};
// Slots 0 to 4 halve a 128 x 128 image down to 4 x 4 x 64 = 1024 values for slot 5. Slot 6 takes
// 64 features plus 44 statistics, which makes 108. Slots 8 and 9 work on the 16 x 16 map, and slot
// 10 gives 12 coefficients x 8 bins = 96 values per cell.
constexpr Shape kShapes[11] = {{true, 3, 16},   {true, 16, 32},  {true, 32, 64},  {true, 64, 64},
                               {true, 64, 64},  {false, 1024, 64}, {false, 108, 64}, {false, 64, 64},
                               {true, 64, 64},  {true, 64, 64},  {false, 64, 96}};

// A weight set as its layers in blob order, for building blobs value by value.
struct Blob {
  bool base = false;
  std::vector<Values> weights, biases;  // indexed by slot; slot 6 empty in the base variant
  Values means, devs;

  // Everything starts at zero. A set with statistics needs its devs filled in before it goes to
  // predict_ref, which divides by them.
  explicit Blob(bool base_variant) : base(base_variant), weights(11), biases(11) {
    for (std::size_t s = 0; s < 11; ++s) {
      if (s == 6 && base) continue;
      weights[s].assign(kShapes[s].in * kShapes[s].out * (kShapes[s].conv ? 9 : 1), 0.0f);
      biases[s].assign(kShapes[s].out, 0.0f);
    }
    if (!base) {
      means.assign(44, 0.0f);
      devs.assign(44, 0.0f);
    }
  }
  // Weight (out, in) of a dense layer, or (out, in, ky, kx) of a convolution.
  float& w(std::size_t s, std::size_t o, std::size_t i, std::size_t ky = 0, std::size_t kx = 0) {
    // The output index varies slowest and the kernel column fastest. For example, w(9, 0, 0, 1, 1)
    // is element 4, the centre of the first kernel.
    return kShapes[s].conv ? weights[s][((o * kShapes[s].in + i) * 3 + ky) * 3 + kx]
                           : weights[s][o * kShapes[s].in + i];
  }
  // This is the stored order: weights then biases for each slot, with the means and then the devs
  // after the last slot. In the base variant the empty vectors add nothing, which makes it 7064
  // values shorter (6976 for slot 6, 88 statistics).
  Values values() const {
    Values v;
    for (std::size_t s = 0; s < 11; ++s) {
      v.insert(v.end(), weights[s].begin(), weights[s].end());
      v.insert(v.end(), biases[s].begin(), biases[s].end());
    }
    v.insert(v.end(), means.begin(), means.end());
    v.insert(v.end(), devs.begin(), devs.end());
    return v;
  }
  std::vector<std::byte> bytes() const { return to_bytes(values()); }
  static std::vector<std::byte> to_bytes(const Values& v) {
    std::vector<std::byte> b(v.size() * 4);
    // Copies the floats as they lie in memory, in the byte order of the machine running the test.
    std::memcpy(b.data(), v.data(), b.size());
    return b;
  }
};

Blob random_blob(bool base, std::uint32_t seed) {
  Blob b(base);
  std::mt19937 rng(seed);
  for (std::size_t s = 0; s < 11; ++s) {
    if (s == 6 && base) continue;
    // Bounding the weights by the square root of the number of inputs keeps values from growing or
    // dying out through the layers; slot 0 has 27 inputs, so its weights stay within about 0.33.
    const float fan_in = static_cast<float>(kShapes[s].in * (kShapes[s].conv ? 9 : 1));
    std::uniform_real_distribution<float> wd(-1.7f / std::sqrt(fan_in), 1.7f / std::sqrt(fan_in));
    // Leans towards positive, which helps keep units above zero after the ReLU.
    std::uniform_real_distribution<float> bd(-0.1f, 0.15f);
    for (float& v : b.weights[s]) v = wd(rng);
    for (float& v : b.biases[s]) v = bd(rng);
  }
  if (!base) {
    // The devs start at 0.05, so standardising never divides by zero.
    std::uniform_real_distribution<float> md(0.0f, 0.5f), dd(0.05f, 0.3f);
    for (float& v : b.means) v = md(rng);
    for (float& v : b.devs) v = dd(rng);
  }
  return b;
}

// The network written out as plainly as possible from the stored layouts, in double precision.
std::vector<double> conv_ref(const std::vector<double>& in, std::size_t h, std::size_t w,
                             const Blob& b, std::size_t s, std::size_t stride, bool relu) {
  const std::size_t ci_n = kShapes[s].in, co_n = kShapes[s].out;
  // Rounds up, so 128 becomes 64 at stride 2, and 16 stays 16 at stride 1.
  const std::size_t ho = (h - 1) / stride + 1, wo = (w - 1) / stride + 1;
  std::vector<double> out(ho * wo * co_n);
  for (std::size_t i = 0; i < ho; ++i)
    for (std::size_t j = 0; j < wo; ++j)
      for (std::size_t co = 0; co < co_n; ++co) {
        double acc = b.biases[s][co];
        for (std::size_t ky = 0; ky < 3; ++ky)
          for (std::size_t kx = 0; kx < 3; ++kx) {
            // The kernel is centred on stride * i, so its first tap can fall at -1. The arithmetic
            // is signed so that this tests as negative instead of wrapping; taps outside the image
            // are skipped, which equals zero padding.
            const long y = static_cast<long>(stride * i + ky) - 1;
            const long x = static_cast<long>(stride * j + kx) - 1;
            if (y < 0 || x < 0 || y >= static_cast<long>(h) || x >= static_cast<long>(w)) continue;
            // Channels are interleaved here, unlike the planar model input.
            for (std::size_t ci = 0; ci < ci_n; ++ci) {
              acc += static_cast<double>(b.weights[s][((co * ci_n + ci) * 3 + ky) * 3 + kx]) *
                     in[(static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * ci_n + ci];
            }
          }
        out[(i * wo + j) * co_n + co] = relu ? std::max(acc, 0.0) : acc;
      }
  return out;
}

std::vector<double> dense_ref(const std::vector<double>& in, const Blob& b, std::size_t s,
                              bool relu) {
  std::vector<double> out(kShapes[s].out);
  for (std::size_t o = 0; o < out.size(); ++o) {
    double acc = b.biases[s][o];
    for (std::size_t i = 0; i < kShapes[s].in; ++i) {
      acc += static_cast<double>(b.weights[s][o * kShapes[s].in + i]) * in[i];
    }
    out[o] = relu ? std::max(acc, 0.0) : acc;
  }
  return out;
}

std::vector<double> predict_ref(const Blob& b, const Values& input) {
  // Turns the planar input into the interleaved layout that conv_ref reads.
  std::vector<double> x(128 * 128 * 3);
  for (std::size_t p = 0; p < 128 * 128; ++p)
    for (std::size_t c = 0; c < 3; ++c) x[p * 3 + c] = input[c * 128 * 128 + p];
  auto f = conv_ref(x, 128, 128, b, 0, 2, true);
  f = conv_ref(f, 64, 64, b, 1, 2, true);
  // Kept under its own name because it feeds two paths: the global one through slots 3 to 7 and
  // the local one through slot 8.
  const auto f16 = conv_ref(f, 32, 32, b, 2, 2, true);
  f = conv_ref(f16, 16, 16, b, 3, 2, true);
  f = conv_ref(f, 8, 8, b, 4, 2, true);
  // Slot 5's weights expect whole channels one after another, so channel c at (y, xx) goes to c *
  // 16 + y * 4 + xx. Flattening the interleaved order directly would pair the weights with the
  // wrong inputs.
  std::vector<double> flat(1024);
  for (std::size_t y = 0; y < 4; ++y)
    for (std::size_t xx = 0; xx < 4; ++xx)
      for (std::size_t c = 0; c < 64; ++c) flat[c * 16 + y * 4 + xx] = f[(y * 4 + xx) * 64 + c];
  auto h = dense_ref(flat, b, 5, true);
  if (!b.base) {
    // The statistics come from the engine's own image_features, so this comparison does not check
    // them independently; the ImageFeatures tests do that. They are appended after the 64 image
    // features.
    const auto st = model::image_features(input);
    for (std::size_t i = 0; i < 44; ++i) {
      h.push_back(std::clamp((static_cast<double>(st[i]) - b.means[i]) / b.devs[i], -6.0, 6.0));
    }
    h = dense_ref(h, b, 6, true);
  }
  // Neither this layer nor slot 8 applies a ReLU by itself: the global vector is first added to
  // every cell of the local map, and the sum is then cut at zero.
  const auto g = dense_ref(h, b, 7, false);
  auto local = conv_ref(f16, 16, 16, b, 8, 1, false);
  for (std::size_t p = 0; p < 256; ++p)
    for (std::size_t c = 0; c < 64; ++c) local[p * 64 + c] = std::max(0.0, local[p * 64 + c] + g[c]);
  const auto fused = conv_ref(local, 16, 16, b, 9, 1, true);
  std::vector<double> grid(24576);
  for (std::size_t p = 0; p < 256; ++p) {
    const std::vector<double> cell(fused.begin() + static_cast<long>(p * 64),
                                   fused.begin() + static_cast<long>(p * 64 + 64));
    const auto o = dense_ref(cell, b, 10, false);
    for (std::size_t c = 0; c < 96; ++c) {
      // Output c is coefficient c / 8 in bin c % 8; c = 43 is coefficient 5, bin 3. Coefficients
      // 0, 5 and 10 are the diagonal of a 3 x 4 colour matrix, and adding 1 there makes a zero
      // output mean no change.
      const std::size_t k = c / 8;
      grid[c * 256 + p] = o[c] + (k == 0 || k == 5 || k == 10 ? 1.0 : 0.0);
    }
  }
  return grid;
}

// A photo-like input: smooth gradients with some texture, values 0..1.
Values test_input() {
  Values in(model::kInputSize);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < 128; ++y)
      for (std::size_t x = 0; x < 128; ++x) {
        // The wave frequency depends on the channel, so swapping two channels would change the
        // result.
        const double v = 0.5 + 0.3 * std::sin(0.05 * x * (c + 1) + 0.07 * y) +
                         0.15 * std::cos(0.9 * x * y / 128.0 + c);
        in[c * 16384 + y * 128 + x] = static_cast<float>(std::clamp(v, 0.0, 1.0));
      }
  // A black corner, so the first layers see exact zeros.
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < 20; ++y)
      for (std::size_t x = 0; x < 20; ++x) in[c * 16384 + y * 128 + x] = 0.0f;
  return in;
}

TEST(GridModel, ForwardPassMatchesReference) {
  const Values input = test_input();
  for (const bool base : {true, false}) {
    const Blob b = random_blob(base, base ? 7u : 11u);
    const auto bytes = b.bytes();
    const auto m = model::GridModel::from_bytes(bytes);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->base, base);
    const auto grid = model::predict_grid(*m, input);
    const auto ref = predict_ref(b, input);
    ASSERT_EQ(grid.size(), model::kGridSize);
    double max_err = 0, spread = 0;
    for (std::size_t i = 0; i < grid.size(); ++i) {
      max_err = std::max(max_err, std::fabs(grid[i] - ref[i]));
      // 2048 is 8 bins x 256 cells, so i / 2048 is the coefficient, and the multiples of 5 below
      // 12 are the diagonal. Spread therefore measures how far the reference moves from the
      // identity.
      spread = std::max(spread, std::fabs(ref[i] - (i / 2048 % 5 == 0 ? 1.0 : 0.0)));
    }
    EXPECT_LT(max_err, 1e-4) << "base " << base;
    EXPECT_GT(spread, 0.05) << "the random set must actually move the grid";
  }
}

TEST(GridModel, EdgeCases) {
  const Values grey(model::kInputSize, 0.5f);
  // Statistic 35 (mean luma) of the grey input is 0.5.
  struct Case {
    const char* what;
    std::size_t values;       // blob length in values (0: the shaped blob below)
    std::size_t extra_bytes;  // trailing bytes after it
    bool loads;
    bool base;
    float mean, dev, weight;  // statistic 35 routed into grid channel 1 (0 dev: not routed)
    float channel1;           // expected grid value at channel 1 (identity 1 included)
  };
  // In the routed rows the mean luma of 0.5 is standardised: 0.5 / 0.25 = 2, while a dev of 1e-6
  // runs far past the limit of 6. The last row reaches -6 and needs the weight of -1 to turn it
  // positive, since the ReLU after slot 6 would otherwise cut it to zero and hide the clamp.
  const Case cases[] = {
      {"base variant", model::kBaseValues, 0, true, true, 0, 0, 0, 1.0f},
      {"variant with statistics", model::kStatsValues, 0, true, false, 0, 0, 0, 1.0f},
      {"a remainder under four bytes is ignored", model::kStatsValues, 3, true, false, 0, 0, 0, 1.0f},
      {"one value too many", model::kStatsValues + 1, 0, false, false, 0, 0, 0, 0},
      {"one value short of the base", model::kBaseValues - 1, 0, false, false, 0, 0, 0, 0},
      {"shorter than its layers", 1000, 0, false, false, 0, 0, 0, 0},
      {"empty", 0, 0, false, false, 0, 0, 0, 0},
      {"standardised within range", 0, 0, true, false, 0.0f, 0.25f, 1.0f, 1.0f + 2.0f},
      {"clamped to +6", 0, 0, true, false, 0.0f, 1e-6f, 1.0f, 1.0f + 6.0f},
      {"clamped to -6", 0, 0, true, false, 1.0f, 1e-6f, -1.0f, 1.0f + 6.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::byte> bytes;
    // The dev picks how the blob is built. The row "empty" also has zero values, but its dev of 0
    // sends it to the plain zero bytes.
    if (c.dev > 0) {
      // Everything zero except one path: statistic 35 -> slot 6 unit 0 -> g[0] -> fused channel
      // 0 -> slot 9 centre tap -> slot 10 output channel 1.
      Blob b(false);
      b.means[35] = c.mean;
      b.devs[35] = c.dev;
      // Input 64 + 35, because the statistics follow the 64 image features.
      b.w(6, 0, 64 + 35) = c.weight;
      b.w(7, 0, 0) = 1.0f;
      // Only the centre tap is set, so each cell passes on its own value and border cells match
      // the inner ones.
      b.w(9, 0, 0, 1, 1) = 1.0f;
      b.w(10, 1, 0) = 1.0f;
      bytes = b.bytes();
    } else {
      bytes.assign(c.values * 4 + c.extra_bytes, std::byte{0});
    }
    const auto m = model::GridModel::from_bytes(bytes);
    ASSERT_EQ(m.has_value(), c.loads);
    if (!m) {
      // Fixes the exact text of the error, so rewording the message means changing this line as
      // well.
      EXPECT_EQ(m.error(), "arquivo de pesos com tamanho inesperado");
      continue;
    }
    EXPECT_EQ(m->base, c.base);
    EXPECT_EQ(m->stat_means.size(), c.base ? 0u : 44u);
    const auto grid = model::predict_grid(*m, grey);
    // Channel 1 is coefficient 0, bin 1, and starts at 256, after the 16 x 16 cells of channel 0.
    for (std::size_t p = 0; p < 256; ++p) EXPECT_NEAR(grid[256 + p], c.channel1, 1e-5) << p;
  }
}

TEST(GridModel, AllZeroSetGivesIdentity) {
  const Values input = test_input();
  for (const std::size_t n : {model::kBaseValues, model::kStatsValues}) {
    const std::vector<std::byte> zeros(n * 4, std::byte{0});
    const auto m = model::GridModel::from_bytes(zeros);
    ASSERT_TRUE(m.has_value());
    // Exact equality: with zero weights only the added identity remains, whatever the photo or its
    // statistics.
    EXPECT_EQ(model::predict_grid(*m, input), model::identity_grid());
  }
  const auto id = model::identity_grid();
  // Element k of bin z in cell (y, x) at ((k * 8 + z) * 16 + y) * 16 + x.
  EXPECT_EQ(id[((0 * 8 + 3) * 16 + 2) * 16 + 9], 1.0f);
  EXPECT_EQ(id[((5 * 8 + 7) * 16 + 15) * 16 + 15], 1.0f);
  EXPECT_EQ(id[((10 * 8 + 0) * 16 + 0) * 16 + 0], 1.0f);
  EXPECT_EQ(id[((3 * 8 + 0) * 16 + 0) * 16 + 0], 0.0f);
  // 6144 ones: three diagonal coefficients in each of 8 bins and 256 cells.
  EXPECT_EQ(std::count(id.begin(), id.end(), 1.0f), 3 * 8 * 256);
}

TEST(GridModel, EnsembleAveragesMembersInOrder) {
  const Values input = test_input();
  // One member of each variant, which shows that a set may mix them. The spans below only point at
  // these vectors, so the vectors have to stay alive.
  const auto a = random_blob(true, 3).bytes();
  const auto b = random_blob(false, 5).bytes();
  const std::vector<std::byte> bad(10, std::byte{0});
  const std::span<const std::byte> blobs[] = {a, b};
  const auto ensemble = model::build_ensemble(blobs);
  ASSERT_TRUE(ensemble.has_value());
  ASSERT_EQ(ensemble->size(), 2u);
  EXPECT_TRUE((*ensemble)[0].base);
  EXPECT_FALSE((*ensemble)[1].base);
  const auto ga = model::predict_grid((*ensemble)[0], input);
  const auto gb = model::predict_grid((*ensemble)[1], input);
  const auto mean = model::predict_ensemble(*ensemble, input);
  // The two members carry equal weight, whichever variant they are.
  for (std::size_t i = 0; i < mean.size(); ++i) {
    EXPECT_FLOAT_EQ(mean[i], (ga[i] + gb[i]) * 0.5f) << i;
  }
  // One member that does not load makes the whole build fail, rather than leaving an ensemble of
  // one.
  const std::span<const std::byte> with_bad[] = {a, bad};
  EXPECT_FALSE(model::build_ensemble(with_bad).has_value());
  // With no members the average falls back to the identity instead of dividing by zero.
  EXPECT_EQ(model::predict_ensemble({}, input), model::identity_grid());
}

TEST(ImageFeatures, UniformGreysInsideBins) {
  for (const float g : {0.1f, 0.3f, 0.75f, 0.9f}) {
    SCOPED_TRACE(g);
    std::vector<float> in(model::kInputSize, g);
    const auto s = model::image_features(in);
    // The cast truncates: 0.1 gives 2.4 and so bin 2, and 0.9 gives 21.6 and so bin 21.
    const auto bin = static_cast<std::size_t>(24 * g);
    for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(s[i], i == bin ? 1.0f : 0.0f) << i;
    for (std::size_t i = 24; i < 35; ++i) EXPECT_EQ(s[i], s[29]) << i;  // all quantiles alike
    EXPECT_NEAR(s[29], g, 1e-6);
    EXPECT_NEAR(s[36], 0.0f, 1e-6);
    EXPECT_EQ(s[41], 0.0f);
    EXPECT_EQ(s[42], 0.0f);
    EXPECT_NEAR(s[43], 0.0f, 1e-6);
    EXPECT_NEAR(s[38], g, 1e-6);
  }
}

std::vector<std::uint8_t> rgba_fill(std::uint32_t w, std::uint32_t h, std::uint8_t r,
                                    std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
  // Widened before multiplying so that the product is not computed in 32 bits.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t p = 0; p < px.size() / 4; ++p) {
    px[p * 4] = r;
    px[p * 4 + 1] = g;
    px[p * 4 + 2] = b;
    px[p * 4 + 3] = a;
  }
  return px;
}

TEST(ModelInput, PlanesAndUnusablePhotos) {
  // 51 / 255 is 0.2 and 102 / 255 is 0.4. The alpha of 7 must not affect them.
  const auto px = rgba_fill(300, 200, 51, 102, 255, 7);
  const auto in = model::prepare_input(px, 300, 200);
  ASSERT_EQ(in.size(), model::kInputSize);
  EXPECT_FLOAT_EQ(in[5], 0.2f);
  EXPECT_FLOAT_EQ(in[model::kInputPixels + 5], 0.4f);
  EXPECT_FLOAT_EQ(in[2 * model::kInputPixels + model::kInputPixels - 1], 1.0f);

  // A photo that cannot be used gives an all-zero input of the full size, not an empty vector, so
  // the size holds for the caller either way.
  const Values empty(model::kInputSize, 0.0f);
  EXPECT_EQ(model::prepare_input({}, 0, 200), empty);
  EXPECT_EQ(model::prepare_input(px, 300, 201), empty);  // buffer one row short
}

TEST(ModelInput, AreaWeightsAndAverage) {
  // 3 sources over 128: each destination covers one or two of them, weights summing to 1.
  const auto w3 = model::area_weights(3, 128);
  ASSERT_EQ(w3.size(), 128u);
  for (const auto& e : w3) {
    ASSERT_GE(e.weights.size(), 1u);
    ASSERT_LE(e.weights.size(), 2u);
    EXPECT_NEAR(std::accumulate(e.weights.begin(), e.weights.end(), 0.0), 1.0, 1e-12);
  }
  EXPECT_EQ(w3[42].first, 0u);
  // The span runs from 0.984 to 1.008, so source 0 gets two thirds of the weight and source 1 a
  // third.
  EXPECT_EQ(w3[42].weights.size(), 2u);  // [42 * 3 / 128, 43 * 3 / 128) straddles 1
  EXPECT_EQ(w3[127].first, 2u);
  const auto w256 = model::area_weights(256, 128);
  EXPECT_EQ(w256[10].first, 20u);
  EXPECT_EQ(w256[10].weights, (std::vector<double>{0.5, 0.5}));
  // With no sources the entries are still there, but without weights.
  EXPECT_TRUE(model::area_weights(0, 128)[0].weights.empty());

  // A 2-pixel-wide photo, black then white: the halves stay exact.
  std::vector<std::uint8_t> px = rgba_fill(2, 3, 0, 0, 0);
  // Raises only the red byte of the right-hand pixel, so the ones belong in the red plane and the
  // green plane must stay at zero.
  for (std::size_t y = 0; y < 3; ++y) px[(y * 2 + 1) * 4] = 255;
  const auto in = model::detail::area_input(px, 2, 3);
  // Column 63 ends exactly at source 1 and column 64 starts there, so neither mixes the two
  // pixels.
  EXPECT_EQ(in[5 * 128 + 63], 0.0f);
  EXPECT_EQ(in[5 * 128 + 64], 1.0f);
  EXPECT_EQ(in[model::kInputPixels + 64], 0.0f);
  EXPECT_EQ(model::detail::area_input({}, 0, 0), Values(model::kInputSize, 0.0f));
}

TEST(ModelImages, ShrinkAndBoxLuma) {
  // The source alpha is 0 while the shrunk pixels are expected at 255: the result is opaque
  // whatever came in.
  auto px = rgba_fill(4, 2, 10, 20, 30, 0);
  px[4 * 4] = 30;  // second row, first pixel
  const auto small = model::shrink_rgba(px, 4, 2, 2, 1);
  ASSERT_EQ(small.size(), 8u);
  EXPECT_EQ(small[0], 15);  // box average of 10, 10, 30, 10 rounded
  EXPECT_EQ(small[3], 255);
  EXPECT_EQ(small[7], 255);
  // Height 3 asks for more rows than the buffer holds, and the answer is opaque black at the
  // target size.
  EXPECT_EQ(model::resize_rgba8(px, 4, 3, 2, 1), (std::vector<std::uint8_t>{0, 0, 0, 255, 0, 0, 0, 255}));

  // 3 x 3 with one bright centre: radius 0 is the rounded luma, radius 1 at a corner averages 4.
  auto img = rgba_fill(3, 3, 0, 0, 0);
  img[4 * 4] = 200;
  img[4 * 4 + 1] = 100;
  img[4 * 4 + 2] = 50;
  const double luma = 0.299 * 200 + 0.587 * 100 + 0.114 * 50;  // 124.2
  const auto r0 = model::box_luma(img, 3, 3, 0);
  EXPECT_EQ(r0[4], 124);
  EXPECT_EQ(r0[0], 0);
  // Returns the averaged bytes, as box_luma does, and not the table itself. The corner averages
  // four pixels (31), an edge six (21) and the centre all nine (14).
  const auto r1 = model::summed_area_table(img, 3, 3, 1);
  EXPECT_EQ(r1[0], static_cast<std::uint8_t>(std::lround(luma / 4)));
  EXPECT_EQ(r1[1], static_cast<std::uint8_t>(std::lround(luma / 6)));
  EXPECT_EQ(r1[4], static_cast<std::uint8_t>(std::lround(luma / 9)));
  // A buffer one row short still gives one byte for each of the 12 pixels asked for, all zero.
  EXPECT_EQ(model::box_luma(img, 3, 4, 1), std::vector<std::uint8_t>(12, 0));
}

}  // namespace
}  // namespace engine
