// The raw front end end to end on two small DNG files: opening, hot-pixel repair, the header, full
// and binned development, highlight rebuilding with the clip mask and the camera-to-working matrix
// at the as-shot white.
#include <gtest/gtest.h>

#include <cmath>

#include "sandrel/raw/binned.h"
#include "sandrel/raw/camera_color.h"
#include "sandrel/raw/develop.h"
#include "sandrel/raw/header.h"
#include "sandrel/raw/hotpixel.h"
#include "sandrel/raw/open.h"
#include "sandrel/raw/tests/front_end_files.h"
#include "tovira/develop/sensor/highlight.h"

namespace {

namespace fe = sandrel_raw_test::front_end;
using sandrel_raw::OpenedRaw;
using tovira_develop::sensor::DemosaicMethod;

// The rounded median of the photosite's same-colour neighbours, as the repair writes it.
std::uint16_t neighbour_median(const OpenedRaw& raw, std::uint64_t x, std::uint64_t y) {
  const auto table = sandrel_raw::hotpixel::neighbour_table(*raw.cfa);
  const sandrel_raw::hotpixel::View view{*raw.samples.u16(), raw.width, table, raw.cfa->width, raw.cfa->height};
  std::vector<float> values;
  sandrel_raw::hotpixel::same_colour_values(view, x, y, values);
  return static_cast<std::uint16_t>(std::round(sandrel_raw::hotpixel::median(values)));
}

struct Pixel {
  float r, g, b;
};

Pixel at(const sandrel_raster::Rgb32f& img, std::size_t x, std::size_t y) {
  const float* p = &img.data[(y * img.width + x) * 3];
  return {p[0], p[1], p[2]};
}

// The patch centre's clipped red after rebuilding: never below what was recorded, and at least
// half way up to the ring's colour (the ring's red to green ratio over the pixel's green), without
// passing it by more than a little.
void expect_red_rebuilt(const Pixel& recorded, const Pixel& rebuilt) {
  EXPECT_GE(rebuilt.r, recorded.r);
  EXPECT_TRUE(std::isfinite(rebuilt.g) && std::isfinite(rebuilt.b));
  const double ring_red = rebuilt.g * fe::kRing[0] / fe::kRing[1];
  EXPECT_GE(rebuilt.r, recorded.r + 0.5 * (ring_red - recorded.r)) << "recorded " << recorded.r;
  EXPECT_LE(rebuilt.r, 1.05 * ring_red);
}

class RawFrontEnd : public testing::TestWithParam<bool> {};

TEST_P(RawFrontEnd, FromFileToWorkingColour) {
  const bool xtrans = GetParam();
  auto opened = sandrel_raw::open_raw(fe::file(xtrans).write(), false);
  ASSERT_TRUE(opened) << opened.error().fmt();
  OpenedRaw& raw = *opened;
  ASSERT_EQ(raw.cfa->width, xtrans ? 6u : 2u);

  // One hot photosite, replaced by the rounded median of its own colour around it.
  const std::uint16_t expected = neighbour_median(raw, fe::kHotX, fe::kHotY);
  EXPECT_EQ(sandrel_raw::hotpixel::remove(raw, 0.002), 1u);
  EXPECT_EQ((*raw.samples.u16())[fe::kHotY * fe::kStoredWidth + fe::kHotX], expected);
  const OpenedRaw repaired = raw;

  const sandrel_raw::RawHeader header = raw.header();
  EXPECT_EQ(header.crop, (tovira_raw::RawRect{fe::kCropX, fe::kCropY, fe::kCropWidth, fe::kCropHeight}));
  EXPECT_EQ(header.metadata.pixel_width, fe::kCropWidth);
  EXPECT_EQ(header.metadata.pixel_height, fe::kCropHeight);

  const sandrel_raw::WhiteXy white = sandrel_raw::profile::neutral_xy(raw);
  const sandrel_raw::CameraToWorking ctw = sandrel_raw::profile::camera_to_working(header.color, white.x, white.y);
  EXPECT_FALSE(ctw.no_color_matrix);
  EXPECT_NEAR(ctw.wb_multipliers[0], 2.0f, 1e-4);
  EXPECT_NEAR(ctw.wb_multipliers[1], 1.0f, 1e-4);
  EXPECT_NEAR(ctw.wb_multipliers[2], 1.5f, 1e-4);
  for (double v : ctw.matrix.m) EXPECT_TRUE(std::isfinite(v));

  // Patch centre and a field pixel in crop coordinates.
  const std::size_t px = fe::kPatchX - fe::kLeft - fe::kCropX, py = fe::kPatchY - fe::kTop - fe::kCropY;
  const std::size_t fx = 4, fy = 28;
  const double tolerance = 4.0 * fe::kNoise / (fe::kWhite - fe::kBlack);

  for (DemosaicMethod method : {DemosaicMethod::Ahd, DemosaicMethod::Bilinear}) {
    auto full = sandrel_raw::develop_full(raw, method, ctw.wb_multipliers, 0.99f);
    ASSERT_TRUE(full) << full.error().fmt();
    EXPECT_EQ(raw, repaired);  // whole again
    EXPECT_EQ(full->image.width, fe::kCropWidth);
    EXPECT_EQ(full->image.height, fe::kCropHeight);
    const Pixel field = at(full->image, fx, fy);
    EXPECT_NEAR(field.r, fe::kField[0], tolerance);
    EXPECT_NEAR(field.g, fe::kField[1], tolerance);
    EXPECT_NEAR(field.b, fe::kField[2], tolerance);

    ASSERT_TRUE(full->clip_mask);
    const std::vector<std::uint8_t>& mask = *full->clip_mask;
    EXPECT_NE(mask[py * full->image.width + px], 0);
    EXPECT_EQ(mask[fy * full->image.width + fx], 0);

    const Pixel recorded = at(full->image, px, py);
    tovira_develop::sensor::highlight::reconstruct_masked(full->image, ctw.wb_multipliers, 0.99f, {1, 1, 1}, mask);
    expect_red_rebuilt(recorded, at(full->image, px, py));
  }

  const std::uint64_t factor = xtrans ? 3 : 2;
  auto binned = sandrel_raw::binned::develop_binned(raw, factor, 0.99f, false);
  ASSERT_TRUE(binned) << binned.error().fmt();
  ASSERT_TRUE(*binned);
  EXPECT_EQ(raw, repaired);
  sandrel_raster::Rgb32f& small = (*binned)->image;
  EXPECT_EQ(small.width, fe::kCropWidth / factor);
  EXPECT_EQ(small.height, fe::kCropHeight / factor);
  const Pixel field = at(small, fx / factor, fy / factor);
  EXPECT_NEAR(field.r, fe::kField[0], tolerance);
  EXPECT_NEAR(field.g, fe::kField[1], tolerance);
  const std::size_t bx = px / factor, by = py / factor;
  EXPECT_NE((*binned)->clip_mask[by * small.width + bx], 0);
  const Pixel recorded = at(small, bx, by);
  tovira_develop::sensor::highlight::reconstruct_masked(small, ctw.wb_multipliers, 0.99f, {1, 1, 1},
                                                        (*binned)->clip_mask);
  expect_red_rebuilt(recorded, at(small, bx, by));
}

INSTANTIATE_TEST_SUITE_P(BayerAndXTrans, RawFrontEnd, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "XTrans" : "Bayer"; });

}  // namespace
