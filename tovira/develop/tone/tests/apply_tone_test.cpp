/*
 * Checks that apply_tone moves a colour's luminance to the table's value and scales its distance
 * from grey by the chroma factor. The cases share a neutral filmic table whose chroma factors are
 * replaced by uneven ones, so a factor applied in the wrong place changes the output. Expected
 * values are worked out again from lookup and chroma_scale instead of being stored.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "tovira/develop/tone/tone.h"

namespace tovira_develop::tone {
namespace {

ToneLut chroma_lut() {
  ToneLut lut = filmic_lut(0, 0, 0, 1.0f, false);
  lut.chroma = {0.5f, 0.8f, 1.5f, 2.0f, 1.2f, 1.0f, 0.7f, 0.4f};
  return lut;
}

double luminance(const std::array<double, 3>& c) {
  return 0.2627 * c[0] + 0.678 * c[1] + 0.0593 * c[2];
}

TEST(ApplyTone, GreyAndBlackInputs) {
  const ToneLut lut = chroma_lut();
  for (const double v : {1e-3, 0.05, 0.18, 0.9, 4.0}) {
    const auto out = apply_tone({v, v, v}, lut);
    // Summed in the same order as in apply_tone, so that both round to the same float before the
    // lookup.
    const double d = lut.lookup(static_cast<float>(0.2627 * v + 0.678 * v + 0.0593 * v));
    for (const double o : out) EXPECT_NEAR(o, d, 1e-7) << v;
  }
  for (const std::array<double, 3> black : {std::array<double, 3>{0, 0, 0}, {-1, -1, -1},
                                            {-0.5, 0.0, -2.0}}) {
    EXPECT_EQ(apply_tone(black, lut), (std::array<double, 3>{0, 0, 0}));
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // std::max(NaN, 0.0) returns the NaN, so black comes from the failed luminance test here, not
  // from the channel clamp.
  EXPECT_EQ(apply_tone({nan, nan, nan}, lut), (std::array<double, 3>{0, 0, 0}));
}

TEST(ApplyTone, DarkEndFallsLinearly) {
  const ToneLut lut = chroma_lut();
  // The luminance of stop -14, the table's first entry. A quarter and an eighth of it both lie
  // below the table, so their outputs must differ by a factor of 2.
  const double first = 0.18 * std::exp2(-14.0);
  const double a = apply_tone({first / 4, first / 4, first / 4}, lut)[1];
  const double b = apply_tone({first / 8, first / 8, first / 8}, lut)[1];
  EXPECT_GT(a, 0.0);
  EXPECT_NEAR(a / b, 2.0, 1e-5);
  // Luminances at or below 2^-150 render to exactly black.
  EXPECT_EQ(apply_tone({1e-46, 1e-46, 1e-46}, lut), (std::array<double, 3>{0, 0, 0}));
}

TEST(ApplyTone, ColourKeepsLuminanceAndScalesChroma) {
  const ToneLut lut = chroma_lut();
  const std::array<double, 3> in{0.30, 0.12, 0.05};
  const double y = luminance(in);
  const auto out = apply_tone(in, lut);
  const double d = lut.lookup(static_cast<float>(y));
  const double s = lut.chroma_scale(static_cast<float>(d));
  // The display luminance is the table's value; each channel's distance from grey is the
  // input's relative distance times d times the chroma factor.
  EXPECT_NEAR(luminance(out), d, 1e-9);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(out[k] - d, s * (in[k] / y - 1.0) * d, 1e-12) << k;
  }
  // A negative channel reads as 0.
  const auto clamped = apply_tone({0.30, -0.2, 0.05}, lut);
  EXPECT_EQ(clamped, apply_tone({0.30, 0.0, 0.05}, lut));
}

}  // namespace
}  // namespace tovira_develop::tone
