#include <gtest/gtest.h>

#include <optional>
#include <utility>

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

}  // namespace
}  // namespace sandrel_denoise::bm3d
