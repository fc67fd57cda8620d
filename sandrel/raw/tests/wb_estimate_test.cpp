#include "sandrel/raw/wb_estimate.h"

#include <gtest/gtest.h>

#include "sandrel/raw/tests/mosaic_fixture.h"
#include "tovira/raw/tests/dng_writer.h"

namespace {

using sandrel_raw::OpenedRaw;
using sandrel_raw::RawWbView;

// 64 x 64 RGGB over black 100: the left half (columns 0..31) a grey the camera balanced with
// red 2, blue 1.25 (samples red 1100, green 2100, blue 1700), the right half a red object.
OpenedRaw half_cast_raw() {
  OpenedRaw raw = sandrel_raw_test::flat_mosaic(64, 64, 0);
  raw.black = tovira_raw::CellLevels::uniform(100.0f);
  raw.white = {4000.0f};
  raw.format = tovira_raw::RawFormat::Mef;
  for (std::uint64_t y = 0; y < 64; ++y)
    for (std::uint64_t x = 0; x < 64; ++x) {
      const std::uint8_t c = raw.cfa->color_at(x, y);
      const bool left = x < 32;
      sandrel_raw_test::at(raw, x, y) = c == 0 ? (left ? 1100 : 3000) : c == 1 ? 2100 : (left ? 1700 : 400);
    }
  return raw;
}

RawWbView view_of(const OpenedRaw& raw) {
  return RawWbView{*raw.samples.u16(), *raw.cfa, raw.black, raw.width, 0, 0, 64, 64, raw.white.front()};
}

// A 32 x 32 preview of half_cast_raw: neutral grey on the left, red on the right.
std::vector<std::uint8_t> half_grey_preview(std::uint32_t w = 32, std::uint32_t h = 32) {
  std::vector<std::uint8_t> rgb;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      if (x < w / 2) rgb.insert(rgb.end(), {120, 125, 118});
      else rgb.insert(rgb.end(), {220, 40, 30});
  return rgb;
}

TEST(WbEstimate, PreviewReadsTheNeutralPixelsOnly) {
  const OpenedRaw raw = half_cast_raw();
  const auto wb = sandrel_raw::preview_wb(half_grey_preview(), 32, 32, view_of(raw));
  ASSERT_TRUE(wb);
  EXPECT_FLOAT_EQ(wb->r, 2.0f);
  EXPECT_FLOAT_EQ(wb->g, 1.0f);
  EXPECT_FLOAT_EQ(wb->b, 1.25f);

  // Grey world averages the whole crop: red (1000 + 2900) / 2, blue (1600 + 300) / 2.
  const auto grey = sandrel_raw::grey_world_wb(view_of(raw));
  ASSERT_TRUE(grey);
  EXPECT_FLOAT_EQ(grey->r, 2000.0f / 1950.0f);
  EXPECT_FLOAT_EQ(grey->b, 2000.0f / 950.0f);
}

TEST(WbEstimate, PreviewRefusals) {
  const OpenedRaw raw = half_cast_raw();
  // Aspect 33 / 31 is 6 % off the square crop.
  EXPECT_FALSE(sandrel_raw::preview_wb(half_grey_preview(33, 31), 33, 31, view_of(raw)));
  // 63 neutral pixels are too few, 64 enough (16 x 16 preview, 4 x 4 photosites each).
  const auto neutral_count = [](std::size_t n) {
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < 16 * 16; ++i) rgb.insert(rgb.end(), {220, 40, 30});
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t p = (i / 8) * 16 + i % 8;  // inside the grey left half
      rgb[p * 3] = 120, rgb[p * 3 + 1] = 125, rgb[p * 3 + 2] = 118;
    }
    return rgb;
  };
  EXPECT_FALSE(sandrel_raw::preview_wb(neutral_count(63), 16, 16, view_of(raw)));
  EXPECT_TRUE(sandrel_raw::preview_wb(neutral_count(64), 16, 16, view_of(raw)));
  // Fewer bytes than the size says; a preview wider than the crop.
  const std::vector<std::uint8_t> preview = half_grey_preview();
  EXPECT_FALSE(sandrel_raw::preview_wb(std::span(preview).first(32 * 32 * 3 - 1), 32, 32, view_of(raw)));
  EXPECT_FALSE(sandrel_raw::preview_wb(half_grey_preview(128, 128), 128, 128, view_of(raw)));
}

TEST(WbEstimate, GreyWorldRefusals) {
  OpenedRaw raw = half_cast_raw();
  // Every blue sample at 0.98 x white or above: no blue count.
  for (std::uint64_t y = 1; y < 64; y += 2)
    for (std::uint64_t x = 1; x < 64; x += 2) sandrel_raw_test::at(raw, x, y) = 3920;
  EXPECT_FALSE(sandrel_raw::grey_world_wb(view_of(raw)));
  EXPECT_FALSE(sandrel_raw::preview_wb(half_grey_preview(), 32, 32, view_of(raw)));

  // Green more than 10 times red in both estimators.
  raw = half_cast_raw();
  for (std::uint64_t y = 0; y < 64; y += 2)
    for (std::uint64_t x = 0; x < 64; x += 2) sandrel_raw_test::at(raw, x, y) = 250;
  EXPECT_FALSE(sandrel_raw::grey_world_wb(view_of(raw)));
  EXPECT_FALSE(sandrel_raw::preview_wb(half_grey_preview(), 32, 32, view_of(raw)));
}

TEST(WbEstimate, MedianAndRatios) {
  EXPECT_FALSE(sandrel_raw::median({}));
  EXPECT_EQ(sandrel_raw::median({3, 1, 2}), 2.0);
  EXPECT_EQ(sandrel_raw::median({4, 1, 3, 2}), 3.0);
  EXPECT_TRUE(sandrel_raw::wb_from_ratios(0.1, 10));
  EXPECT_FALSE(sandrel_raw::wb_from_ratios(0.09, 1));
  EXPECT_FALSE(sandrel_raw::wb_from_ratios(1, NAN));
}

raw_test::IfdBuilder rgb_strip(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> rgb) {
  raw_test::IfdBuilder ifd = raw_test::strip_ifd(w, h, std::move(rgb));
  ifd.set(258, raw_test::shorts({8, 8, 8})).set(262, raw_test::shorts({2})).set(277, raw_test::shorts({3}));
  return ifd;
}

TEST(WbEstimate, MefTakesTheLaterOfTwoEqualStripImages) {
  OpenedRaw raw = half_cast_raw();
  raw.active_area = {0, 0, 64, 64};
  raw.crop = {0, 0, 64, 64};
  const std::vector<std::uint8_t> white(32 * 32 * 3, 255);  // no neutral pixel: grey world
  const auto grey = sandrel_raw::grey_world_wb(view_of(raw));

  const auto later_neutral = raw_test::write({rgb_strip(32, 32, white), rgb_strip(32, 32, half_grey_preview())});
  const auto wb = sandrel_raw::estimate_as_shot_wb(later_neutral, raw);
  ASSERT_TRUE(wb);
  EXPECT_FLOAT_EQ(wb->r, 2.0f);

  const auto later_white = raw_test::write({rgb_strip(32, 32, half_grey_preview()), rgb_strip(32, 32, white)});
  EXPECT_EQ(sandrel_raw::estimate_as_shot_wb(later_white, raw), grey);

  // F32 samples or no pattern: nothing at all.
  OpenedRaw linear = raw;
  linear.cfa.reset();
  EXPECT_FALSE(sandrel_raw::estimate_as_shot_wb(later_neutral, linear));
}

}  // namespace

#include "tovira/raw/tests/preview_test_jpeg.h"

namespace {

TEST(WbEstimate, GrayJpegPreviewIsTripledIntoRgb) {
  OpenedRaw raw = half_cast_raw();
  raw.format = tovira_raw::RawFormat::Erf;
  raw.active_area = {0, 0, 64, 64};
  raw.crop = {0, 0, 64, 64};
  // Every preview pixel is neutral: the red half's ratios join the grey half's, and the medians
  // (the upper of the two middle values) take red from the grey half, blue from the red half.
  raw_test::IfdBuilder jpeg = raw_test::strip_ifd(32, 32, preview_fixture::encode_test_jpeg(32, 32, 1, 128));
  jpeg.set(259, raw_test::shorts({7})).set(262, raw_test::shorts({6})).set(277, raw_test::shorts({1}));
  const auto wb = sandrel_raw::estimate_as_shot_wb(raw_test::write({jpeg}), raw);
  ASSERT_TRUE(wb);
  EXPECT_FLOAT_EQ(wb->r, 2.0f);
  EXPECT_FLOAT_EQ(wb->b, 2000.0f / 300.0f);
  EXPECT_EQ(sandrel_raw::gray_to_rgb8(std::vector<std::uint8_t>{7, 9}), (std::vector<std::uint8_t>{7, 7, 7, 9, 9, 9}));
}

}  // namespace
