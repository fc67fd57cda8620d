/*
 * Checks that the block test, which classifies a whole rectangle of output pixels at once, never
 * contradicts the test of single pixels. A helper walks an output area in blocks and compares each
 * decided block with its pixels, while hand-placed blocks pin down the image border and the warps
 * that cannot be bounded. Undecided is a permitted answer, so the helper also returns how many
 * blocks were decided and its callers demand a minimum.
 */
#include "sandrel/pipeline/optics/coverage.h"

#include <gtest/gtest.h>

#include <limits>

#include "sandrel/develop/geometry.h"

namespace sandrel_pipeline::optics {
namespace {

constexpr sandrel_develop::Affine kSame{1, 0, 0, 1, 0, 0};

// Every block of 32 x 16 over W x H agrees with the pixel test on each of its pixels; returns
// how many blocks were decided.
int check_blocks_agree(const Warp& warp, const sandrel_develop::Affine& a, std::uint64_t W,
                       std::uint64_t H) {
  // Without this count a block test that answered Undecided everywhere would pass.
  int decided = 0;
  for (std::uint64_t by = 0; by < H; by += 16) {
    for (std::uint64_t bx = 0; bx < W; bx += 32) {
      const std::uint64_t ex = std::min(bx + 32, W), ey = std::min(by + 16, H);
      // Ranges are half-open and cut at the edge: with W = 200 the seventh block of a row runs
      // from 192 to 200.
      const BlockCoverage b = block_coverage(warp, a, bx, ex, by, ey);
      if (b == BlockCoverage::Undecided) continue;
      ++decided;
      for (std::uint64_t y = by; y < ey; ++y) {
        for (std::uint64_t x = bx; x < ex; ++x) {
          EXPECT_EQ(pixel_coverage(warp, a, x, y).has_value(), b == BlockCoverage::Inside)
              << x << "," << y;
        }
      }
    }
  }
  return decided;
}

TEST(Coverage, IdentityWarpColumnsWAndWPlusOne) {
  const Warp warp = Warp::identity(64, 32);
  EXPECT_EQ(block_coverage(warp, kSame, 0, 64, 0, 32), BlockCoverage::Inside);
  EXPECT_EQ(block_coverage(warp, kSame, 65, 97, 0, 16), BlockCoverage::Outside);
  // Column 64 is sampled at 64.5, half a pixel past the width, and still counts as covered; the
  // block test leaves this border column to the pixel test.
  EXPECT_EQ(block_coverage(warp, kSame, 64, 65, 0, 16), BlockCoverage::Undecided);
  EXPECT_TRUE(pixel_coverage(warp, kSame, 64, 3));
  EXPECT_FALSE(pixel_coverage(warp, kSame, 65, 3));
  // An empty or reversed range holds no pixels, so neither Inside nor Outside may come back.
  EXPECT_EQ(block_coverage(warp, kSame, 5, 5, 0, 16), BlockCoverage::Undecided);
  EXPECT_EQ(block_coverage(warp, kSame, 0, 4, 9, 2), BlockCoverage::Undecided);
  // A source position exactly on -0.5 is covered.
  const auto edge = pixel_coverage(warp, {1, 0, 0, 1, -1.0, 0}, 0, 0);
  // The centre of pixel 0 is at 0.5 and the shift of -1 moves it to -0.5.
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->source.x, -0.5);
}

TEST(Coverage, BlocksAgreeWithPixelsOnRadialPerspectiveAndStagedWarps) {
  const std::uint64_t W = 200, H = 120;
  const sandrel_develop::Affine scale{0.75, 0, 0, 0.75, 0, 0};  // 150 x 90 source
  Warp radial = Warp::identity(150, 90);
  radial.k1 = 0.4;
  Warp persp = Warp::identity(150, 90);
  persp.persp.m = {1.0, 0.1, 0, 0.05, 1.0, 0, 0.15, 0.1, 1};
  // The inverse is stored beside the matrix and has to be set with it. The determinant is 1 - 0.1
  // * 0.05 = 0.995, so there is an inverse to dereference.
  persp.persp_inv.m = *sandrel_develop::mat3_inverse(persp.persp.m);
  persp.ca[1] = 0.01;
  Warp staged = Warp::identity(150, 90);
  EmbeddedWarpStage st;
  st.center = {0.5, 0.5};
  st.radius = 0.5;
  st.planes[1][0] = 1.0;
  st.planes[1][2] = 0.08;
  st.planes[1][15] = 0.001;
  st.planes[1][17] = 0.0;
  st.planes[1][18] = 3.0;
  // Copied before the changes below, so both stages share centre, radius and clamp bounds.
  EmbeddedWarpStage second = st;
  second.reciprocal = true;
  second.planes[1][2] = -0.05;
  EmbeddedWarp ew;
  ew.center = {0.5, 0.5};
  ew.radius = 0.5;
  ew.planes[1] = {1.0, -0.05, 0.0, 0.0, 0.001, 0.0};
  staged.lens = EmbeddedLens{ew, std::nullopt, LensSource::File, {st, std::nullopt, second}};
  staged.lens_dist = 0.8;
  // The output makes 7 x 8 = 56 blocks, of which more than 10 must be decided for the comparison
  // to carry weight.
  EXPECT_GT(check_blocks_agree(radial, scale, W, H), 10);
  EXPECT_GT(check_blocks_agree(persp, scale, W, H), 10);
  // The lens terms widen the bounds several times over: finer output pixels keep blocks small
  // enough to decide.
  EXPECT_GT(check_blocks_agree(staged, {0.1875, 0, 0, 0.1875, 0, 0}, 4 * W, 4 * H), 10);
}

TEST(Coverage, UnboundableWarpsAreUndecided) {
  Warp nan_persp = Warp::identity(64, 32);
  nan_persp.persp.m[1] = std::numeric_limits<double>::quiet_NaN();
  nan_persp.persp_inv.m[1] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(block_coverage(nan_persp, kSame, 0, 8, 0, 8), BlockCoverage::Undecided);
  EXPECT_FALSE(pixel_coverage(nan_persp, kSame, 3, 3));

  // A divisor that can vanish inside the block.
  Warp vanishing = Warp::identity(64, 32);
  // The last row gives the divisor 2x + 1, which is zero at x = -0.5.
  vanishing.persp.m = {1, 0, 0, 0, 1, 0, 2, 0, 1};
  vanishing.persp_inv.m = {1, 0, 0, 0, 1, 0, 2, 0, 1};
  EXPECT_EQ(block_coverage(vanishing, kSame, 0, 32, 0, 16), BlockCoverage::Undecided);

  // Crossed clamp bounds, and a reciprocal polynomial that spans zero.
  Warp crossed = Warp::identity(64, 32);
  EmbeddedWarpStage st;
  st.radius = 0.5;
  st.center = {0.5, 0.5};
  st.planes[1][0] = 1.0;
  // Entries 17 and 18 are the lower and upper clamp bounds; 2 over 1 leaves no range between them.
  st.planes[1][17] = 2.0;
  st.planes[1][18] = 1.0;
  crossed.lens = EmbeddedLens{std::nullopt, std::nullopt, LensSource::File, {st, std::nullopt, std::nullopt}};
  crossed.lens_dist = 1.0;
  EXPECT_EQ(block_coverage(crossed, kSame, 20, 24, 10, 12), BlockCoverage::Undecided);
  // The same block being decided now shows that the lens alone kept it undecided.
  crossed.lens_dist = 0.0;  // the lens model is skipped
  EXPECT_EQ(block_coverage(crossed, kSame, 20, 24, 10, 12), BlockCoverage::Inside);
  st.planes[1][17] = 0.0;
  st.planes[1][18] = 5.0;
  st.planes[1][0] = 0.0;
  st.planes[1][1] = 1.0;  // I = r, zero at the centre
  st.reciprocal = true;
  // The lens holds its own copy of the stage, so the edits to st count only once assigned.
  crossed.lens->stages[0] = st;
  crossed.lens_dist = 1.0;
  // The block spans the image centre (32, 16), where r = 0 and the reciprocal has no bound.
  EXPECT_EQ(block_coverage(crossed, kSame, 28, 36, 12, 20), BlockCoverage::Undecided);
}

}  // namespace
}  // namespace sandrel_pipeline::optics
