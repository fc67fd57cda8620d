/*
 * Pins down the values of the plane conversions where floats are awkward: black, negative, NaN and
 * signed zero input, and an image without pixels.
 */
#include "sandrel/pipeline/local/planes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace sandrel_pipeline {
namespace {

constexpr float kNanP = std::numeric_limits<float>::quiet_NaN();

TEST(LogLum, StopsAroundMidGreyAndBlackFloor) {
  const float black = std::log2(1e-7f / 0.18f);
  EXPECT_NEAR(black, -20.78f, 0.01f);
  struct Case {
    float r, g, b, want;
  };
  // Doubling mid grey adds one stop: log2(0.36 / 0.18) = 1. Negative and NaN luminance both land
  // on the floor.
  for (const Case& c : {Case{0, 0, 0, black}, Case{0.18f, 0.18f, 0.18f, 0.0f},
                        Case{0.36f, 0.36f, 0.36f, 1.0f}, Case{-1, -1, -1, black},
                        Case{kNanP, 0.5f, 0.5f, black}}) {
    EXPECT_NEAR(local::log_lum(c.r, c.g, c.b), c.want, 1e-5f) << c.r << " " << c.g;
  }
  const Rgb32f img{{0.18f, 0.18f, 0.18f, 0, 0, 0}, 2, 1};
  const Plane32f p = local::log_lum_plane(img);
  ASSERT_EQ(p.width, 2u);
  EXPECT_NEAR(p.data[0], 0.0f, 1e-6f);
  // Exact equality: the plane's floor must be the same float as the scalar formula's.
  EXPECT_EQ(p.data[1], black);
}

TEST(DarkPlane, SmallestChannelSkippingNan) {
  const Rgb32f img{{0.2f, kNanP, 0.1f, kNanP, kNanP, kNanP, 0.5f, -0.25f, 3.0f}, 3, 1};
  const Plane32f d = local::dark_plane(img);
  EXPECT_EQ(d.data[0], 0.1f);
  // With no number in the pixel there is nothing to yield to, so NaN remains.
  EXPECT_TRUE(std::isnan(d.data[1]));
  EXPECT_EQ(d.data[2], -0.25f);
}

TEST(ChannelPlane, CopiesBitsAndEmptyStaysEmpty) {
  // A quiet NaN with a payload, compared by its bits since NaN never equals itself.
  const float odd = std::bit_cast<float>(0x7fc01234u);
  const Rgb32f img{{1, -0.0f, odd, 4, 5, 6}, 1, 2};
  const Plane32f g = optics::channel_plane(img, 1);
  EXPECT_TRUE(std::signbit(g.data[0]));
  EXPECT_EQ(g.data[1], 5.0f);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(optics::channel_plane(img, 2).data[0]), 0x7fc01234u);
  // No columns but five rows: the dimensions must survive though there is no data to walk.
  const Plane32f empty = local::log_lum_plane(Rgb32f{{}, 0, 5});
  EXPECT_EQ(empty.width, 0u);
  EXPECT_EQ(empty.height, 5u);
  EXPECT_TRUE(empty.data.empty());
}

}  // namespace
}  // namespace sandrel_pipeline
