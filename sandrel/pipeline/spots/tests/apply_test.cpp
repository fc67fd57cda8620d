/*
 * Runs apply on small synthetic images whose right answer is known: a dark disc on grey must
 * vanish under heal and fill, and a ramp shows where a clone read from. The helpers build those
 * images and one-point spots, and the affines scale 0..1 to the image size. Several cases run with
 * both values of apply's last argument, which must meet the same expectations.
 */
#include "sandrel/pipeline/spots/apply.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace sandrel_pipeline::spots {
namespace {

using sandrel_develop::Spot;
using sandrel_develop::SpotMode;
using sandrel_raster::Rgb32f;

Rgb32f flat(std::size_t w, std::size_t h, float v) {
  return Rgb32f{sandrel_raster::FloatBuffer(3 * w * h, v), w, h};
}

// A dark disc of radius `r` px at (cx, cy) on grey 0.5.
Rgb32f blob(std::size_t w, std::size_t h, double cx, double cy, double r) {
  Rgb32f img = flat(w, h, 0.5f);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // Distances are taken from pixel centres, so a radius of 0.8 about (32, 32) darkens the four
      // pixels that meet there.
      if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= r) {
        for (int c = 0; c < 3; ++c) img.data[3 * (y * w + x) + c] = 0.05f;
      }
    }
  }
  return img;
}

Spot spot_at(double x, double y, double size, SpotMode mode) {
  Spot s;
  s.mode = mode;
  s.points = {{x, y}};
  s.size = size;
  s.feather = 50;
  s.opacity = 100;
  return s;
}

// Reads the first channel, so a test may fill that one alone.
float at(const Rgb32f& img, std::size_t x, std::size_t y) { return img.data[3 * (y * img.width + x)]; }

TEST(SpotSearchTest, CandidateTableAndRanking) {
  // At radius 10 the rings lie at 24, 32 and 42 px, 16 directions to a ring; entry 4 is a quarter
  // turn.
  const auto d = ring_directions(10.0f);
  EXPECT_FLOAT_EQ(d[0][0], 24.0f);
  EXPECT_EQ(d[0][1], 0.0f);
  EXPECT_FLOAT_EQ(d[16][0], 32.0f);
  EXPECT_FLOAT_EQ(d[32][0], 42.0f);
  EXPECT_NEAR(d[4][0], 0.0f, 1e-5f);
  EXPECT_FLOAT_EQ(d[4][1], 24.0f);

  const std::vector<Offset> offsets{{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}};
  // The float maximum and NaN drop out; the two scores of 1.0 tie and keep their input order.
  const std::vector<float> scores{2.0f, 1.0f, std::numeric_limits<float>::max(), 1.0f,
                                  std::nanf("")};
  EXPECT_EQ(rank_sources(offsets, scores), (std::vector<Offset>{{2, 0}, {4, 0}, {1, 0}}));
}

TEST(SpotApplyTest, HealTakesTheSurroundings) {
  for (bool pinned : {false, true}) {
    Rgb32f img = blob(96, 96, 48, 48, 3);
    apply(img, std::vector{spot_at(0.5, 0.5, 6.0 / 96, SpotMode::Heal)}, {96, 0, 0, 96, 0, 0},
          96.0, pinned);
    EXPECT_NEAR(at(img, 48, 48), 0.5f, 0.02f) << pinned;
    EXPECT_NEAR(at(img, 46, 49), 0.5f, 0.02f) << pinned;
    // The box spans 36..60 with r = 6, so this pixel must be left exactly as it was.
    EXPECT_EQ(at(img, 10, 10), 0.5f);
  }
}

TEST(SpotApplyTest, RemoveIsHealAndZeroOpacityChangesNothing) {
  const Rgb32f start = blob(96, 96, 40, 50, 4);
  for (bool pinned : {false, true}) {
    Rgb32f healed = start, removed = start;
    const sandrel_develop::Affine a{96, 0, 0, 96, 0, 0};
    apply(healed, std::vector{spot_at(40 / 96.0, 50 / 96.0, 0.08, SpotMode::Heal)}, a, 96, pinned);
    apply(removed, std::vector{spot_at(40 / 96.0, 50 / 96.0, 0.08, SpotMode::Remove)}, a, 96, pinned);
    // prepare_spot sets the heal flag for both modes, so the two images must match exactly.
    EXPECT_EQ(healed, removed);
    for (SpotMode mode : {SpotMode::Remove, SpotMode::Heal, SpotMode::Clone, SpotMode::Fill}) {
      Rgb32f img = start;
      Spot s = spot_at(40 / 96.0, 50 / 96.0, 0.08, mode);
      s.opacity = 0;
      apply(img, std::vector{s}, a, 96, pinned);
      EXPECT_EQ(img, start) << int(mode);
    }
  }
}

TEST(SpotApplyTest, CloneWithoutACandidateLooksTwoAndAHalfRadiiRight) {
  // 40 x 6: no ring fits, so the source is (2.5 r, 0) = (5, 0) px.
  Rgb32f img = flat(40, 6, 0.0f);
  // A pixel holds its own column number, so the result names the column it came from: 20 + 5 = 25.
  for (std::size_t y = 0; y < 6; ++y) {
    for (std::size_t x = 0; x < 40; ++x) {
      for (int c = 0; c < 3; ++c) img.data[3 * (y * 40 + x) + c] = float(x);
    }
  }
  Spot s = spot_at(20.5 / 40, 2.5 / 6, 2.0 / 40, SpotMode::Clone);
  s.feather = 0;
  apply(img, std::vector{s}, {40, 0, 0, 6, 0, 0}, 40, false);
  EXPECT_EQ(at(img, 20, 2), 25.0f);
  // Column 30 lies outside the box 16..25 and keeps its value.
  EXPECT_EQ(at(img, 30, 2), 30.0f);
  // A known offset is used as given.
  Rgb32f img2 = flat(40, 6, 0.0f);
  for (std::size_t i = 0; i < 40 * 6; ++i) img2.data[3 * i] = float(i % 40);
  s.source_offset = sandrel_develop::Point{-10.0 / 40, 0};
  apply(img2, std::vector{s}, {40, 0, 0, 6, 0, 0}, 40, false);
  EXPECT_EQ(at(img2, 20, 2), 10.0f);
}

TEST(SpotApplyTest, FillFromTheSurroundings) {
  // Small boxes fall back to the membrane; larger ones use patch matching.
  for (double size : {1.0 / 64, 4.0 / 64}) {
    Rgb32f img = blob(64, 64, 32, 32, 64 * size * 0.8);
    Spot s = spot_at(0.5, 0.5, size, SpotMode::Fill);
    s.feather = 0;
    apply(img, std::vector{s}, {64, 0, 0, 64, 0, 0}, 64, true);
    EXPECT_NEAR(at(img, 32, 32), 0.5f, 0.02f) << size;
  }
}

TEST(SpotApplyTest, DegenerateSpotsAreSkipped) {
  const Rgb32f start = blob(32, 32, 16, 16, 3);
  Rgb32f img = start;
  Spot far = spot_at(50, 50, 0.1, SpotMode::Heal);
  Spot none = spot_at(0.5, 0.5, 0.1, SpotMode::Heal);
  none.points.clear();
  Spot nan = spot_at(std::nan(""), 0.5, 0.1, SpotMode::Clone);
  apply(img, std::vector{far, none, nan}, {32, 0, 0, 32, 0, 0}, 32, true);
  EXPECT_EQ(img, start);
  // Nothing is checked afterwards; the call has to return on a default-built image.
  Rgb32f empty;
  apply(empty, std::vector{spot_at(0.5, 0.5, 0.1, SpotMode::Heal)}, {1, 0, 0, 1, 0, 0}, 1, true);
}

}  // namespace
}  // namespace sandrel_pipeline::spots
