/*
 * Compares the windowed minimum and maximum with a plain search of each window, over several row
 * lengths and radii. A second test fixes by hand what windows full of NaNs give, where the search
 * and the filter follow different rules at the ends of a row.
 */
#include "sandrel/pipeline/optics/min_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace sandrel_pipeline::optics {
namespace {

// The window read directly, NaNs skipped.
std::vector<float> direct(const std::vector<float>& in, std::size_t r, bool max) {
  std::vector<float> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // NaN stands for nothing found yet, and remains if the window holds no number.
    float v = std::nanf("");
    const std::size_t lo = i >= r ? i - r : 0;
    const std::size_t hi = std::min(in.size() - 1, i + r);
    for (std::size_t j = lo; j <= hi; ++j) {
      if (std::isnan(in[j])) continue;
      if (std::isnan(v) || (max ? in[j] > v : in[j] < v)) v = in[j];
    }
    out[i] = v;
  }
  return out;
}

TEST(MinFilterTest, MatchesTheDirectWindowForEveryRadius) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (std::size_t n : {1u, 2u, 7u, 40u}) {
    std::vector<float> row(n);
    for (float& v : row) v = dist(rng);
    // A single NaN: with radius 0 its window is NaN in both results, and any larger radius finds a
    // number beside it, so the padding never shows.
    if (n > 3) row[2] = std::nanf("");
    for (std::size_t r : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5}, n,
                          std::size_t{1000}}) {
      for (bool max : {false, true}) {
        std::vector<float> got(n, 99.0f);
        min_filter(row.data(), n, r, max, got.data());
        const std::vector<float> want = direct(row, r, max);
        for (std::size_t i = 0; i < n; ++i) {
          // NaN is unequal to itself, so EXPECT_EQ would fail on a correct match.
          if (std::isnan(want[i]) && std::isnan(got[i])) continue;
          EXPECT_EQ(got[i], want[i]) << "n " << n << " r " << r << " max " << max << " i " << i;
        }
      }
    }
  }
}

TEST(MinFilterTest, NaNsYieldAndEmptyRowsAreLeftAlone) {
  const float nan = std::nanf("");
  const std::vector<float> row{nan, nan, 3.0f, nan, nan, nan, 5.0f};
  std::vector<float> out(row.size());
  min_filter(row.data(), row.size(), 1, false, out.data());
  // At the ends the window holds the neutral padding, in the middle only NaNs.
  EXPECT_EQ(out[0], INFINITY);
  EXPECT_EQ(out[1], 3.0f);
  EXPECT_EQ(out[3], 3.0f);
  // The window covers entries 3 to 5 and touches no padding.
  EXPECT_TRUE(std::isnan(out[4]));
  EXPECT_EQ(out[6], 5.0f);
  // A length of 0 returns before either pointer is read.
  min_filter(nullptr, 0, 3, true, nullptr);
}

}  // namespace
}  // namespace sandrel_pipeline::optics
