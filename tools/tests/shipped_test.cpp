// The weight sets built into the program: their names, sizes, variant, limits, shared statistics
// and the values every build must carry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/model.h"
#include "models/weights.h"
#include "tools/net.h"

namespace tools {
namespace {

namespace em = engine::model;

std::vector<float> values(std::span<const std::byte> bytes) {
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

TEST(ShippedSets, AreNubladoAThenBOfTheVariantWithStatistics) {
  const auto table = models::weight_sets();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].name, "nublado_a");
  EXPECT_EQ(table[1].name, "nublado_b");
  for (const auto& set : table) {
    EXPECT_EQ(set.bytes.size(), 1'017'440u) << set.name;
    auto model = em::GridModel::from_bytes(set.bytes);
    ASSERT_TRUE(model.has_value()) << set.name;
    EXPECT_FALSE(model->base) << set.name;
    for (float v : values(set.bytes)) {
      ASSERT_TRUE(std::isfinite(v)) << set.name;
      ASSERT_LE(std::abs(v), 2.56f) << set.name;
    }
  }
}

TEST(ShippedSets, ShareTheirStatisticsAndKeepThePinnedValues) {
  const auto table = models::weight_sets();
  ASSERT_EQ(table.size(), 2u);
  const auto a = values(table[0].bytes), b = values(table[1].bytes);
  ASSERT_EQ(a.size(), kValues);
  ASSERT_EQ(b.size(), kValues);
  EXPECT_TRUE(std::equal(a.begin() + kMeansAt, a.end(), b.begin() + kMeansAt));
  EXPECT_EQ(a[kMeansAt + 0], 0.07444f);
  EXPECT_EQ(a[kDevsAt + 0], 0.13111f);
  EXPECT_EQ(a[kMeansAt + 1], 0.06911f);
  EXPECT_EQ(a[kDevsAt + 1], 0.11041f);
  const auto& l0 = layout()[0];
  EXPECT_EQ(a[l0.weights_at + 0], -0.01603f);
  EXPECT_EQ(a[l0.weights_at + 1], 0.068659f);
  EXPECT_EQ(a[l0.weights_at + 2], -0.189561f);
  EXPECT_EQ(a[l0.weights_at + 3], -0.185944f);
  EXPECT_EQ(a[l0.biases_at], 0.172383f);
  // The two sets are fitted apart (split and seed), not copies.
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + kLayerValues, b.begin()));
}

}  // namespace
}  // namespace tools
