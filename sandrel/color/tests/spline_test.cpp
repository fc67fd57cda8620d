/*
 * Pins down the contract of the spline: which input points survive, what slopes they get and what
 * the curve returns between, at and beyond its knots. The first tests inspect the knots left after
 * filtering, sorting and merging. The later ones sample the curve or check the slope limits. Exact
 * comparisons are deliberate where a stored knot value must come back unchanged.
 */
#include "sandrel/color/spline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace sandrel_color::spline {
namespace {

using Points = std::vector<std::pair<double, double>>;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Spline, TooFewUsablePointsGiveTheIdentity) {
  // Each list ends with fewer than two knots: no points, a single point, only non-finite pairs,
  // two points 1e-10 apart that merge into one, and one finite point beside a NaN pair.
  const Points inputs[] = {{},
                           {{0.3, 0.7}},
                           {{kNan, 0.5}, {0.5, kInf}, {-kInf, 0.0}},
                           {{0.5, 0.1}, {0.5 + 1e-10, 0.9}},
                           {{0.2, 0.4}, {kNan, kNan}}};
  for (const auto& in : inputs) {
    const Spline s = Spline::make(in);
    EXPECT_EQ(s.xs, (std::vector<double>{0, 1}));
    EXPECT_EQ(s.ys, (std::vector<double>{0, 1}));
    EXPECT_EQ(s.slopes, (std::vector<double>{1, 1}));
    EXPECT_DOUBLE_EQ(s.eval(0.25), 0.25);
    EXPECT_EQ(s.eval(-3), 0.0);
    EXPECT_EQ(s.eval(7), 1.0);
  }
  EXPECT_DOUBLE_EQ(Spline{}.eval(0.25), 0.25);
}

TEST(Spline, NearDuplicatesKeepTheFirstAfterSorting) {
  // The point at 0.5 + 5e-10 comes first in the input but sorts after 0.5. Being closer than 1e-9,
  // it is dropped, and 0.2 remains.
  const Spline s = Spline::make(Points{{0, 0}, {0.5 + 5e-10, 1}, {0.5, 0.2}, {1, 1}});
  EXPECT_EQ(s.xs, (std::vector<double>{0, 0.5, 1}));
  EXPECT_EQ(s.eval(0.5), 0.2);
}

TEST(Spline, EqualXKeepsThePairGivenFirst) {
  EXPECT_EQ(Spline::make(Points{{0, 0}, {0.5, 0.3}, {0.5, 0.8}, {1, 1}}).eval(0.5), 0.3);
  EXPECT_EQ(Spline::make(Points{{0, 0}, {0.5, 0.8}, {0.5, 0.3}, {1, 1}}).eval(0.5), 0.8);
}

TEST(Spline, NonFinitePairsAreDropped) {
  // The pair with infinite y must go before the merge; otherwise it would claim x = 0.5 and
  // displace the valid 0.25.
  const Spline s = Spline::make(Points{{0, 0}, {kNan, 5}, {0.5, kInf}, {0.5, 0.25}, {1, 1}});
  EXPECT_EQ(s.xs, (std::vector<double>{0, 0.5, 1}));
  EXPECT_EQ(s.ys, (std::vector<double>{0, 0.25, 1}));
}

TEST(Spline, MonotoneDataStaysMonotone) {
  const Points cases[] = {{{0, 0}, {0.1, 0.9}, {0.2, 0.95}, {1, 1}},
                          {{0, 1}, {0.05, 0.2}, {0.6, 0.19}, {1, 0}},
                          {{0, 0}, {0.3, 0}, {0.31, 1}, {1, 1}}};
  for (const auto& pts : cases) {
    const Spline s = Spline::make(pts);
    const bool rising = pts.back().second >= pts.front().second;
    double prev = s.eval(0);
    for (int i = 1; i <= 4000; ++i) {
      const double x = i / 4000.0;
      const double y = s.eval(x);
      if (rising) {
        EXPECT_GE(y, prev - 1e-15) << x;
      } else {
        EXPECT_LE(y, prev + 1e-15) << x;
      }
      // Between two knots the value stays between their values.
      std::size_t k = 1;
      while (s.xs[k] < x) ++k;
      const double lo = std::min(s.ys[k - 1], s.ys[k]);
      const double hi = std::max(s.ys[k - 1], s.ys[k]);
      EXPECT_GE(y, lo - 1e-15) << x;
      EXPECT_LE(y, hi + 1e-15) << x;
      prev = y;
    }
  }
}

TEST(Spline, SteepSecantsAreLimited) {
  // Without limiting, the averaged slope at the middle knot makes the first span overshoot.
  const Spline s = Spline::make(Points{{0, 0}, {0.1, 0.9}, {0.2, 0.95}, {1, 1}});
  // All spans can be checked after the fact: limiting a later span only shrinks the slope it
  // shares with the one before, which therefore stays within its bound.
  for (std::size_t i = 0; i + 1 < s.xs.size(); ++i) {
    const double d = (s.ys[i + 1] - s.ys[i]) / (s.xs[i + 1] - s.xs[i]);
    const double a = s.slopes[i] / d;
    const double b = s.slopes[i + 1] / d;
    EXPECT_LE(a * a + b * b, 9.0 + 1e-12) << i;
  }
}

TEST(Spline, LocalExtremumGetsSlopeZero) {
  // The secants are 2 and -2; their product is negative, so the middle slope is set to zero and
  // the peak is not exceeded.
  const Spline s = Spline::make(Points{{0, 0}, {0.5, 1}, {1, 0}});
  EXPECT_EQ(s.slopes[1], 0.0);
  EXPECT_EQ(s.eval(0.5), 1.0);
  EXPECT_LT(s.eval(0.5 - 1e-4), 1.0);
  EXPECT_LT(s.eval(0.5 + 1e-4), 1.0);
}

TEST(Spline, TwoKnotsAreAStraightLine) {
  // The only secant, 0.8 / 0.4 = 2, becomes the slope at both ends, and the cubic then reduces to
  // a straight line.
  const Spline s = Spline::make(Points{{0.2, 0.1}, {0.6, 0.9}});
  ASSERT_EQ(s.slopes.size(), 2u);
  EXPECT_EQ(s.slopes[0], s.slopes[1]);
  EXPECT_DOUBLE_EQ(s.slopes[0], 2.0);
  for (double x : {0.25, 0.4, 0.55}) EXPECT_NEAR(s.eval(x), 0.1 + 2 * (x - 0.2), 1e-15) << x;
}

TEST(Spline, InputOrderDoesNotMatter) {
  const Points asc{{0, 0.1}, {0.25, 0.2}, {0.4, 0.7}, {0.8, 0.75}, {1, 0.9}};
  const Points desc(asc.rbegin(), asc.rend());
  const Spline a = Spline::make(asc);
  const Spline d = Spline::make(desc);
  // Exact equality holds since the x values are distinct: sorting restores the same sequence, and
  // the same arithmetic follows.
  EXPECT_EQ(a.xs, d.xs);
  EXPECT_EQ(a.ys, d.ys);
  EXPECT_EQ(a.slopes, d.slopes);
  for (int i = 0; i <= 1023; ++i) EXPECT_EQ(a.eval(i / 1023.0), d.eval(i / 1023.0)) << i;
}

TEST(Spline, EvalAtKnotsOutsideAndNan) {
  const Points pts{{0.1, 0.3}, {0.35, 0.32}, {0.7, 0.8}, {0.9, 0.85}};
  const Spline s = Spline::make(pts);
  // At a knot eval returns the stored y instead of the polynomial, so no tolerance is needed.
  for (const auto& [x, y] : pts) EXPECT_EQ(s.eval(x), y) << x;
  EXPECT_EQ(s.eval(0.0), 0.3);
  EXPECT_EQ(s.eval(-kInf), 0.3);
  EXPECT_EQ(s.eval(1.0), 0.85);
  EXPECT_EQ(s.eval(kInf), 0.85);
  EXPECT_TRUE(std::isnan(s.eval(kNan)));
}

TEST(Spline, SignedZeroKnotsMergeInTotalOrder) {
  // -0 sorts before +0, so it is the one kept whichever comes first in the input.
  const Spline s = Spline::make(Points{{-1, -1}, {0.0, 0.4}, {-0.0, 0.6}, {1, 1}});
  ASSERT_EQ(s.xs.size(), 3u);
  // The sign bit is tested because -0.0 == 0.0 would hold for either zero.
  EXPECT_TRUE(std::signbit(s.xs[1]));
  EXPECT_EQ(s.ys[1], 0.6);
  EXPECT_EQ(s.eval(-0.0), 0.6);
}

}  // namespace
}  // namespace sandrel_color::spline
