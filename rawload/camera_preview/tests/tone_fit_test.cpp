/*
 * Fits tone curves to synthetic scene and display pairs whose true curve is known, then compares
 * the knots with that curve. Each repair is provoked on its own: falling medians, segments that
 * are too steep, a toe that lacks dark samples, and knots that can be dropped. Inputs that cannot
 * support a fit have to give an empty result rather than a poor curve. The expected numbers follow
 * from how the inputs are built, so changing a generator means working them out again.
 */
#include "rawload/camera_preview/tone_fit.h"

#include <gtest/gtest.h>

#include <cmath>

#include "rawload/camera_preview/knots.h"

namespace rawload::camera_preview {
namespace {

// n pairs with scenes spread log-uniformly over [lo, lo * span] and display = f(scene).
template <class F>
std::vector<TonePair> curve_pairs(std::size_t n, double lo, double span, F f) {
  std::vector<TonePair> out;
  for (std::size_t i = 0; i < n; ++i) {
    // The last index gives exactly lo * span, so both ends are included. At least two pairs are
    // needed, as n = 1 would divide zero by zero.
    const double s = lo * std::pow(span, static_cast<double>(i) / static_cast<double>(n - 1));
    out.push_back({s, f(s)});
  }
  return out;
}

TEST(ToneFit, TooFewOrDegeneratePairs) {
  const auto square = [](double s) { return s * s; };
  EXPECT_FALSE(fit_tone(curve_pairs(127, 0.05, 10, square)));
  EXPECT_FALSE(fit_tone_curve(true, curve_pairs(127, 0.05, 10, square)));
  // One more than the 127 refused above, so what is tested here is the lack of any spread in the
  // scene values.
  const std::vector<TonePair> same(128, TonePair{0.2, 0.3});
  EXPECT_FALSE(fit_tone(same));
  EXPECT_FALSE(fit_tone_curve(true, same));
  auto bad = curve_pairs(200, 0.05, 10, square);
  bad[7].scene = 0.0;
  EXPECT_FALSE(fit_tone(bad));
  // Makes the scene value positive again, so that the NaN set next is the only bad entry.
  bad[7].scene = 0.1;
  bad[9].display = std::nan("");
  EXPECT_FALSE(fit_tone_curve(true, bad));
}

TEST(ToneFit, QuantilesAndMediansFollowASmoothCurve) {
  const auto f = [](double s) { return 0.9 * s / (s + 0.2); };
  const auto p = curve_pairs(3200, 0.01, 60, f);
  // Both settings of the flag have to recover the same smooth curve within 0.002. With 3200 pairs
  // there are 100 for each of the 32 knots.
  for (const bool cm : {false, true}) {
    const auto tone = fit_tone_curve(cm, p);
    ASSERT_TRUE(tone) << cm;
    for (const auto& k : tone->knots) EXPECT_NEAR(k[1], f(k[0]), 2e-3) << cm;
    for (const float c : tone->chroma) EXPECT_EQ(c, 1.0f);
  }
}

TEST(ToneFit, MediansArePooledWhenTheyFall) {
  std::vector<TonePair> p;
  for (std::size_t k = 0; k < 32; ++k) {
    // Group centres are 10 percent apart while a group spans 0.7 percent, so the 32 groups of
    // eight do not overlap in scene order and each one supplies one knot.
    const double x = 0.02 * std::pow(1.1, static_cast<double>(k));
    double y = 2.0 * x;
    if (k == 20) y = 0.30;
    if (k == 21) y = 0.28;
    for (std::size_t j = 0; j < 8; ++j) p.push_back({x * (1.0 + 0.001 * static_cast<double>(j)), y});
  }
  const auto tone = fit_tone_curve(true, p);
  ASSERT_TRUE(tone);
  // The medians 0.30 and 0.28 fall, so both become their mean, 0.29. The neighbours, about 0.245
  // and 0.326, already fit around that and are left alone.
  EXPECT_FLOAT_EQ(tone->knots[20][1], 0.29f);
  EXPECT_FLOAT_EQ(tone->knots[21][1], 0.29f);
  EXPECT_FLOAT_EQ(tone->knots[19][1], static_cast<float>(2.0 * 0.02 * std::pow(1.1, 19)));
  // The eight scene factors run from 1.000 to 1.007. The expected 1.004 is the upper of the two
  // middle ones, not their average of 1.0035.
  EXPECT_FLOAT_EQ(tone->knots[20][0], static_cast<float>(0.02 * std::pow(1.1, 20) * 1.004));
}

// With y = x^e the slope between log x and log y is e along the whole curve, so the argument sets
// the elasticity directly.
Knots power_knots(double e) {
  Knots k{};
  for (std::size_t i = 0; i < 32; ++i) {
    const double x = 0.05 * std::pow(1.08, static_cast<double>(i));
    k[i] = {static_cast<float>(x), static_cast<float>(std::pow(x, e))};
  }
  return k;
}

TEST(ToneFit, ElasticityRepairs) {
  const std::vector<TonePair> none;
  // Elasticity 2 everywhere: unchanged after the first pass.
  const Knots gentle = power_knots(2.0);
  EXPECT_EQ(limit_elasticity(gentle, none), gentle);

  // One jump in the middle becomes a log-log line over the smallest window that is not steep.
  Knots jump = power_knots(1.0);
  // Raising the upper half makes only the segment from knot 15 to 16 steep: its elasticity is
  // about 5.9, against a limit of 4.
  for (std::size_t i = 16; i < 32; ++i) jump[i][1] += 0.08f;
  const auto fixed = limit_elasticity(jump, none);
  ASSERT_TRUE(fixed);
  std::size_t moved = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    if ((*fixed)[i][1] != jump[i][1]) {
      ++moved;
      EXPECT_GE(i, 12u);
      EXPECT_LE(i, 19u);
    }
  }
  EXPECT_GT(moved, 0u);
  for (std::size_t i = 0; i < 31; ++i) {
    // The 0.002 added to the display value keeps the logarithm finite at zero and has to match the
    // measure used by the repair. The extra 1e-4 allows for single-precision knots.
    const double e = (std::log((*fixed)[i + 1][1] + 0.002) - std::log((*fixed)[i][1] + 0.002)) /
                     (std::log((*fixed)[i + 1][0]) - std::log((*fixed)[i][0]));
    EXPECT_LE(e, 4.0 + 1e-4) << i;
  }

  // A steep first segment: the raise below and the line compete on the pairs; the line wins
  // without pairs (a tie) and the raise wins when the pairs follow it.
  Knots steep = power_knots(1.0);
  // A first display value of zero makes the first segment far too steep, about 43.
  steep[0][1] = 0.0f;
  const auto line = limit_elasticity(steep, none);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)[0][1], 0.0f);
  EXPECT_LT((*line)[1][1], steep[1][1]);
  std::vector<TonePair> along;
  for (int i = 0; i < 50; ++i) {
    // The largest exponent is 0.6 * 49 = 29.4, so the pairs stay within the 32 knots.
    const double x = 0.05 * std::pow(1.08, 0.6 * i);
    along.push_back({x, x});
  }
  const auto raised = limit_elasticity(steep, along);
  ASSERT_TRUE(raised);
  EXPECT_GT((*raised)[0][1], 0.04f);
  EXPECT_EQ((*raised)[1][1], steep[1][1]);
}

TEST(ToneFit, RankCorrelation) {
  std::vector<SamplePair> rising, falling, flat;
  for (int i = 0; i < 20; ++i) {
    const double a = 0.01 * (i + 1);
    rising.push_back({{a, a, a}, {a * a, a * a, a * a}});
    falling.push_back({{a, a, a}, {1 - a, 1 - a, 1 - a}});
    // Equal scene values have no rank variation, and the correlation is then defined as 0 instead
    // of dividing by zero.
    flat.push_back({{0.3, 0.3, 0.3}, {a, a, a}});
  }
  EXPECT_DOUBLE_EQ(luminance_rank_correlation(rising), 1.0);
  EXPECT_DOUBLE_EQ(luminance_rank_correlation(falling), -1.0);
  EXPECT_EQ(luminance_rank_correlation(flat), 0.0);
  EXPECT_EQ(luminance_rank_correlation({}), 0.0);
}

TEST(ToneFit, ToeRefit) {
  // The current curve is a plain quantile fit of bright pixels; the records reach far into the
  // shadows along the same curve.
  const auto f = [](double s) { return 0.9 * s / (s + 0.05); };
  const auto bright = curve_pairs(400, 0.02, 20, f);
  const auto current = fit_tone(bright);
  ASSERT_TRUE(current);
  std::vector<ToneRecord> records;
  const auto all = curve_pairs(900, 2e-4, 2000, f);
  for (std::size_t i = 0; i < all.size(); ++i) {
    records.push_back({all[i].scene, all[i].display, i % 3 == 0});
  }
  const auto refit = refit_toe(current, records, false);
  ASSERT_TRUE(refit);
  // The refit has to begin at a darker scene value than the fit made from bright pairs alone,
  // which start at 0.02.
  EXPECT_LT(refit->knots[0][0], current->knots[0][0]);
  EXPECT_FALSE(refit_toe(std::nullopt, {}, false));
  // Too few dark records: the current curve stays.
  std::vector<ToneRecord> few(records.begin(), records.begin() + 90);
  // The records rise in scene value, so the first 90 are the darkest ones, all below 0.0005.
  EXPECT_EQ(refit_toe(current, few, false)->knots, current->knots);
}

TEST(ToneKnots, StraightInTheDisplayOrCorners) {
  Knots straight{};
  for (std::size_t i = 0; i < 32; ++i) {
    const float x = 0.03f * static_cast<float>(i + 1);
    straight[i] = {x, 0.9f * x};
  }
  // The first of the result repeats the request. Asking for 0 still leaves 31 knots, the same as
  // asking for 1, and 30 leaves just the two ends.
  for (const std::uint64_t n : {0u, 1u, 10u, 30u}) {
    const auto r = reduce_tone_knots(straight, n);
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->first, n);
    EXPECT_EQ(r->second.size(), n == 0 ? 31u : 32u - n);
    EXPECT_EQ(r->second.front(), straight.front());
    EXPECT_EQ(r->second.back(), straight.back());
  }
  Knots zigzag{};
  for (std::size_t i = 0; i < 32; ++i) {
    // Display steps alternate between 0.03 and 0.01, so every inner knot is a corner and not even
    // one can be dropped.
    zigzag[i] = {0.03f * static_cast<float>(i + 1), 0.02f * static_cast<float>(i) + (i % 2 ? 0.01f : 0.0f)};
  }
  EXPECT_FALSE(reduce_tone_knots(zigzag, 1));
}

}  // namespace
}  // namespace rawload::camera_preview
