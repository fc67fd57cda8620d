/*
 * Checks that estimate_tiles() gives the same result as the kernel's estimate_noise() for three
 * noisy tiles and for none, and that its input stays unchanged.
 */
#include "sandrel/pipeline/noise_tiles.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace sandrel_pipeline::nrc_joint {
namespace {

TEST(EstimateTilesTest, FitsTheTilesAndLeavesThemAlone) {
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<sandrel_raster::Rgb32f> tiles(3);
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    tiles[t] = {sandrel_raster::FloatBuffer(3 * 64 * 64, 0.0f), 64, 64};
    // Flat tiles around 0.2, 0.4 and 0.6 with the same noise spread; the fixed seed makes runs
    // repeatable.
    for (float& v : tiles[t].data) v = 0.2f * float(t + 1) + noise(rng);
  }
  const auto copy = tiles;
  EXPECT_EQ(estimate_tiles(tiles), tovira_develop::nrc_joint::estimate_noise(copy));
  EXPECT_EQ(tiles, copy);
  EXPECT_EQ(estimate_tiles({}), tovira_develop::nrc_joint::estimate_noise({}));
}

}  // namespace
}  // namespace sandrel_pipeline::nrc_joint
