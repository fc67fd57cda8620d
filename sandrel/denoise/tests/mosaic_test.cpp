#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sandrel/denoise/mosaic.h"

namespace sandrel_denoise::bm3d {
namespace {

TEST(BayerRedOffset, PatternsAndRefusals) {
  using Offset = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    std::array<std::uint8_t, 4> codes;
    Offset want;
  };
  const Case cases[] = {
      {{0, 1, 1, 2}, std::pair<std::uint64_t, std::uint64_t>{0, 0}},
      {{1, 0, 2, 1}, std::pair<std::uint64_t, std::uint64_t>{1, 0}},
      {{1, 2, 0, 1}, std::pair<std::uint64_t, std::uint64_t>{0, 1}},
      {{2, 1, 1, 0}, std::pair<std::uint64_t, std::uint64_t>{1, 1}},
      {{0, 1, 2, 1}, std::nullopt},
      {{0, 0, 1, 2}, std::nullopt},
      {{1, 1, 1, 1}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(bayer_red_offset(c.codes), c.want);
}

TEST(PlanTiles, StartsOverlapAndEnds) {
  EXPECT_EQ(plan_tiles(64, 256, 16), std::vector<std::uint64_t>{0});
  EXPECT_EQ(plan_tiles(256, 256, 16), std::vector<std::uint64_t>{0});
  EXPECT_EQ(plan_tiles(300, 256, 16), (std::vector<std::uint64_t>{0, 44}));
  const auto wide = plan_tiles(3000, 256, 16);
  ASSERT_EQ(wide.size(), 13u);
  EXPECT_EQ(wide[1], 229u);
  EXPECT_EQ(wide.back(), 2744u);
  for (std::size_t i = 1; i < wide.size(); ++i) EXPECT_LE(wide[i], wide[i - 1] + 240);
  EXPECT_EQ(plan_tiles(10, 0, 16), std::vector<std::uint64_t>{0});
  EXPECT_TRUE(plan_tiles(2'000'000, 2, 16).empty());  // step 1, far too many tiles
}

TEST(PlaneLength, OddSidesAndOffsets) {
  EXPECT_EQ(plane_length(128, 0), 64u);
  EXPECT_EQ(plane_length(128, 1), 65u);
  EXPECT_EQ(plane_length(127, 0), 64u);
  EXPECT_EQ(plane_length(127, 1), 64u);
  EXPECT_EQ(reflect(-1, 5), 1u);
  EXPECT_EQ(reflect(5, 5), 3u);
  EXPECT_EQ(reflect(9, 5), 1u);
  EXPECT_EQ(reflect(7, 1), 0u);
}

TEST(ExtractTile, PlanesMirrorOutsideTheMosaic) {
  const std::uint64_t w = 6, h = 4;
  std::vector<float> mosaic(w * h);
  for (std::uint64_t i = 0; i < mosaic.size(); ++i) mosaic[i] = float(i);
  // Red at column 1: plane 0's column 0 stands for mosaic column -1, mirrored to column 1.
  const auto tile = extract_tile(mosaic, w, h, 1, 0, 0, 0, 4);
  ASSERT_TRUE(tile);
  EXPECT_EQ((*tile)[0], mosaic[1]);
  EXPECT_EQ((*tile)[1], mosaic[1]);          // plane 0 column 1 = mosaic column 1
  EXPECT_EQ((*tile)[16 + 0], mosaic[0]);     // plane 1 column 0 = mosaic column 0
  EXPECT_EQ((*tile)[32 + 0], mosaic[w + 1]); // plane 2 row 0 = mosaic row 1, column -1 -> 1
  EXPECT_EQ((*tile)[3], mosaic[5 - 0]);      // column 5 is inside
  // Rows beyond the mosaic mirror back: plane 0 row 2 is mosaic row 4 -> 2.
  EXPECT_EQ((*tile)[2 * 4 + 1], mosaic[2 * w + 1]);
  EXPECT_FALSE(extract_tile(mosaic, w, h, 2, 0, 0, 0, 4));
  EXPECT_FALSE(extract_tile(std::span(mosaic).first(23), w, h, 0, 0, 0, 0, 4));
}

// Every value of a tile is the mosaic sample at the mirrored place of its plane position, for
// tiles inside the mosaic, over its edges, wider than it (mirrored more than once) and on narrow
// mosaics of odd and even sides, with the red sample at each of its four places.
TEST(ExtractTile, EveryValueIsTheMirroredSample) {
  struct Case {
    std::uint64_t w, h, x0, y0, side;
  };
  const Case cases[] = {{6, 4, 0, 0, 4},  {6, 4, 1, 1, 2},   {7, 5, 0, 0, 9},   {7, 5, 2, 1, 5},
                        {1, 1, 0, 0, 3},  {2, 3, 0, 0, 4},   {9, 9, 3, 3, 1},   {9, 9, 4, 4, 3},
                        {16, 6, 5, 0, 7}, {33, 8, 0, 2, 16}, {61, 6, 3, 1, 27}, {80, 4, 0, 0, 45}};
  for (const Case& c : cases) {
    std::vector<float> mosaic(c.w * c.h);
    for (std::uint64_t i = 0; i < mosaic.size(); ++i) mosaic[i] = float(i) + 0.5f;
    for (std::uint64_t red = 0; red < 4; ++red) {
      const std::uint64_t rx = red % 2, ry = red / 2;
      std::vector<float> tile(4 * c.side * c.side, -1.0f);
      ASSERT_TRUE(extract_tile_into(mosaic, c.w, c.h, rx, ry, c.x0, c.y0, c.side, tile));
      for (std::uint64_t k = 0; k < 4; ++k)
        for (std::uint64_t r = 0; r < c.side; ++r)
          for (std::uint64_t col = 0; col < c.side; ++col) {
            const std::int64_t mx = 2 * std::int64_t(c.x0 + col) + std::int64_t(k % 2) - std::int64_t(rx);
            const std::int64_t my = 2 * std::int64_t(c.y0 + r) + std::int64_t(k / 2) - std::int64_t(ry);
            ASSERT_EQ(tile[k * c.side * c.side + r * c.side + col],
                      mosaic[reflect(my, c.h) * c.w + reflect(mx, c.w)])
                << c.w << " x " << c.h << " from " << c.x0 << ", " << c.y0 << " side " << c.side
                << " red " << red << " plane " << k << " at " << r << ", " << col;
          }
    }
  }
}

}  // namespace
}  // namespace sandrel_denoise::bm3d
