#include "rawload/camera_preview/pairs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace rawload::camera_preview {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(SamplePairRanks, TiesInInputOrderOrAveraged) {
  EXPECT_EQ(pairs::ranks({2, 1, 2}), (std::vector<double>{1, 0, 2}));
  EXPECT_EQ(pairs::average_ranks({2, 1, 2}), (std::vector<double>{1.5, 0, 1.5}));
  EXPECT_TRUE(pairs::ranks({}).empty());
  EXPECT_TRUE(pairs::average_ranks({}).empty());
  // -0 and +0 are one run for the averaged ranks, two places for the ordinal ones.
  EXPECT_EQ(pairs::average_ranks({0.0, -0.0, 1.0}), (std::vector<double>{0.5, 0.5, 2}));
  EXPECT_EQ(pairs::ranks({0.0, -0.0, 1.0}), (std::vector<double>{1, 0, 2}));
}

TEST(SamplePairRanks, TotalOrderOfSpecialValues) {
  // Positive NaN after +inf, negative NaN before -inf; two NaNs never share a rank.
  EXPECT_EQ(pairs::ranks({kNan, kInf, -kInf, -kNan, 0.0}),
            (std::vector<double>{4, 3, 1, 0, 2}));
  EXPECT_EQ(pairs::average_ranks({kNan, 1.0, kNan}), (std::vector<double>{1, 0, 2}));
}

TEST(SamplePairRanks, SceneSortIsStable) {
  std::vector<TonePair> p{{0.5, 1}, {0.2, 2}, {0.5, 3}, {-0.0, 4}, {0.0, 5}, {0.2, 6}};
  pairs::sort_by_scene(p);
  EXPECT_EQ(p, (std::vector<TonePair>{{-0.0, 4}, {0.0, 5}, {0.2, 2}, {0.2, 6}, {0.5, 1}, {0.5, 3}}));
}

}  // namespace
}  // namespace rawload::camera_preview
