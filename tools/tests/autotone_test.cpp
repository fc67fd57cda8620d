// The auto-tone fit's own pieces: the tone measures of a render and the two ridge stages.
#include <gtest/gtest.h>

#include <cmath>

#include "tools/autotone.h"

namespace tools::tone {
namespace {

namespace em = engine::model;

Image flat(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Image im{std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 255), w, h};
  for (std::size_t i = 0; i < im.rgba.size(); i += 4) {
    im.rgba[i] = r;
    im.rgba[i + 1] = g;
    im.rgba[i + 2] = b;
  }
  return im;
}

TEST(ToneMeasure, LightnessPercentilesAndChroma) {
  // sRGB 119 is L* 50; black and white are 0 and 100.
  const Measure grey = measure(flat(8, 8, 119, 119, 119));
  EXPECT_NEAR(grey.median, 50.0, 0.1);
  EXPECT_NEAR(grey.low, 50.0, 0.1);
  EXPECT_NEAR(grey.chroma, 0.0, 0.05);
  // Half black, half white: 1 % at 0, 99 % at 100.
  Image split = flat(10, 10, 0, 0, 0);
  for (std::size_t i = 200; i < split.rgba.size(); i += 4) {
    split.rgba[i] = split.rgba[i + 1] = split.rgba[i + 2] = 255;
  }
  const Measure s = measure(split);
  EXPECT_EQ(s.low, 0.0);
  EXPECT_EQ(s.high, 100.0);
  // Pure sRGB red: L* 53.2, C*ab 104.6.
  const Measure red = measure(flat(4, 4, 255, 0, 0));
  EXPECT_NEAR(red.median, 53.24, 0.1);
  EXPECT_NEAR(red.chroma, 104.55, 0.2);
}

// Rows whose targets follow the features: the fit keeps the quoted weights, gets near the
// targets on photos it did not see, gives the same bits when run again, and the correction
// takes up what the starting point leaves.
TEST(ToneFit, RecoversTargetsKeepsQuotedWeightsAndRepeats) {
  std::vector<Row> rows;
  for (std::uint32_t p = 0; p < 12; ++p) {
    for (std::uint32_t v = 0; v < 4; ++v) {
      Row r;
      r.photo = p;
      r.variant = v;
      const double t = 0.1 + 0.8 * ((p * 7 + v * 3) % 11) / 10.0;
      const double u = ((p * 5 + v) % 7) / 6.0;
      for (std::size_t j = 0; j < em::kFeatureCount; ++j) {
        r.features[j] = static_cast<float>(std::sin(1.0 + j) * t + std::cos(2.0 + j) * u + 0.5);
      }
      for (std::size_t j = 0; j < engine::auto_expo::kStatCount; ++j) {
        r.stats.values[j] = static_cast<float>(t * (j % 3) * 0.2 + u * 0.1);
      }
      r.target.sliders = {static_cast<float>(1.5 * t - 0.6), static_cast<float>(10 * u),
                          static_cast<float>(-30 * t), static_cast<float>(20 + 30 * u),
                          static_cast<float>(10 * t), static_cast<float>(-10 * u),
                          static_cast<float>(8 * t), static_cast<float>(4 * u)};
      rows.push_back(r);
    }
  }
  std::vector<std::uint32_t> train;
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    if (!held_out(rows[i].photo)) train.push_back(i);
  }
  const Weights w = fit(rows, train);
  for (std::size_t k = 0; k < 2; ++k) {
    const auto q = quoted_row(k);
    for (std::size_t j = 0; j < q.size(); ++j) EXPECT_EQ(w.start[k][j], q[j]);
  }
  const Weights again = fit(rows, train);
  EXPECT_EQ(again.start, w.start);
  EXPECT_EQ(again.correction, w.correction);

  double base_err = 0, fit_err = 0;
  std::size_t n = 0;
  for (const Row& r : rows) {
    if (!held_out(r.photo)) continue;
    const Sliders got = corrected_values(w, r.features, &r.stats);
    const Sliders none = corrected_values(Weights{}, r.features, &r.stats);
    base_err += std::abs(none[0] - r.target.sliders[0]) + std::abs(none[2] - r.target.sliders[2]);
    fit_err += std::abs(got[0] - r.target.sliders[0]) + std::abs(got[2] - r.target.sliders[2]);
    ++n;
  }
  ASSERT_GT(n, 0u);
  EXPECT_LT(fit_err, 0.2 * base_err);
}

}  // namespace
}  // namespace tools::tone
