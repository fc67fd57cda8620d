/*
 * Checks the membrane fill through blend, solve_channel and solve. The cases run from a single
 * hole pixel whose value can be worked out by hand, over masks and sizes that leave nothing to
 * solve, to a large hole, extreme floats and a solve stopped by its hook. Known pixels are
 * compared exactly, filled ones within a tolerance or a range.
 */
#include "tovira/develop/inpaint/membrane.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tovira_develop::inpaint::membrane {
namespace {

TEST(MembraneBlend, CentreOfThreeByThreeIsItsNeighboursMean) {
  // Corners 5..8; left 1, right 2, up 3, down 4; the centre is the hole.
  const std::vector<float> image = {5, 3, 6, 1, 100, 2, 7, 4, 8};
  std::vector<std::uint8_t> mask(9, 0);
  mask[4] = 1;
  const auto out = blend(3, 3, 1, image, mask);
  // The four edge neighbours give (1 + 2 + 3 + 4) / 4 = 2.5. Counting the corners, or the 100
  // stored under the hole, would raise the value.
  EXPECT_NEAR(out[4], 2.5f, 3e-5f);
  for (int i = 0; i < 9; ++i) {
    if (i == 4) continue;
    EXPECT_EQ(out[i], image[i]);
  }
}

TEST(MembraneBlend, TrivialMasksAndMismatches) {
  const std::vector<float> image = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(blend(3, 1, 2, image, std::vector<std::uint8_t>(3, 0)), image);
  // With every pixel in the hole there is no known value to spread, so the result is zero.
  EXPECT_EQ(blend(3, 1, 2, image, std::vector<std::uint8_t>(3, 1)), std::vector<float>(6, 0.0f));
  // Two pixels of two channels need 4 samples, not 6, so the input comes back untouched; the next
  // call needs 9 and gets 6.
  EXPECT_EQ(blend(2, 1, 2, image, std::vector<std::uint8_t>(3, 1)), image);
  EXPECT_EQ(blend(3, 1, 3, image, std::vector<std::uint8_t>(3, 1)), image);
  EXPECT_EQ(blend(0, 0, 2, {}, {}), std::vector<float>{});
}

// A linear ramp is harmonic: the filled hole must reproduce it, through the coarse levels too.
TEST(MembraneBlend, LargeHoleFollowsHarmonicRamp) {
  const std::uint64_t w = 40, h = 33;
  std::vector<float> image(w * h * 2);
  std::vector<std::uint8_t> mask(w * h, 0);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      image[(y * w + x) * 2] = 0.25f * x + 0.5f * y;
      image[(y * w + x) * 2 + 1] = 3.0f;
      if (x >= 8 && x < 30 && y >= 5 && y < 27) mask[y * w + x] = 1;
    }
  const auto out = blend(w, h, 2, image, mask);
  for (std::uint64_t i = 0; i < w * h; ++i) {
    if (mask[i] == 0) {
      EXPECT_EQ(out[2 * i], image[2 * i]);
      continue;
    }
    EXPECT_NEAR(out[2 * i], image[2 * i], 0.05f) << i;
    EXPECT_NEAR(out[2 * i + 1], 3.0f, 1e-4f);
  }
}

TEST(MembraneBlend, HugeAndInfiniteKnownValues) {
  const std::uint64_t w = 64, h = 64;
  std::vector<float> image(w * h * 2);
  std::vector<std::uint8_t> mask(w * h, 0);
  const float big = std::numeric_limits<float>::max();
  for (std::uint64_t i = 0; i < w * h; ++i) {
    // Adding two such neighbours already overflows a float, so a plain sum would turn the fill
    // infinite.
    image[2 * i] = (i % 3 == 0) ? big : big * 0.5f;
    image[2 * i + 1] = 1.0f;
    const std::uint64_t x = i % w, y = i / w;
    if (x >= 20 && x < 40 && y >= 20 && y < 40) mask[i] = 1;
  }
  image[1] = std::numeric_limits<float>::infinity();  // channel 1: no normalisation
  const auto out = blend(w, h, 2, image, mask);
  for (std::uint64_t i = 0; i < w * h; ++i) {
    if (mask[i] == 0) continue;
    EXPECT_TRUE(std::isfinite(out[2 * i])) << i;
    EXPECT_GE(out[2 * i], big * 0.5f);
    EXPECT_LE(out[2 * i], big);
  }
  const auto plane = solve_channel(w, h, mask, image, 2, 1);
  EXPECT_EQ(plane[0], std::numeric_limits<float>::infinity());
}

TEST(MembraneSolve, CancelledAtOnceLeavesThePlane) {
  std::vector<float> plane = {1, 0, 3};
  const std::vector<std::uint8_t> mask = {0, 1, 0};
  solve(3, 1, mask, plane, 0, [] { return true; });
  // The hook says stop before any update, so the hole keeps its starting 0. Without a stop it
  // settles midway between 1 and 3.
  EXPECT_EQ(plane[1], 0.0f);
  solve(3, 1, mask, plane, 0, [] { return false; });
  EXPECT_NEAR(plane[1], 2.0f, 1e-5f);
}

}  // namespace
}  // namespace tovira_develop::inpaint::membrane
