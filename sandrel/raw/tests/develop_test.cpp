#include "sandrel/raw/develop.h"

#include <gtest/gtest.h>

#include "sandrel/raw/tests/mosaic_fixture.h"

namespace {

using sandrel_raw::OpenedRaw;
using sandrel_raw_test::mosaic;
using tovira_develop::sensor::DemosaicMethod;

OpenedRaw develop_bayer() {
  OpenedRaw raw = mosaic(24, 20, "RGGB", [](std::uint64_t x, std::uint64_t y) {
    return static_cast<std::uint16_t>(x == 8 && y == 8 ? 4095 : 500 + 40 * x + 25 * y);
  });
  raw.black = tovira_raw::CellLevels::uniform(64.0f);
  raw.white = {4095.0f};
  raw.active_area = {2, 2, 20, 16};
  raw.crop = {1, 1, 16, 12};
  return raw;
}

TEST(DevelopFull, LendsTheSamplesAndGetsThemBack) {
  OpenedRaw raw = develop_bayer();
  raw.orientation = 5;  // the result stays in stored orientation
  const OpenedRaw before = raw;
  const std::uint16_t* buffer = raw.samples.u16()->data();
  const auto out = sandrel_raw::develop_full(raw, DemosaicMethod::Ahd, {2.0f, 1.0f, 1.5f}, 0.99f);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->image.width, 16u);
  EXPECT_EQ(out->image.height, 12u);
  ASSERT_TRUE(out->clip_mask.has_value());
  EXPECT_EQ((*out->clip_mask)[(8 - 2 - 1) * 16 + (8 - 2 - 1)], 0x01);  // the clipped red
  ASSERT_TRUE(raw.samples.u16());
  EXPECT_EQ(raw.samples.u16()->data(), buffer);
  EXPECT_EQ(raw, before);

  // A layout the pipeline refuses: its error, and the samples are back all the same.
  OpenedRaw bad = develop_bayer();
  bad.active_area = {5, 0, 20, 4};
  const std::uint16_t* bad_buffer = bad.samples.u16()->data();
  const auto e = sandrel_raw::develop_full(bad, DemosaicMethod::Ahd, {1.0f, 1.0f, 1.0f}, 0.99f);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), tovira_raw::RawError::corrupt("active area outside image"));
  EXPECT_EQ(bad.samples.u16()->data(), bad_buffer);
  EXPECT_EQ(bad.samples.size(), 24u * 20u);
}

TEST(DevelopFull, StretchAndLinearData) {
  OpenedRaw raw = develop_bayer();
  raw.pixel_aspect = 1.5f;
  const auto tall = sandrel_raw::develop_full(raw, DemosaicMethod::Bilinear, {1, 1, 1}, 0.99f);
  EXPECT_EQ(tall->image.height, 18u);
  EXPECT_FALSE(tall->clip_mask.has_value());

  // Three samples a pixel without a pattern: copied through, cut to the crop.
  OpenedRaw linear;
  linear.samples.data = std::vector<float>(4 * 3 * 3, 0.25f);
  linear.samples_per_pixel = 3;
  linear.width = 4;
  linear.height = 3;
  linear.white = {1.0f};
  linear.active_area = {0, 0, 4, 3};
  linear.crop = {1, 0, 2, 3};
  const auto out = sandrel_raw::develop_full(linear, DemosaicMethod::Ahd, {1, 1, 1}, 0.99f);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->image.width, 2u);
  EXPECT_EQ(out->image.data, std::vector<float>(2 * 3 * 3, 0.25f));
}

}  // namespace
