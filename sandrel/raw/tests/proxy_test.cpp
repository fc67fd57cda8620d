/*
 * Checks sensor_data, which validates an opened mosaic, cuts it to the active area and scales its
 * samples by the black and white levels, and demosaic_for_proxy, which makes a cropped and
 * stretched image from the same record. Both must report the same layout errors, and the proxy
 * must equal the image from develop_full when the white balance is neutral.
 */
#include "sandrel/raw/proxy.h"

#include <gtest/gtest.h>

#include "sandrel/raw/develop.h"
#include "sandrel/raw/tests/mosaic_fixture.h"

namespace {

using sandrel_raw::OpenedRaw;
using sandrel_raw_test::mosaic;
using tovira_develop::sensor::DemosaicMethod;
using tovira_raw::RawError;

// A slope with a ripple, so that shifted or wrongly cropped images differ: (3, 2) gives 300 + 111
// + 22 + 6 x 20 = 553. On the largest mosaic here, 104 x 60, it stays below 5000 and the cast
// loses nothing.
std::uint16_t proxy_slope(std::uint64_t x, std::uint64_t y) {
  return static_cast<std::uint16_t>(300 + 37 * x + 11 * y + (x * y) % 7 * 20);
}

TEST(SensorData, LayoutErrors) {
  struct Case {
    const char* name;
    std::function<void(OpenedRaw&)> spoil;
    RawError error;
  };
  const Case cases[] = {
      {"zero width", [](OpenedRaw& r) { r.width = 0; }, RawError::corrupt("bad dimensions")},
      {"two samples",
       [](OpenedRaw& r) {
         // The 48 samples are now also too few for the layout, yet the expected error names the
         // sample count, so that check has to come before the length check.
         r.samples_per_pixel = 2;
         r.cfa.reset();
       },
       RawError::unsupported("2 samples per pixel")},
      {"one sample short", [](OpenedRaw& r) { r.samples.u16()->pop_back(); },
       RawError::corrupt("data length mismatch")},
      {"fourth colour", [](OpenedRaw& r) { r.cfa->colors[3] = 3; },
       RawError::unsupported("CFA pattern RGG?")},
      {"area one past", [](OpenedRaw& r) { r.active_area = {1, 0, 8, 6}; },
       RawError::corrupt("active area outside image")},
  };
  for (const Case& c : cases) {
    OpenedRaw raw = mosaic(8, 6, "RGGB", proxy_slope);
    c.spoil(raw);
    const auto d = sandrel_raw::sensor_data(raw);
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_EQ(d.error(), c.error) << c.name;
    EXPECT_EQ(sandrel_raw::demosaic_for_proxy(raw, DemosaicMethod::Ahd).error(), c.error) << c.name;
  }
}

TEST(SensorData, LevelsAndPattern) {
  OpenedRaw raw = mosaic(6, 4, "RGGB", [](std::uint64_t x, std::uint64_t) {
    return static_cast<std::uint16_t>(x == 1 ? 4095 : x == 2 ? 256 : 200);
  });
  raw.white = {4095.0f};
  raw.black = tovira_raw::CellLevels::uniform(256.0f);
  // Stored column 1 becomes sample 0, so the first row starts 4095, 256, 200.
  raw.active_area = {1, 1, 4, 3};
  const auto d = sandrel_raw::sensor_data(raw);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->width, 4u);
  EXPECT_EQ(d->height, 3u);
  EXPECT_EQ(d->cfa->colors, (std::vector<std::uint8_t>{2, 1, 1, 0}));  // seen from (1, 1)
  EXPECT_FLOAT_EQ(d->samples[0], 1.0f);
  EXPECT_FLOAT_EQ(d->samples[1], 0.0f);
  // (200 - 256) / (4095 - 256): a value under black stays negative and is not cut to zero.
  EXPECT_FLOAT_EQ(d->samples[2], -56.0f / 3839.0f);
}

TEST(ProxyDemosaic, CropAndStretch) {
  struct Case {
    tovira_raw::RawRect crop;
    float aspect;
    std::size_t w, h;
  };
  // The crop without width falls back to the whole 104 x 60 area, and 1.005 is near enough to
  // square to leave the height at 50.
  for (const Case c : {Case{{0, 0, 100, 50}, 2.0f, 100, 100}, Case{{2, 3, 0, 9}, 1.0f, 104, 60},
                       Case{{4, 5, 100, 50}, 1.005f, 100, 50}}) {
    OpenedRaw raw = mosaic(104, 60, "GRBG", proxy_slope);
    raw.crop = c.crop;
    raw.pixel_aspect = c.aspect;
    const auto im = sandrel_raw::demosaic_for_proxy(raw, DemosaicMethod::Bilinear);
    ASSERT_TRUE(im.has_value());
    EXPECT_EQ(im->width, c.w);
    EXPECT_EQ(im->height, c.h);
  }
}

TEST(ProxyDemosaic, MatchesTheSensorPipeline) {
  // Without white balance and with the driver road, the proxy and the full develop agree.
  OpenedRaw raw = mosaic(30, 24, "RGGB", proxy_slope);
  raw.black = tovira_raw::CellLevels::uniform(100.0f);
  // On 30 x 24 the slope runs from 300 to at most 1746, between black and white, so no sample is
  // clipped.
  raw.white = {3000.0f};
  raw.active_area = {2, 2, 26, 20};
  raw.crop = {1, 2, 20, 15};
  raw.pixel_aspect = 1.25f;
  for (auto method : {DemosaicMethod::Bilinear, DemosaicMethod::Ppg}) {
    const auto proxy = sandrel_raw::demosaic_for_proxy(raw, method);
    const auto full = sandrel_raw::develop_full(raw, method, {1.0f, 1.0f, 1.0f}, 0.99f);
    ASSERT_TRUE(proxy && full);
    EXPECT_EQ(proxy->height, 19u);  // round(15 x 1.25)
    // Compared without tolerance: a change to the arithmetic, crop or stretch of one road but not
    // the other fails here.
    EXPECT_EQ(*proxy, full->image);
  }
}

}  // namespace
