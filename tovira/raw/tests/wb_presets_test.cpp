/*
 * Checks that normalize_wb_presets scales each preset's gains so green is 1, and returns an empty
 * result for a table whose size, values or ordering is inconsistent.
 */
#include "tovira/raw/wb_presets.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

using tovira_raw::normalize_wb_presets;
using tovira_raw::WbPreset;

// Temperature and red rise while blue falls, from {2100, 1, 2, 100} to {2200, 2, 2, 50} and on, so
// only the count n can get such a table dropped.
std::vector<WbPreset> ordered_presets(std::size_t n) {
  std::vector<WbPreset> v;
  for (std::size_t i = 0; i < n; ++i) {
    const float f = static_cast<float>(i + 1);
    v.push_back({2000.0f + 100.0f * f, f, 2.0f, 100.0f / f});
  }
  return v;
}

TEST(WbPresets, NormalisedToGreen) {
  const auto out = normalize_wb_presets({{2500, 1, 2, 4}, {5000, 2, 2, 2}, {7500, 4, 2, 1}});
  ASSERT_TRUE(out);
  // Dividing by a green of 2 is exact in binary, so no tolerance is needed.
  EXPECT_EQ(out->presets, (std::vector<WbPreset>{{2500, 0.5f, 1, 2}, {5000, 1, 1, 1}, {7500, 2, 1, 0.5f}}));
  EXPECT_TRUE(std::holds_alternative<tovira_raw::StandardAAndD65>(out->illuminants));
  EXPECT_FALSE(out->dual_gains);
  // 32 is the largest size accepted; 33 is dropped below.
  EXPECT_EQ(normalize_wb_presets(ordered_presets(32))->presets.size(), 32u);
}

// Equal neighbours count as unordered too: blue going 4, 2, 2 is dropped.
TEST(WbPresets, InconsistentTablesAreDropped) {
  const struct {
    const char* what;
    std::vector<WbPreset> presets;
  } cases[] = {
      {"two presets", ordered_presets(2)},
      {"33 presets", ordered_presets(33)},
      {"same temperature", {{2500, 1, 2, 4}, {2500, 2, 2, 2}, {7500, 4, 2, 1}}},
      {"green 0", {{2500, 1, 0, 4}, {5000, 2, 2, 2}, {7500, 4, 2, 1}}},
      {"negative blue", {{2500, 1, 2, -4}, {5000, 2, 2, 2}, {7500, 4, 2, 1}}},
      {"not a number", {{2500, 1, 2, NAN}, {5000, 2, 2, 2}, {7500, 4, 2, 1}}},
      {"blue does not fall", {{2500, 1, 2, 4}, {5000, 2, 2, 2}, {7500, 4, 2, 2}}},
      {"red does not rise", {{2500, 3, 2, 4}, {5000, 2, 2, 2}, {7500, 4, 2, 1}}},
  };
  for (const auto& c : cases) EXPECT_FALSE(normalize_wb_presets(c.presets)) << c.what;
}

}  // namespace
