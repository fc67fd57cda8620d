/*
 * Checks the affine resample on images whose values equal their own index, so a misplaced sample
 * shows up, and the cut of a packed image to a region.
 */
#include "sandrel/pipeline/geometry/raster_ops.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace sandrel_pipeline {
namespace {

using sandrel_raster::Rgb32f;
using sandrel_raster::Rgba8Image;

Rgb32f ramp(std::size_t w, std::size_t h) {
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  std::iota(img.data.begin(), img.data.end(), 0.0f);
  return img;
}

TEST(ResampleAffineTest, IdentityReproducesTheSourceAndScalesSample) {
  const Rgb32f src = ramp(5, 3);
  EXPECT_EQ(geometry::resample_affine(5, 3, src, {1, 0, 0, 1, 0, 0}), src);
  // Half size: each output centre lands between four source centres.
  const Rgb32f half = geometry::resample_affine(2, 1, ramp(4, 2), {2, 0, 0, 2, 0, 0});
  const Rgb32f big = ramp(4, 2);
  for (std::size_t c = 0; c < 3; ++c) {
    // The first output centre (0.5, 0.5) maps to (1, 1), halfway between the source centres at 0.5
    // and 1.5. A row holds 4 * 3 = 12 floats, so offsets 12 and 15 are the pixels below.
    const float want = (big.data[c] + big.data[3 + c] + big.data[12 + c] + big.data[15 + c]) / 4;
    EXPECT_FLOAT_EQ(half.data[c], want);
  }
  const Rgb32f none = geometry::resample_affine(3, 2, Rgb32f{}, {1, 0, 0, 1, 0, 0});
  EXPECT_EQ(none, (Rgb32f{sandrel_raster::FloatBuffer(18, 0.0f), 3, 2}));
  EXPECT_EQ(geometry::resample_affine(0, 4, src, {1, 0, 0, 1, 0, 0}).data.size(), 0u);
}

TEST(HistogramStageTest, RegionIsCutAtTheEdges) {
  Rgba8Image img{std::vector<std::uint8_t>(4 * 4 * 3), 4, 3};
  std::iota(img.data.begin(), img.data.end(), std::uint8_t{0});
  EXPECT_EQ(histogram_stage(std::nullopt, img), img);
  // From (2, 1) a 4 x 3 image has only 2 columns and 2 rows left.
  const Rgba8Image cut = histogram_stage(Region{2, 1, 10, 10}, img);
  EXPECT_EQ(cut.width, 2u);
  EXPECT_EQ(cut.height, 2u);
  EXPECT_EQ(cut.data[0], img.data[4 * (1 * 4 + 2)]);
  // The region starts at x = 9, past the width of 4, so nothing remains.
  const Rgba8Image beyond = histogram_stage(Region{9, 0, 2, 2}, img);
  EXPECT_EQ(beyond.width, 0u);
  EXPECT_TRUE(beyond.data.empty());
}

}  // namespace
}  // namespace sandrel_pipeline
