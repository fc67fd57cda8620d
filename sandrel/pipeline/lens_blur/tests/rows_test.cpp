/*
 * Checks the steps of the lens blur rows on images small enough to work out by hand. Pixels are
 * gathered into weighted cells, prefix sums over the cells let a disc be summed row by row as
 * spans, and the finished levels are blended back into the image by amount. Expected values are
 * written as the arithmetic that gives them, so a changed weight or phase shows up as a wrong
 * number.
 */
#include "sandrel/pipeline/lens_blur/rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sandrel_pipeline::lens_blur {
namespace {

TEST(DiscSpans, RowsOfTheDisc) {
  const std::vector<DiscSpan> s = disc_spans(1.5);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].dy, -1);
  EXPECT_EQ(s[0].half, 1);
  // The row one off the centre reaches sqrt(1.5 * 1.5 - 1) = 1.118 cells: one whole cell each side
  // and 0.118 of the next.
  EXPECT_NEAR(s[0].frac, std::sqrt(1.25) - 1.0, 1e-12);
  EXPECT_EQ(s[1], (DiscSpan{0, 1, 0.5}));
  EXPECT_EQ(disc_spans(0.0), (std::vector<DiscSpan>{{0, 0, 0.0}}));
  EXPECT_TRUE(disc_spans(std::nan("")).empty());
}

TEST(CellDownsample, PhaseShiftsTheGridAndSkipsNonFinitePixels) {
  // 3 x 1 image, u = 2, origin x = 1: the first cell holds only column 0.
  const float inf = std::numeric_limits<float>::infinity();
  const Rgb32f img{{0.1f, 0.2f, 0.3f, 0.4f, 0.4f, 0.4f, inf, 0.0f, 0.0f}, 3, 1};
  const Plane32f amount{{1.0f, 1.0f, 0.0f}, 3, 1};
  // Column x falls in cell (x + 1) / 2: column 0 in cell 0, columns 1 and 2 in cell 1, so three
  // columns need two cells.
  const CellGrid grid = CellGrid::of(3, 1, 2, 1, 0);
  EXPECT_EQ(grid.ox, 1u);
  EXPECT_EQ(grid.gw, 2u);
  EXPECT_EQ(grid.gh, 1u);
  std::vector<Cell> cells(2);
  cell_downsample_rows(cells, img, amount, grid, 0.0f, 0.25f, 1.0f);
  // A pixel of amount 1 weighs 1 plus a floor of 1e-4 here; the amount of 0 below leaves the floor
  // alone.
  const float h = 1.0f + 1e-4f;
  EXPECT_EQ(cells[0], (Cell{0.1f * h, 0.2f * h, 0.3f * h, h}));
  EXPECT_EQ(cells[1], (Cell{0.4f * h, 0.4f * h, 0.4f * h, h}));  // the infinite pixel is left out
  // A bright pixel weighs more in colour, not in the normalising sum.
  const Rgb32f bright{{1.0f, 1.0f, 1.0f}, 1, 1};
  std::vector<Cell> one(1);
  cell_downsample_rows(one, bright, Plane32f{{0.0f}, 1, 1}, CellGrid::of(1, 1, 1, 0, 0), 0.0f,
                       0.25f, 0.5f);
  EXPECT_FLOAT_EQ(one[0][3], 1e-4f);
  EXPECT_FLOAT_EQ(one[0][0], 3.0f * 1e-4f);
}

TEST(DiscGather, NormalisedDiscMeanCutAtEdges) {
  // 3 x 1 cells of membership 1 and colours 1, 2, 4.
  const std::vector<Cell> cells{{1, 1, 1, 1}, {2, 2, 2, 1}, {4, 4, 4, 1}};
  // One entry more than the cells of the row: the last holds the row's total, and a span's sum is
  // the difference of two entries.
  std::vector<CellSum> sums(4);
  prefix_sum_rows(sums, cells, 3);
  EXPECT_EQ(sums[3], (CellSum{7, 7, 7, 3}));
  Rgb32f level{sandrel_raster::FloatBuffer(9, 0.0f), 3, 1};
  disc_gather_rows(level, sums, cells, disc_spans(1.0));
  // With a single row, only the span at dy 0 counts. The first cell has no left neighbour, so it
  // is (1 + 2) / 2, divided by the weight found and not by the full disc's.
  EXPECT_FLOAT_EQ(level.data[0], 1.5f);
  EXPECT_FLOAT_EQ(level.data[3], 7.0f / 3.0f);
  EXPECT_FLOAT_EQ(level.data[6], 3.0f);
  // Fractional edge cells: radius 0.5 adds half of each neighbour.
  disc_gather_rows(level, sums, cells, disc_spans(0.5));
  EXPECT_FLOAT_EQ(level.data[3], (2.0f + 0.5f * 1.0f + 0.5f * 4.0f) / 2.0f);
  EXPECT_FLOAT_EQ(level.data[0], (1.0f + 0.5f * 2.0f) / 1.5f);
  // Cells of zero weight give black.
  const std::vector<Cell> empty(3);
  std::vector<CellSum> zero(4);
  prefix_sum_rows(zero, empty, 3);
  disc_gather_rows(level, zero, empty, disc_spans(1.0));
  EXPECT_EQ(level.data, std::vector<float>(9, 0.0f));
}

TEST(LevelBlend, AmountPicksLevelsAndBlends) {
  const auto flat = [](float v) { return LevelImage{Rgb32f{{v, v, v}, 1, 1}, 8, 0, 0}; };
  const std::vector<LevelImage> levels{flat(1), flat(2), flat(3), flat(4)};
  // Four levels split the amount into quarters: 0.375 * 4 = 1.5 lies halfway between the first
  // level's 1 and the second's 2. Below 0 the image's own 0.5 stays, above 1 the last level holds.
  const std::vector<float> amounts{0.0f, 0.25f, 0.375f, 1.0f, 3.0f, -1.0f, std::nanf("")};
  const std::vector<float> want{0.5f, 1.0f, 1.5f, 4.0f, 4.0f, 0.5f};
  const std::size_t n = want.size();
  Rgb32f image{sandrel_raster::FloatBuffer(3 * n, 0.5f), n, 1};
  const Rgb32f sharp = image;
  level_blend_rows(image, Plane32f{std::vector<float>(amounts.begin(), amounts.begin() + long(n)), n, 1},
                   sharp, levels);
  for (std::size_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(image.data[3 * i], want[i]) << amounts[i];
  // Missing levels read the image's own pixel; the sampling follows each level's phase.
  Rgb32f img2{sandrel_raster::FloatBuffer(6, 0.5f), 2, 1};
  const LevelImage ramp{Rgb32f{{0, 0, 0, 1, 1, 1}, 2, 1}, 2, 1, 0};
  level_blend_rows(img2, Plane32f{{0.25f, 0.75f}, 2, 1}, img2, std::vector<LevelImage>{ramp});
  // Pixel 0 has its centre at (0 + 1 + 0.5) / 2 = 0.75 across and 0.5 / 2 = 0.25 down in the
  // level's cells.
  EXPECT_FLOAT_EQ(img2.data[0], ramp.image.sample_bilinear(0.75f, 0.25f)[0]);
  EXPECT_FLOAT_EQ(img2.data[3], 0.5f);
}

}  // namespace
}  // namespace sandrel_pipeline::lens_blur
