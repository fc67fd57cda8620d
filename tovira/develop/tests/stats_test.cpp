/*
 * Checks a 99.5 % quantile that sorts by total order and never returns less than 0.05; an empty
 * input gives 1.
 */
#include "tovira/develop/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace tovira_develop::stats {
namespace {

TEST(Quantile995, Cases) {
  EXPECT_EQ(quantile_995({}), 1.0f);
  EXPECT_EQ(quantile_995({3.0f}), 3.0f);
  std::vector<float> v(1000);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i + 1);
  std::shuffle(v.begin(), v.end(), std::mt19937(7));
  // The index is 0.995 * 1000 = 995 counted from zero, which holds 996 in the sorted values.
  // Shuffling shows that the input needs no order.
  EXPECT_EQ(quantile_995(v), 996.0f);
  EXPECT_EQ(quantile_995({0.01f, -4.0f, 0.049f}), 0.05f);
  // Total order: positive NaNs sort last, negative NaNs first.
  std::vector<float> nans(990, 0.5f);
  nans.insert(nans.end(), 10, std::nanf(""));
  // Index 995 falls among the ten NaNs, and the result is then the floor.
  EXPECT_EQ(quantile_995(nans), 0.05f);
  std::vector<float> low(10, -std::nanf(""));
  low.insert(low.end(), 990, 0.5f);
  EXPECT_EQ(quantile_995(low), 0.5f);
  // -0 before +0, negatives before both.
  EXPECT_EQ(quantile_995({-0.0f, 7.0f}), 7.0f);
}

}  // namespace
}  // namespace tovira_develop::stats
