/*
 * Checks bilinear sampling of a plane against hand-worked values and, bit for bit, against the
 * colour sampler.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sandrel/raster/image.h"

namespace sandrel_raster {
namespace {

TEST(PlaneSampleTest, CentresEdgesAndAgreementWithTheColourSampler) {
  // 3 x 2 plane: 0 1 2 / 10 11 12.
  const Plane32f p{{0, 1, 2, 10, 11, 12}, 3, 2};
  struct Case {
    float x, y, want;
  };
  // Pixel centres lie at half-integers: x = 1.25 is three quarters of the way from centre 0.5 to
  // 1.5, so the lower row gives 10 + 0.75 = 10.75. Positions outside take the nearest edge pixel.
  const Case cases[] = {
      {0.5f, 0.5f, 0.0f},  {1.0f, 0.5f, 0.5f},   {1.5f, 1.0f, 6.0f},  {2.5f, 1.5f, 12.0f},
      {-7.0f, 0.5f, 0.0f}, {90.0f, 90.0f, 12.0f}, {1.25f, 1.5f, 10.75f},
  };
  Rgb32f rgb{sandrel_raster::FloatBuffer(18, 0.0f), 3, 2};
  for (std::size_t i = 0; i < 6; ++i) rgb.data[3 * i + 1] = p.data[i];
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(p.sample_bilinear(c.x, c.y), c.want) << c.x << "," << c.y;
    EXPECT_EQ(p.sample_bilinear(c.x, c.y), rgb.sample_bilinear(c.x, c.y)[1]);
  }
  const Plane32f one{{4.0f}, 1, 1};
  EXPECT_EQ(one.sample_bilinear(-3.0f, 8.0f), 4.0f);
}

}  // namespace
}  // namespace sandrel_raster
