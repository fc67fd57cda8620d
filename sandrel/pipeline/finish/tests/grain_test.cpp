#include "sandrel/pipeline/finish/grain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace sandrel_pipeline {
namespace {

namespace tc = tovira_develop::crystal;
using finish::Rgb;

// Tiles of unit density: S[j][i] = i * j, so every box integrates to its area and the grain
// value of a footprint is 2 wherever it lies, across the seams too.
std::shared_ptr<const tc::GrainTables> unit_tables() {
  auto t = std::make_shared<tc::GrainTables>();
  const std::uint64_t sides[2] = {tc::kTorus0, tc::kTorus1};
  for (int k = 0; k < 2; ++k) {
    const std::uint64_t row = sides[k] + 1;
    t->sat[k].resize(row * row);
    for (std::uint64_t j = 0; j < row; ++j)
      for (std::uint64_t i = 0; i < row; ++i) t->sat[k][j * row + i] = float(i) * float(j);
  }
  return t;
}

TEST(FilmGrain, ClassicGrainFollowsTheMidToneWeight) {
  const finish::ClassicGrain grain{0.1f, 2.0f, 0.5f, 7};
  const float gx = 0.3f, gy = 0.7f, out_long = 1000.0f;
  const float sx = gx * (out_long / 2.0f), sy = gy * (out_long / 2.0f);
  const float g = finish::value_noise(sx, sy, 7) * 0.75f +
                  finish::value_noise(2.3f * sx, 2.3f * sy, 7 ^ 0x55) * 0.35f;
  ASSERT_NE(g, 0.0f);
  for (float lum : {0.0f, 1.0f, 0.5f}) {
    const Rgb e{lum, lum, lum};
    const float weight = 0.35f + 2.6f * lum * (1.0f - lum);
    const Rgb out = finish::classic_grain(grain, e, gx, gy, out_long, false);
    EXPECT_NEAR(out[0] - lum, 0.1f * g * weight, 1e-6f) << lum;
    EXPECT_EQ(out[0], out[2]);
  }
  finish::ClassicGrain none = grain;
  none.amount = 0.0f;
  EXPECT_EQ(finish::classic_grain(none, {0.4f, 0.5f, 0.6f}, gx, gy, out_long, false),
            (Rgb{0.4f, 0.5f, 0.6f}));
  // No grain at a position that is not finite.
  EXPECT_EQ(finish::classic_grain(grain, {0.5f, 0.5f, 0.5f}, NAN, gy, out_long, false),
            (Rgb{0.5f, 0.5f, 0.5f}));
}

TEST(FilmGrain, ValueNoiseHashAndSeeds) {
  // At a lattice point the noise is the hash itself: for (0, 0) with seed 0 the hashed word is 0, which reads as -1.
  EXPECT_EQ(finish::value_noise(0.0f, 0.0f, 0), -1.0f);
  int differ = 0;
  for (int k = 0; k < 32; ++k) {
    const float x = 0.37f + k * 1.13f, y = 5.1f - k * 0.71f;
    const float a = finish::value_noise(x, y, 1);
    EXPECT_GE(a, -1.0f);
    EXPECT_LE(a, 1.0f);
    differ += a != finish::value_noise(x, y, 2);
  }
  EXPECT_GT(differ, 28);
  EXPECT_EQ(finish::value_noise(INFINITY, 0.0f, 3), 0.0f);
  // Far positions saturate instead of overflowing.
  EXPECT_TRUE(std::isfinite(finish::value_noise(3e9f, -3e9f, 3)));
}

TEST(FilmGrain, TorusIntegralWrapsOncePerAxis) {
  const auto t = unit_tables();
  const std::uint64_t side = tc::kTorus0;
  const float T = float(side);
  EXPECT_EQ(crystal::torus_integral(t->sat[0], side, 3.5f, 2.0f), 7.0f);
  // Past the seam: the wrapped piece plus the whole table's column.
  EXPECT_EQ(crystal::torus_integral(t->sat[0], side, T + 0.5f, 3.0f), 0.5f * 3.0f + T * 3.0f);
  EXPECT_EQ(crystal::torus_integral(t->sat[0], side, T + 1.0f, T + 2.0f),
            1.0f * 2.0f + T * 2.0f + 1.0f * T + T * T);
  // A short table reads 0 beyond its end.
  EXPECT_EQ(crystal::torus_integral(std::span<const float>(), side, 10.0f, 10.0f), 0.0f);
}

TEST(FilmGrain, CrystalGrainWeighsTowardsTheShadows) {
  const tc::CrystalGrain grain{unit_tables(), 0.2f, 2.0f};
  EXPECT_NEAR(crystal::grain_value(grain, 0.5f, 0.25f), 2.0f, 1e-5f);
  // Across the seam of the larger tile.
  EXPECT_NEAR(crystal::grain_value(grain, 1280.0f / 12000.0f, 0.25f), 2.0f, 1e-3f);

  const Rgb dark{0.0f, 0.04f, 1.0f};
  const float lum = 0.7152f * 0.04f + 0.0722f;
  const float k = 2.0f * 0.2f * (1.0f - finish::srgb_to_linear(lum));
  const Rgb out = crystal::grain_at(grain, dark, 0.5f, 0.25f);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_NEAR(out[1], 0.04f + k * 0.04f, 1e-5f);
  EXPECT_NEAR(out[2], 1.0f + k * 0.4395833f, 1e-5f);

  EXPECT_EQ(crystal::grain_at(grain, {1, 1, 1}, 0.5f, 0.25f), (Rgb{1, 1, 1}));
  EXPECT_EQ(crystal::grain_at(grain, {0, 0, 0}, 0.5f, 0.25f), (Rgb{0, 0, 0}));
  EXPECT_EQ(crystal::grain_at(grain, dark, 0.5f, NAN), dark);
  tc::CrystalGrain weak = grain;
  weak.strength = 0.0f;
  EXPECT_EQ(crystal::grain_at(weak, dark, 0.5f, 0.25f), dark);

  // A value handed in from the row path is used as it stands.
  const float row = 1.0f;
  EXPECT_EQ(finish::apply_grain(grain, dark, 0.5f, 0.25f, 100.0f, false, &row),
            crystal::apply_value(0.2f, 1.0f, dark));
  EXPECT_EQ(finish::apply_grain(finish::NoGrain{}, dark, 0.5f, 0.25f, 100.0f, false, nullptr),
            dark);
}

TEST(FilmGrain, PositionIsScaledByTheLongerExtent) {
  // A 2:1 photo, identity mapping from pixels to normalised coordinates of a 200 x 100 frame.
  const std::array<double, 6> a{1.0 / 200, 0, 0, 1.0 / 100, 0, 0};
  const auto p = finish::grain_position(a, {200, 100}, 99, 49);
  EXPECT_FLOAT_EQ(p[0], 0.4975f);
  EXPECT_FLOAT_EQ(p[1], 0.2475f);
}

}  // namespace
}  // namespace sandrel_pipeline
