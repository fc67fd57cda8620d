/*
 * Checks which knots and chroma factors CameraTone accepts and what its two evaluators return. The
 * cases start from one valid ramp and change a single entry, so each verdict rests on that entry.
 * The evaluators must agree up to the last knot; past it eval follows an exponential shoulder and
 * eval_extended a rational one, and both are compared with closed formulas.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tovira/develop/tone/tone.h"

namespace tovira_develop::tone {
namespace {

using Knots = std::array<CameraTone::Knot, 32>;

// The knots run from (0.05, 0) to (1.6, 0.93) with slope 0.6 throughout, and the cases below count
// on these neighbours: knot 5 moved to x 0.25 is refused because knot 4 is already there.
Knots ramp() {
  Knots k{};
  for (std::size_t i = 0; i < 32; ++i) {
    k[i] = {0.05f * static_cast<float>(i + 1), 0.03f * static_cast<float>(i)};
  }
  return k;
}

TEST(CameraTone, KnotValidation) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(CameraTone::from_knots(ramp()).has_value());  // y0 = 0 is accepted
  struct Case {
    std::size_t index;
    CameraTone::Knot knot;
    bool accepted;
  };
  const Case cases[] = {
      {0, {0.0f, 0.0f}, false},           // first x must be above 0
      {5, {0.25f, 0.15f}, false},         // equal to the previous x
      {5, {0.3f, 0.12f}, true},           // equal to the previous y
      {5, {0.3f, 0.11f}, false},          // y falls
      {31, {1.6f, 1.0f}, false},          // y reaches 1
      {31, {1.6f, 0.9999999f}, true},
      {0, {-0.01f, 0.0f}, false},
      {0, {0.05f, -0.01f}, false},
      {7, {kNan, 0.21f}, false},
      {31, {kInf, 0.95f}, false},
  };
  for (const Case& c : cases) {
    Knots k = ramp();
    k[c.index] = c.knot;
    EXPECT_EQ(CameraTone::from_knots(k).has_value(), c.accepted)
        << c.index << " " << c.knot[0] << " " << c.knot[1];
  }
}

TEST(CameraTone, ChromaValidation) {
  const CameraTone tone = *CameraTone::from_knots(ramp());
  for (float c : tone.chroma) EXPECT_EQ(c, 1.0f);
  struct Case {
    float value;
    bool accepted;
  };
  const Case cases[] = {{4.0f, true},   {4.0000005f, false}, {-0.0f, true},
                        {-1e-45f, false}, {std::nanf(""), false},
                        {std::numeric_limits<float>::infinity(), false}, {0.0f, true}};
  for (const Case& c : cases) {
    std::array<float, 8> chroma{};
    chroma.fill(1.0f);
    // The other seven factors stay at 1, so one bad factor must be enough to refuse the whole set.
    chroma[3] = c.value;
    const auto made = CameraTone::make(tone.knots, chroma);
    EXPECT_EQ(made.has_value(), c.accepted) << c.value;
    if (made) {
      EXPECT_EQ(made->chroma, chroma);
    }
  }
}

TEST(CameraTone, EvalSegmentsAndShoulder) {
  Knots k = ramp();
  // The ramp's first y is 0, which would make the stretch below the first knot flat. With 0.02
  // there it has slope 0.4, so eval(0.025) must give 0.01.
  k[0] = {0.05f, 0.02f};
  const CameraTone tone = *CameraTone::from_knots(k);
  for (float x : {0.0f, -1.0f, std::nanf(""), std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(tone.eval(x), 0.0f) << x;
  }
  EXPECT_FLOAT_EQ(tone.eval(0.025f), 0.01f);
  EXPECT_FLOAT_EQ(tone.eval(0.125f), 0.045f);  // between knots 1 and 2
  const float x31 = k[31][0];
  const float y31 = k[31][1];
  EXPECT_FLOAT_EQ(tone.eval(x31), y31);
  EXPECT_FLOAT_EQ(tone.eval_extended(x31), y31);
  EXPECT_NEAR(tone.eval(std::nextafter(x31, 10.0f)), y31, 1e-6f);
  EXPECT_NEAR(tone.eval_extended(std::nextafter(x31, 10.0f)), y31, 1e-6f);
  // Far past the last knot both shoulders round to 1 in floats, never above.
  EXPECT_LT(tone.eval(1.7f), 1.0f);
  EXPECT_LT(tone.eval_extended(10.0f), 1.0f);
  for (float x : {2.0f, 10.0f, 1e6f, 3e38f}) {
    EXPECT_LE(tone.eval(x), 1.0f);
    EXPECT_LE(tone.eval_extended(x), 1.0f);
    EXPECT_GT(tone.eval_extended(x), y31);
  }
  // Infinity does not count as a very bright value: 3e38 still gives more than y31, while infinity
  // gives 0.
  EXPECT_EQ(tone.eval_extended(std::numeric_limits<float>::infinity()), 0.0f);
  // The exponential shoulder starts with the last segment's slope (0.6 here).
  const float d = 1e-3f;
  EXPECT_NEAR((tone.eval(x31 + d) - y31) / d, 0.6f, 1e-2f);
  EXPECT_NEAR((tone.eval_extended(x31 + d) - y31) / d, 0.6f, 1e-2f);
  // The rational shoulder approaches 1 more slowly.
  EXPECT_LT(tone.eval_extended(4.0f), tone.eval(4.0f));
}

TEST(CameraTone, FlatLastSegment) {
  Knots k = ramp();
  // Both last knots now have y 0.9, so the last segment's slope is 0 and the shoulders cannot take
  // their starting slope from it.
  k[31][1] = k[30][1];
  const CameraTone tone = *CameraTone::from_knots(k);
  const float x31 = k[31][0];
  const float y31 = k[31][1];
  const float x = x31 + 0.5f;
  // The exponential shoulder still climbs, at a rate of 0.1: half a unit past the knot it gives 1
  // - 0.1 * exp(-0.5), about 0.939.
  EXPECT_FLOAT_EQ(tone.eval(x), 1.0f - (1.0f - y31) * std::exp(-0.5f * 0.1f / (1.0f - y31)));
  // Only the logarithmic term, at the rate 0.1 * x31 / (1 - y31).
  const float h = 0.1f * x31 / (1.0f - y31);
  const double eps = static_cast<double>(x / x31) - 1.0;
  // With x 2.1 and x31 1.6, eps is 0.3125 and h is 1.6, so l is about 1.065 and the expected value
  // about 0.906.
  const double l = 1.0 + h * (eps - std::log(1.0 + eps));
  EXPECT_NEAR(tone.eval_extended(x), 1.0 - (1.0 - y31) / l, 1e-6);
}

}  // namespace
}  // namespace tovira_develop::tone
