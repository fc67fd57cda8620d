/*
 * Runs from_knots on lists it must refuse, then checks eval and slope on small curves built
 * through the spline helper. The curves cover the identity, rising knots, a flat side, a peak and
 * values past the unit range, with expected slopes worked out from the secants of the neighbouring
 * knots.
 */
#include "sandrel/raw/tone_spline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sandrel_raw::profile {
namespace {

ToneSpline spline(std::vector<ToneSpline::Knot> knots) {
  auto s = ToneSpline::from_knots(std::move(knots));
  EXPECT_TRUE(s.has_value());
  // EXPECT_TRUE records a failure without leaving the helper, so a refused list falls back to the
  // identity and the test can run on.
  return s.value_or(*ToneSpline::from_knots({{0, 0}, {1, 1}}));
}

TEST(ToneSplineKnots, UnusableListsAreRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // In order: no knots, one knot, falling x, repeated x at the start, repeated x in the middle,
  // NaN x and infinite x.
  for (const std::vector<ToneSpline::Knot>& k :
       {std::vector<ToneSpline::Knot>{}, {{0.5f, 0.5f}}, {{1, 1}, {0, 0}}, {{0, 0}, {0, 1}},
        {{0, 0}, {0.5f, 0.4f}, {0.5f, 0.6f}, {1, 1}}, {{0, 0}, {nan, 0.5f}, {1, 1}},
        {{0, 0}, {inf, 1}}}) {
    EXPECT_FALSE(ToneSpline::from_knots(k).has_value()) << k.size();
  }
  EXPECT_TRUE(ToneSpline::from_knots({{0, 0}, {1, 1}}).has_value());
}

TEST(ToneSplineEval, IdentityEndsAndKnots) {
  const ToneSpline id = spline({{0, 0}, {1, 1}});
  EXPECT_EQ(id.slope(0), 1.0f);
  EXPECT_EQ(id.slope(1), 1.0f);
  for (float x : {0.0f, 0.1f, 0.37f, 0.5f, 0.9f, 1.0f}) EXPECT_NEAR(id.eval(x), x, 1e-6f);

  const ToneSpline s = spline({{0.1f, 0.05f}, {0.3f, 0.4f}, {0.6f, 0.7f}, {0.9f, 0.95f}});
  for (const auto& [x, y] : s.knots()) EXPECT_FLOAT_EQ(s.eval(x), y);
  EXPECT_EQ(s.eval(-2.0f), 0.05f);
  EXPECT_EQ(s.eval(0.0f), 0.05f);
  EXPECT_EQ(s.eval(0.95f), 0.95f);
  EXPECT_EQ(s.eval(5.0f), 0.95f);
  EXPECT_TRUE(std::isnan(s.eval(std::numeric_limits<float>::quiet_NaN())));
  // Monotone between rising knots.
  float last = s.eval(0.1f);
  for (int i = 1; i <= 80; ++i) {
    const float y = s.eval(0.1f + 0.8f * static_cast<float>(i) / 80.0f);
    EXPECT_GE(y, last);
    last = y;
  }
  // Harmonic mean of the neighbouring secants (1.75 and 1).
  EXPECT_NEAR(s.slope(1), 2.0f / (1.0f / 1.75f + 1.0f), 1e-6f);
}

TEST(ToneSplineEval, FlatSideAndExtremumHaveSlopeZero) {
  // The secants around knot 1 are 1.6 and 0. With slope 0 at both ends of the flat segment the
  // curve stays at 0.8 there, and the tolerance takes up rounding.
  const ToneSpline flat = spline({{0, 0}, {0.5f, 0.8f}, {1, 0.8f}});
  EXPECT_EQ(flat.slope(1), 0.0f);
  for (int i = 0; i <= 50; ++i) {
    EXPECT_LE(flat.eval(0.5f + 0.01f * static_cast<float>(i)), 0.8f + 1e-6f);
  }
  // Secants 1.4 and -1.2 differ in sign, so the middle knot is a local maximum and the curve must
  // not rise above it on either side.
  const ToneSpline peak = spline({{0, 0.2f}, {0.5f, 0.9f}, {1, 0.3f}});
  EXPECT_EQ(peak.slope(1), 0.0f);
  EXPECT_LE(peak.eval(0.45f), 0.9f);
  EXPECT_LE(peak.eval(0.55f), 0.9f);
}

TEST(ToneSplineEval, ResultIsClampedToUnitRange) {
  // Steep end secants overshoot 1 and undershoot 0 inside the end segments.
  const ToneSpline s = spline({{0, 0.9f}, {0.1f, 1.0f}, {0.2f, 0.1f}, {0.3f, 0.0f}});
  for (int i = 0; i <= 300; ++i) {
    const float y = s.eval(0.001f * static_cast<float>(i));
    EXPECT_GE(y, 0.0f);
    EXPECT_LE(y, 1.0f);
  }
  // Knots above 1 are accepted. Halfway between 1.2 and 1.3 the unclamped curve is about 1.26,
  // which eval returns as 1.
  const ToneSpline over = spline({{0, 0.5f}, {0.5f, 1.2f}, {1, 1.3f}});
  EXPECT_EQ(over.eval(0.75f), 1.0f);
}

}  // namespace
}  // namespace sandrel_raw::profile
