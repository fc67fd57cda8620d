/*
 * Tests the camera's local tone map on small flat images, where the output divided by the input is
 * the gain itself. The helpers build a frame without crop or warp, a uniform image, settings with
 * local tone on and a map whose gain rises from 1 to 2 across its width. From these the tests
 * check where a pixel lands on the map, when the image must stay untouched, how odd spacings and
 * gains are treated, and that the kernel undoes the frame's orientation.
 */
#include "sandrel/pipeline/optics/gain_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace sandrel_pipeline::optics {
namespace {

using sandrel_raster::Rgb32f;

geometry::Frame plain_frame(std::uint64_t w, std::uint64_t h, std::uint8_t orient = 0) {
  geometry::Frame f;
  f.src_w = w;
  f.src_h = h;
  f.orient = orient;
  // Codes from 4 up exchange the axes, so the oriented width is the source height and the other
  // way round.
  f.ow = static_cast<double>(orient >= 4 ? h : w);
  f.oh = static_cast<double>(orient >= 4 ? w : h);
  return f;
}

Rgb32f flat(std::size_t w, std::size_t h, float v) {
  Rgb32f img;
  img.width = w;
  img.height = h;
  img.data.assign(w * h * 3, v);
  return img;
}

sandrel_develop::DevelopSettings local_tone() {
  sandrel_develop::DevelopSettings s;
  // Has to be set: with default settings the map is not applied.
  s.profile.camera_local_tone = true;
  return s;
}

// One row of two columns, one table point: gains 1 and 2 along x, linear between.
std::shared_ptr<GainTableMap> two_columns() {
  auto m = std::make_shared<GainTableMap>();
  // The number of gains must equal points_v * points_h * points_n, here 1 * 2 * 1; tests that
  // change one side alone make the map malformed.
  m->table.values = {1.0f, 2.0f};
  m->table.points_v = 1;
  m->table.points_h = 2;
  m->table.points_n = 1;
  // The points sit at 0 and 1, so the gain at x is 1 + x.
  m->table.spacing_h = 1.0;
  return m;
}

TEST(GainMap, MapPlacementAppliedOnce) {
  auto map = two_columns();
  map->orientation = 7;  // 5 once the codes 5 and 7 are exchanged
  map->offset = {0.1, 0.05};
  map->scale = {0.8, 0.9};
  const std::size_t W = 8, H = 8;
  Rgb32f img = flat(W, H, 0.5f);
  apply_gain_map(img, map, true, plain_frame(W, H), local_tone());

  int differs_from_two_passes = 0;
  std::set<bool> sides;
  for (std::size_t y = 0; y < H; ++y) {
    for (std::size_t x = 0; x < W; ++x) {
      const double px = (x + 0.5) / W, py = (y + 0.5) / H;
      // Code 5 takes (x, y) to (1 - y, x); the column coordinate is the mapped x.
      const double once_x = 0.1 + 0.8 * (1.0 - py);
      // Needed only for the second pass below, because the map has a single row and ignores y. For
      // pixel (0, 0) one pass gives x = 0.1 + 0.8 * 0.9375 = 0.85 and the gain 1.85; a second pass
      // would give 0.815 and 1.815.
      const double once_y = 0.05 + 0.9 * px;
      const double twice_x = 0.1 + 0.8 * (1.0 - once_y);
      const float expected = 1.0f + static_cast<float>(std::fmin(std::fmax(once_x, 0.0), 1.0));
      const float twice = 1.0f + static_cast<float>(std::fmin(std::fmax(twice_x, 0.0), 1.0));
      const float got = img.data[(y * W + x) * 3];
      EXPECT_NEAR(got, 0.5f * expected, 1e-6f) << x << "," << y;
      differs_from_two_passes += std::fabs(got - 0.5f * twice) > 1e-3f;
      sides.insert(once_x < 0.5);
    }
  }
  EXPECT_EQ(sides.size(), 2u);  // pixels on both sides of the middle of the map
  // More than half of the 64 pixels must tell one pass from two, or the comparison above would
  // prove little.
  EXPECT_GT(differs_from_two_passes, 32);
}

TEST(GainMap, LeftAloneWithoutLocalToneLookOrAWellFormedMap) {
  const auto map = two_columns();
  const Rgb32f before = flat(4, 2, 0.5f);
  // One image serves all the cases, since each must leave it as it was.
  Rgb32f img = before;
  apply_gain_map(img, map, true, plain_frame(4, 2), sandrel_develop::DevelopSettings{});
  EXPECT_EQ(img, before);
  apply_gain_map(img, map, false, plain_frame(4, 2), local_tone());
  EXPECT_EQ(img, before);
  apply_gain_map(img, nullptr, true, plain_frame(4, 2), local_tone());
  EXPECT_EQ(img, before);
  auto short_map = two_columns();
  // One gain is left for two columns.
  short_map->table.values.pop_back();
  apply_gain_map(img, short_map, true, plain_frame(4, 2), local_tone());
  EXPECT_EQ(img, before);
  auto huge = two_columns();
  // 2^40 by 2^40 makes 2^80 points, more than 64 bits can count; the kernel must be refused.
  huge->table.points_v = std::uint64_t{1} << 40;
  huge->table.points_h = std::uint64_t{1} << 40;
  EXPECT_FALSE(prepare_gain_map(huge, plain_frame(4, 2), 4, 2).has_value());
}

TEST(GainMap, UnusableSpacingReadsRowZero) {
  auto map = std::make_shared<GainTableMap>();
  map->table.values = {2.0f, 3.0f};
  map->table.points_v = 2;
  map->table.points_h = 1;
  map->table.points_n = 1;
  // Zero has no usable reciprocal, so the kernel uses 0 and each pixel reads row 0: 0.25 * 2 =
  // 0.5, never the gain 3 of the second row.
  map->table.spacing_v = 0.0;
  Rgb32f img = flat(3, 3, 0.25f);
  apply_gain_map(img, map, true, plain_frame(3, 3), local_tone());
  for (float v : img.data) EXPECT_EQ(v, 0.5f);
}

TEST(GainMap, OddEntriesAndTheColourWeight) {
  for (float entry : {INFINITY, -3.0f}) {
    auto map = std::make_shared<GainTableMap>();
    map->table.values = {entry};
    map->table.points_v = map->table.points_h = map->table.points_n = 1;
    Rgb32f img = flat(2, 2, 0.25f);
    apply_gain_map(img, map, true, plain_frame(2, 2), local_tone());
    // An infinite gain acts as 1 and keeps 0.25; a negative one gives black, not a negative
    // colour.
    for (float v : img.data) EXPECT_EQ(v, entry > 0 ? 0.25f : 0.0f);
  }
  // Three table points read by the brightest ProPhoto channel: a grey of 0.25 sits at z = 0.75.
  auto map = std::make_shared<GainTableMap>();
  map->table.values = {1.0f, 2.0f, 3.0f};
  map->table.points_v = map->table.points_h = 1;
  map->table.points_n = 3;
  // The weights are for R, G, B, minimum and maximum, so this picks the maximum alone.
  map->table.input_weights = {0, 0, 0, 0, 1};
  Rgb32f img = flat(1, 1, 0.25f);
  apply_gain_map(img, map, true, plain_frame(1, 1), local_tone());
  // z = 0.75 lies between the gains 1 and 2 and gives 1.75; the tolerance leaves room for the
  // conversion to ProPhoto.
  EXPECT_NEAR(img.data[0], 0.25f * 1.75f, 1e-4f);
}

TEST(GainMap, FrameOrientationIsInverted) {
  const auto map = two_columns();
  for (std::uint8_t code = 0; code < 8; ++code) {
    const auto k = prepare_gain_map(map, plain_frame(4, 2, code), 4, 2);
    ASSERT_TRUE(k.has_value());
    // Codes 5 and 7 undo each other, and the other codes undo themselves.
    const std::uint8_t want = code == 5 ? 7 : code == 7 ? 5 : code;
    EXPECT_EQ(k->orientation, want);
    // Orienting a point and mapping it back with the kernel's code gives the point again.
    const geometry::Point p{0.2, 0.7};
    const geometry::Point q = orient_point(want, orient_point(code, p));
    EXPECT_NEAR(q.x, p.x, 1e-12) << int(code);
    EXPECT_NEAR(q.y, p.y, 1e-12) << int(code);
  }
}

}  // namespace
}  // namespace sandrel_pipeline::optics
