#include "rawload/camera_preview/dro.h"

#include <gtest/gtest.h>

#include <cmath>

namespace rawload::camera_preview {
namespace {

// y = top * x / (x + 0.1) at 32 scene values from 0.01 to 0.6.
CameraTone curve(float top) {
  std::array<CameraTone::Knot, 32> k{};
  for (std::size_t i = 0; i < 32; ++i) {
    const float x = 0.01f * std::pow(60.0f, static_cast<float>(i) / 31.0f);
    k[i] = {x, top * x / (x + 0.1f)};
  }
  return *CameraTone::from_knots(k);
}

TEST(DroOffTone, WithoutMakerCurveOrBelowIt) {
  const CameraTone fitted = curve(0.8f);
  EXPECT_EQ(dro_off_tone(fitted, std::nullopt).knots, fitted.knots);
  // Below the maker's curve everywhere with a gentle top: unchanged.
  const CameraTone lowered = dro_off_tone(fitted, curve(0.95f));
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_FLOAT_EQ(lowered.knots[i][1], fitted.knots[i][1]) << i;
  }
}

TEST(DroOffTone, ShadowsTakeTheMakerValues) {
  // The fitted curve lifts the shadows above the maker's; its top lies below.
  std::array<CameraTone::Knot, 32> k = curve(0.8f).knots;
  const CameraTone maker = curve(0.85f);
  for (std::size_t i = 0; i < 8; ++i) k[i][1] = maker.knots[i][1] + 0.003f;
  CameraTone fitted = *CameraTone::from_knots(k);
  fitted.chroma = {1.1f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.9f};
  const CameraTone out = dro_off_tone(fitted, maker);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(out.knots[i][1], maker.eval(k[i][0])) << i;
  for (std::size_t i = 8; i < 32; ++i) EXPECT_FLOAT_EQ(out.knots[i][1], fitted.knots[i][1]) << i;
  EXPECT_EQ(out.chroma, fitted.chroma);

  // A chroma value the camera tone rules refuse keeps the input whole.
  CameraTone odd = fitted;
  odd.chroma[3] = 4.5f;
  EXPECT_EQ(dro_off_tone(odd, maker).knots, odd.knots);
}

TEST(DroOffTone, SteepTopRaisedByTheSlopeRuleIsRefused) {
  // The last segment is steeper than 16: the slope rule raises knot 30 above the input,
  // making the candidate brighter between knots 29 and 31, so the input comes back.
  std::array<CameraTone::Knot, 32> k = curve(0.5f).knots;
  k[31] = {k[30][0] + 0.001f, k[30][1] + 0.2f};
  const CameraTone fitted = *CameraTone::from_knots(k);
  const CameraTone maker = curve(0.9f);
  EXPECT_EQ(dro_off_tone(fitted, maker).knots, fitted.knots);
}

}  // namespace
}  // namespace rawload::camera_preview
