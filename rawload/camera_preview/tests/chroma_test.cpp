/*
 * Fits the chroma curve to synthetic pairs whose right answer is known: each JPEG colour is the
 * look's own prediction pushed away from grey by one gain. The fit should recover that gain, or
 * give nothing when samples or improvement are lacking.
 */
#include "rawload/camera_preview/chroma.h"

#include <gtest/gtest.h>

#include <cmath>

#include "rawload/camera_preview/measures.h"

namespace rawload::camera_preview {
namespace {

CameraTone plain_tone() {
  std::array<CameraTone::Knot, 32> k{};
  for (std::size_t i = 0; i < 32; ++i) {
    // Scene values run in equal ratios from 0.01 to 1, display values from about 0.043 to 0.75.
    const double x = 0.01 * std::pow(100.0, static_cast<double>(i) / 31.0);
    k[i] = {static_cast<float>(x), static_cast<float>(0.9 * x / (x + 0.2))};
  }
  return *CameraTone::from_knots(k);
}

// n pairs of varied colours whose JPEG is the look's prediction with its distance from grey
// times `gain`.
std::vector<SamplePair> pairs_with_chroma(std::size_t n, double gain) {
  const ToneLut table = tone_table(plain_tone());
  std::vector<SamplePair> out;
  for (std::size_t i = 0; i < n; ++i) {
    // 37 shares no factor with the counts used here, so every brightness step from 0.05 to just
    // under 0.95 appears once, in scattered order.
    const double l = 0.05 + 0.9 * static_cast<double>((i * 37) % n) / static_cast<double>(n);
    const Rgb raw{l * 1.3, l * 0.9, l * (0.6 + 0.5 * static_cast<double>(i % 5) / 4.0)};
    const Rgb p = tovira_develop::tone::apply_tone(raw, table);
    const double y = luminance(p);
    out.push_back({raw, {y + gain * (p[0] - y), y + gain * (p[1] - y), y + gain * (p[2] - y)}});
  }
  return out;
}

TEST(ChromaCurve, NeedsSixtyFourSamplesAndAStrictGain) {
  const CameraLook look{Mat3::identity(), std::nullopt, plain_tone()};
  // Every third pair, from index 0, is held out: 95 pairs lose 32 and leave 63, 96 also lose 32.
  EXPECT_FALSE(fit_chroma_curve(pairs_with_chroma(95, 2.0), look));  // 63 training samples
  EXPECT_TRUE(fit_chroma_curve(pairs_with_chroma(96, 2.0), look));   // 64
  // A JPEG exactly as predicted: every gain 1, no improvement, nothing.
  EXPECT_FALSE(fit_chroma_curve(pairs_with_chroma(300, 1.0), look));
  EXPECT_FALSE(fit_chroma_curve(pairs_with_chroma(2, 2.0), look));
}

TEST(ChromaCurve, TwiceAsColourful) {
  const CameraLook look{Mat3::identity(), std::nullopt, plain_tone()};
  const auto tone = fit_chroma_curve(pairs_with_chroma(900, 2.0), look);
  ASSERT_TRUE(tone);
  EXPECT_EQ(tone->knots, look.tone.knots);
  bool some_near_two = false;
  for (const float g : tone->chroma) {
    EXPECT_LE(g, 2.0f);
    EXPECT_GE(g, 1.0f);
    some_near_two = some_near_two || g > 1.9f;
  }
  EXPECT_TRUE(some_near_two);
}

}  // namespace
}  // namespace rawload::camera_preview
