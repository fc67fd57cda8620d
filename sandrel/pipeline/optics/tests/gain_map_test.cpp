#include "sandrel/pipeline/optics/gain_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sandrel_pipeline::optics {
namespace {

sandrel_raster::Rgb32f grey(std::size_t w, std::size_t h, float v) {
  return {std::vector<float>(3 * w * h, v), w, h};
}

GainMapK single_cell(std::vector<float> gains, std::uint64_t n, double w, double h) {
  auto map = std::make_shared<GainTableMap>();
  map->gains = std::move(gains);
  map->points_v = map->points_h = 1;
  map->table_points = n;
  map->weights = {1, 0, 0, 0, 0};
  GainMapK k;
  k.ws = w;
  k.hs = h;
  k.map = map;
  return k;
}

TEST(GainMapRows, MapPlacementAppliedOnce) {
  // Two columns of gains 1 and 2, one row, one table point; map orientation 7 (5 after the
  // exchange), offset (0.1, 0.05), scale (0.8, 0.9).
  auto map = std::make_shared<GainTableMap>();
  map->gains = {1.0f, 2.0f};
  map->points_v = 1;
  map->points_h = 2;
  map->table_points = 1;
  map->spacing = {0.0, 1.0};
  map->weights = {1, 0, 0, 0, 0};
  map->orientation = 7;
  map->offset = {0.1, 0.05};
  map->scale = {0.8, 0.9};
  GainMapK k;
  k.ws = 4;
  k.hs = 4;
  k.map = map;
  k.cols = {1, 0.0, 1.0};
  auto img = grey(4, 4, 0.5f);
  gain_map_rows(img, k);
  bool two_passes_differ = false;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const double px = (x + 0.5) / 4.0, py = (y + 0.5) / 4.0;
      // One pass: T5(p) = (1 - py, px), then offset + scale.
      const double column = 0.1 + 0.8 * (1.0 - py);
      const double twice = 0.1 + 0.8 * (1.0 - (0.05 + 0.9 * px));
      two_passes_differ |= std::fabs(twice - column) > 0.05;
      EXPECT_NEAR(img.data[3 * (y * 4 + x)], 0.5 * (1.0 + column), 1e-6) << x << "," << y;
    }
  }
  EXPECT_TRUE(two_passes_differ);
}

TEST(GainMapRows, TableEdgeCases) {
  struct Case {
    std::vector<float> gains;
    std::uint64_t n;
    float want;
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case& c : {Case{{3.0f}, 1, 1.5f}, Case{{inf}, 1, 0.5f}, Case{{-2.0f}, 1, 0.0f},
                        Case{{}, 1, 0.5f}, Case{{1.0f, 3.0f}, 2, 0.5f * 3.0f}}) {
    auto img = grey(2, 2, 0.5f);
    gain_map_rows(img, single_cell(c.gains, c.n, 2, 2));
    // Weight 0.5 of two table points lands on z = 1: the last point.
    for (const float v : img.data) EXPECT_FLOAT_EQ(v, c.want);
  }
}

TEST(GainMapRows, PixelsOffTheWarpedPhotoStay) {
  GainMapK k = single_cell({2.0f}, 1, 2, 2);
  k.warp = Warp::identity(2, 2);
  k.affine = {1, 0, 0, 1, 1.5, 0};  // column 1 lands at 3.0, past 2.5
  auto img = grey(2, 1, 0.5f);
  gain_map_rows(img, k);
  EXPECT_EQ(img.data, (std::vector<float>{1.0f, 1.0f, 1.0f, 0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(orient_unit(5, {0.3, 0.2}), (sandrel_develop::Point{0.8, 0.3}));
  EXPECT_EQ(orient_unit(7, {0.3, 0.2}), (sandrel_develop::Point{0.2, 0.7}));
}

}  // namespace
}  // namespace sandrel_pipeline::optics
