// The weight sets built into the program: their names, sizes, variant, limits, shared statistics
// and the values every build must carry; and the automatic tone's two tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/model.h"
#include "models/weights.h"
#include "tools/net.h"

namespace tools {
namespace {

namespace em = engine::model;

// Copies the bytes into floats, since a byte span promises no float alignment. A tail shorter than
// four bytes is dropped, which is why the tests check the length as well.
std::vector<float> values(std::span<const std::byte> bytes) {
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

TEST(ShippedSets, AreNubladoAThenBOfTheVariantWithStatistics) {
  const auto table = models::weight_sets();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].name, "nublado_a");
  EXPECT_EQ(table[1].name, "nublado_b");
  for (const auto& set : table) {
    // 254,360 floats of four bytes each.
    EXPECT_EQ(set.bytes.size(), 1'017'440u) << set.name;
    auto model = em::GridModel::from_bytes(set.bytes);
    ASSERT_TRUE(model.has_value()) << set.name;
    EXPECT_FALSE(model->base) << set.name;
    for (float v : values(set.bytes)) {
      ASSERT_TRUE(std::isfinite(v)) << set.name;
      // The bound on the size of a stored value; the ASSERT stops at the first value outside it
      // instead of reporting thousands.
      ASSERT_LE(std::abs(v), 2.56f) << set.name;
    }
  }
}

TEST(ShippedSets, ShareTheirStatisticsAndKeepThePinnedValues) {
  const auto table = models::weight_sets();
  ASSERT_EQ(table.size(), 2u);
  const auto a = values(table[0].bytes), b = values(table[1].bytes);
  // The lengths come first because the iterators and indices below reach into the whole set.
  ASSERT_EQ(a.size(), kValues);
  ASSERT_EQ(b.size(), kValues);
  // The means and deviations fill the set from kMeansAt to its end and must be the same in both
  // sets.
  EXPECT_TRUE(std::equal(a.begin() + kMeansAt, a.end(), b.begin() + kMeansAt));
  // Compared exactly: the trainer writes these same literals into the first two statistics, and
  // into the first weights and bias of set a.
  EXPECT_EQ(a[kMeansAt + 0], 0.07444f);
  EXPECT_EQ(a[kDevsAt + 0], 0.13111f);
  EXPECT_EQ(a[kMeansAt + 1], 0.06911f);
  EXPECT_EQ(a[kDevsAt + 1], 0.11041f);
  const auto& l0 = layout()[0];
  EXPECT_EQ(a[l0.weights_at + 0], -0.01603f);
  EXPECT_EQ(a[l0.weights_at + 1], 0.068659f);
  EXPECT_EQ(a[l0.weights_at + 2], -0.189561f);
  EXPECT_EQ(a[l0.weights_at + 3], -0.185944f);
  EXPECT_EQ(a[l0.biases_at], 0.172383f);
  // The two sets are fitted apart (split and seed), not copies.
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + kLayerValues, b.begin()));
}

}  // namespace
}  // namespace tools

// --- the automatic tone's tables --------------------------------------------------------------

#include <array>

#include "engine/auto_expo.h"
#include "engine/xmp/xmp.h"
#include "tools/autotone.h"

namespace tools {
namespace {

namespace em = engine::model;

// The included file is the initialiser: eight rows, one per setting, with one weight per image
// feature.
constexpr std::array<std::array<float, em::kFeatureCount>, 8> kStart =
#include "engine/xmp/auto_weights.inc"
    ;
// Rows as in kStart, but over the longer input of image features followed by the measured
// statistics.
constexpr std::array<std::array<float, tone::kInputs>, 8> kCorrection =
#include "engine/auto_expo_weights.inc"
    ;

// The values no fit may change, as the engine must carry them.
constexpr std::array<float, 8> kStartBias = {0.0891f,    5.15422f,  -45.80576f, 45.81573f,
                                             111.24081f, -10.66271f, 3.31726f,  6.2274f};
constexpr std::array<float, 8> kCorrectionBias = {1.0997169f, -0.52230877f, -11.957234f,
                                                  5.7243457f, 6.7559843f,   -16.70441f,
                                                  11.076383f, 1.6888146f};
constexpr std::array<float, 8> kCorrectionLimit = {0.6f,  3.0f,  40.0f, 40.0f,
                                                   50.0f, 25.0f, 10.0f, 6.0f};
// Ranges by setting, lowest here and highest in kHi; the first setting stays between -1.5 and 2.
constexpr std::array<float, 8> kLo = {-1.5f, -30.0f, -100.0f, 0.0f, -50.0f, -60.0f, -20.0f, -20.0f};
constexpr std::array<float, 8> kHi = {2.0f, 40.0f, 40.0f, 100.0f, 80.0f, 30.0f, 40.0f, 30.0f};

// Photos of different light: a bright gradient, a dark flat one and a high-contrast one.
std::vector<std::uint8_t> photo(int kind, std::uint32_t w, std::uint32_t h) {
  // Filled with 255 so that alpha stays opaque; the loop writes only the three colours.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4, 255);
  for (std::uint32_t i = 0; i < w * h; ++i) {
    const double u = double(i % w) / w, v = double(i / w) / h;
    const double base = kind == 0   ? 0.3 + 0.6 * u
                        : kind == 1 ? 0.05 + 0.1 * v
                                    : (u > 0.5 ? 0.95 : 0.02);
    // Green and blue are scaled apart, which gives a colour cast. For kind 0 at u = 0.5, v = 0 the
    // base is 0.6, giving 153, 107 and 115.
    px[i * 4 + 0] = static_cast<std::uint8_t>(std::lround(255 * base));
    px[i * 4 + 1] = static_cast<std::uint8_t>(std::lround(255 * base * (0.7 + 0.3 * v)));
    px[i * 4 + 2] = static_cast<std::uint8_t>(std::lround(255 * base * (1 - 0.5 * u)));
  }
  return px;
}

TEST(ShippedAutoTone, TablesKeepTheFixedWeightsAndAreFitted) {
  const float row0[] = {-0.01945f, 0.75815f, 0.03307f, 0.34896f, 0.48549f, 0.12538f};
  const float row1[] = {-1.74688f, -0.26894f, -1.11381f, 0.05671f};
  for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(kStart[0][j], row0[j]) << j;
  for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(kStart[1][j], row1[j]) << j;
  std::size_t fitted = 0;
  for (const auto& row : kStart) {
    for (float v : row) {
      ASSERT_TRUE(std::isfinite(v));
      // Counts the non-zero weights, so a table left mostly at zero fails the limits below.
      fitted += v != 0;
    }
  }
  std::size_t corrections = 0;
  for (const auto& row : kCorrection) {
    for (float v : row) {
      ASSERT_TRUE(std::isfinite(v));
      corrections += v != 0;
    }
  }
  // Beyond the ten quoted weights, and in every row of the correction.
  EXPECT_GT(fitted, 300u);
  EXPECT_GT(corrections, 8u * 60u);
}

// The engine computes its automatic values from these tables with the fixed biases, limits and
// ranges, and the trainer's own copy of that computation (what the fit aimed at) agrees.
TEST(ShippedAutoTone, EngineUsesTheTablesWithTheFixedBiasesAndLimits) {
  tone::Weights w;
  w.start = kStart;
  w.correction = kCorrection;
  for (int kind = 0; kind < 3; ++kind) {
    const auto px = photo(kind, 96, 64);
    const auto input = em::prepare_input(px, 96, 64);
    const auto s = em::image_features(input);
    const auto stats = engine::auto_expo::measure(px, 96, 64);
    std::array<float, 8> start{}, corrected{};
    std::array<float, tone::kInputs> in{};
    // The correction's input is the image features first and the measured values after them; the
    // table's columns follow this order.
    std::copy(s.begin(), s.end(), in.begin());
    std::copy(stats.values.begin(), stats.values.end(), in.begin() + em::kFeatureCount);
    for (std::size_t k = 0; k < 8; ++k) {
      float v = kStartBias[k];
      // Summed from the bias upwards in index order. Float addition depends on its order, and the
      // results are compared exactly below.
      for (std::size_t j = 0; j < em::kFeatureCount; ++j) v += kStart[k][j] * s[j];
      start[k] = std::clamp(v, kLo[k], kHi[k]);
      float x = kCorrectionBias[k];
      for (std::size_t j = 0; j < tone::kInputs; ++j) x += kCorrection[k][j] * in[j];
      const float c = std::clamp(x, -kCorrectionLimit[k], kCorrectionLimit[k]);
      // The correction is limited before it is added, and the sum is then held in range. For the
      // first setting a start of 1.8 and a correction of 0.9 give 1.8 + 0.6 = 2.4, which ends at
      // 2.
      corrected[k] = std::clamp(start[k] + c, kLo[k], kHi[k]);
    }
    // The engine's two functions are checked first, then the trainer's, against the same expected
    // arrays.
    EXPECT_EQ(engine::xmp::auto_settings(input), start) << kind;
    EXPECT_EQ(engine::auto_expo::corrected_settings(input, &stats), corrected) << kind;
    EXPECT_EQ(tone::start_values(w, s), start) << kind;
    EXPECT_EQ(tone::corrected_values(w, s, &stats), corrected) << kind;
  }
}

}  // namespace
}  // namespace tools
