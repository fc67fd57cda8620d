/*
 * Checks the path from a stored sensor mosaic to a cropped RGB image with its clip mask:
 * levelling, demosaicing, opcode lists, white balance gains, cut and stretch. Tests start from a
 * small synthetic image, change a field or two and either check sizes and bytes worked out by hand
 * or rebuild the expected image by calling the stage functions themselves. Those rebuilt images
 * are compared exactly, so a changed order of stages or a different rounding shows up. Positions
 * are in three frames: sensor, active area and crop. In the default mosaic the active area starts
 * at sensor (2, 2) and the crop at active (1, 1).
 */
#include "tovira/develop/sensor/pipeline.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "tovira/develop/sensor/demosaic/ahd.h"
#include "tovira/develop/sensor/demosaic/demosaic.h"
#include "tovira/develop/sensor/prepare.h"

namespace {

namespace sensor = tovira_develop::sensor;
namespace op = tovira_raw::opcode;
using sandrel_raster::Rgb32f;
using sensor::DemosaicMethod;
using tovira_raw::CfaPattern;
using tovira_raw::DngOpcode;
using tovira_raw::RawImage;
using tovira_raw::RawRect;

// Gains of one, for tests whose expected values must not depend on white balance.
constexpr std::array<float, 3> kNoWb = {1.0f, 1.0f, 1.0f};

// A 12-bit RGGB mosaic with a two-pixel frame outside the active area, noise over a slope, black
// 64 and white 4095; the default crop leaves one more pixel on each side of the active area.
RawImage bayer(std::size_t aw = 20, std::size_t ah = 16) {
  RawImage raw;
  raw.width = aw + 4;
  raw.height = ah + 4;
  std::vector<std::uint16_t> s(raw.width * raw.height);
  // The fixed seed makes repeated calls of one size return identical samples, which lets tests
  // compare separately built images.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-40, 40);
  // At the default size the largest possible sample is 600 + 60 x 23 + 30 x 19 + 40 = 2590, well
  // under white, so nothing clips until a test plants a clipped sample. Larger mosaics do pass
  // 4095: a 40 x 36 active area reaches about 4350 in its last corner.
  for (std::size_t y = 0; y < raw.height; ++y)
    for (std::size_t x = 0; x < raw.width; ++x)
      s[y * raw.width + x] = static_cast<std::uint16_t>(600 + 60 * x + 30 * y + noise(rng));
  raw.samples.data = tovira_raw::Samples::U16(s.begin(), s.end());
  raw.cfa = CfaPattern::from_name("RGGB");
  raw.black = tovira_raw::CellLevels::uniform(64.0f);
  raw.white = {4095.0f};
  // Both offsets are even, so the active area still begins on a red photosite. The crop counts
  // from the active area's corner: its pixel (0, 0) is sensor (3, 3).
  raw.active_area = {2, 2, aw, ah};
  raw.crop = {1, 1, aw - 2, ah - 2};
  return raw;
}

// Sets the sensor sample at active-area position (x, y).
void set_active(RawImage& raw, std::size_t x, std::size_t y, std::uint16_t v) {
  (*raw.samples.u16())[(raw.active_area.y + y) * raw.width + raw.active_area.x + x] = v;
}

// The area is given as top, left, bottom, right, then first plane, plane count and the two
// pitches. There is one factor for each of the h rows, so no row lies past the table.
DngOpcode scale_all_rows(std::uint32_t w, std::uint32_t h, std::uint32_t planes, float by) {
  op::ScalePerRow s;
  s.area = {0, 0, h, w, 0, planes, 1, 1};
  s.values.assign(h, by);
  return {s};
}

TEST(SensorLevels, OpcodeListsTableAndPattern) {
  RawImage raw = bayer();
  raw.active_area = {1, 2, 20, 16};  // odd column: the pattern starts on green
  raw.linearization = std::vector<std::uint16_t>(65536);
  for (std::size_t i = 0; i < 65536; ++i) (*raw.linearization)[i] = static_cast<std::uint16_t>(i / 2);
  // White is in the table's output units: 4095 / 2 gives 2047 in integer division. Black is also
  // subtracted after the table.
  raw.white = {2047.0f};
  // List 1 works on stored values (a row delta of 0.01 is 655.35 there), before the table;
  // list 2 on levelled values.
  op::DeltaPerRow delta;
  // List 1 covers the whole 24 x 20 sensor, frame included, while the list 2 area below is sized
  // to the 20 x 16 active area.
  delta.area = {0, 0, 20, 24, 0, 1, 1, 1};
  delta.values.assign(20, 0.01f);
  raw.opcode_list_1 = {{delta}};
  raw.opcode_list_2 = {scale_all_rows(20, 16, 1, 2.0f)};
  const auto d = sensor::apply_levels(raw);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->samples.size(), 20u * 16u);
  // Shifting RGGB by one column turns its rows into G R and B G. The shift is held in the
  // reordered colours, and the origin stays 0.
  EXPECT_EQ(d->cfa->colors, (std::vector<std::uint8_t>{1, 0, 2, 1}));
  EXPECT_EQ(d->cfa->origin_x, 0u);
  // Active position (5, 3) is sensor (6, 5), as this active area starts at (1, 2).
  const float stored = (*raw.samples.u16())[(2 + 3) * raw.width + 1 + 5];
  // The sum is rounded to a whole stored value before the table halves it, and the floor below
  // mirrors the table's integer division. A stored 1110 becomes 1765.35, then 1765, then 882, and
  // finally (882 - 64) / 1983 x 2, about 0.825.
  const float linear = std::round(stored + 0.01f * 65535.0f) / 2.0f;
  const float expect = (std::floor(linear) - 64.0f) / (2047.0f - 64.0f) * 2.0f;
  EXPECT_FLOAT_EQ(d->samples[3 * 20 + 5], expect);

  // Already linearised: the table is not applied again.
  raw.linearized = true;
  // With both lists gone, the only thing left between the stored value and the result is black and
  // white, so a second pass through the table would halve the value and fail.
  raw.opcode_list_1.clear();
  raw.opcode_list_2.clear();
  const auto plain = sensor::apply_levels(raw);
  EXPECT_FLOAT_EQ(plain->samples[3 * 20 + 5], (stored - 64.0f) / (2047.0f - 64.0f));
}

TEST(SensorLevels, LayoutErrorsPassThrough) {
  RawImage two = bayer();
  two.samples_per_pixel = 2;
  two.cfa.reset();
  const auto e = sensor::develop(two, DemosaicMethod::Ahd, kNoWb, 0.99f);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), tovira_raw::RawError::unsupported("2 samples per pixel"));

  // Columns 10 to 29 are asked of a sensor 24 wide.
  RawImage outside = bayer();
  outside.active_area = {10, 0, 20, 4};
  const auto a = sensor::develop(outside, DemosaicMethod::Ahd, kNoWb, 0.99f);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), tovira_raw::RawError::corrupt("active area outside image"));
}

TEST(SensorPipeline, ThreeSamplesArePassedThrough) {
  RawImage raw;
  raw.width = 3;
  raw.height = 2;
  raw.samples_per_pixel = 3;
  std::vector<float> s(18);
  // Multiples of 1/8 are exact in binary, so exact equality is fair. They run up to 2.125, past
  // white and past the clip level of 0.5, and must still come back unclamped, without gains and
  // without a mask.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i) * 0.125f;
  raw.samples.data = s;
  raw.white = {1.0f};
  raw.active_area = {0, 0, 3, 2};
  const auto out = sensor::develop(raw, DemosaicMethod::Ahd, {2.0f, 1.0f, 1.5f}, 0.5f);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->clip_mask.has_value());
  EXPECT_EQ(out->image.data, s);
}

TEST(SensorPipeline, CropSizesAndStretch) {
  RawImage raw = bayer(8, 100);
  raw.crop = {0, 0, 8, 100};
  struct Case {
    float aspect;
    std::size_t height;
  };
  // The stretch changes the height alone: 100 rows become 150 at 1.5 and 50 at 0.5. An aspect as
  // near to one as 1.005 has to leave 100 rows.
  for (const Case c : {Case{1.0f, 100}, Case{1.005f, 100}, Case{1.5f, 150}, Case{0.5f, 50}}) {
    raw.pixel_aspect = c.aspect;
    const auto out = sensor::develop(raw, DemosaicMethod::Bilinear, kNoWb, 0.99f);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->image.width, 8u) << c.aspect;
    EXPECT_EQ(out->image.height, c.height) << c.aspect;
  }
  // A crop that is empty or lies outside the active area gives the active area whole.
  for (const RawRect crop : {RawRect{0, 0, 0, 0}, RawRect{20, 0, 4, 4}, RawRect{2, 200, 4, 4}}) {
    // The second crop starts at column 20, the first one beyond a 20-wide active area, so it
    // shares no pixel with it.
    RawImage r = bayer();
    r.crop = crop;
    const auto out = sensor::develop(r, DemosaicMethod::Ahd, kNoWb, 0.99f);
    EXPECT_EQ(out->image.width, 20u);
    EXPECT_EQ(out->image.height, 16u);
  }
  // A crop reaching past the active area is cut at its edge.
  RawImage r = bayer();
  // What remains is 20 - 4 = 16 columns and 16 - 6 = 10 rows.
  r.crop = {4, 6, 100, 100};
  const auto out = sensor::develop(r, DemosaicMethod::Ppg, kNoWb, 0.99f);
  EXPECT_EQ(out->image.width, 16u);
  EXPECT_EQ(out->image.height, 10u);
}

TEST(SensorPipeline, CropPathEqualsTheDriverAndCut) {
  const RawImage raw = bayer(40, 36);
  const auto crop = sensor::develop(raw, DemosaicMethod::Ahd, {2.0f, 1.0f, 1.5f}, 0.99f);
  const auto driver =
      sensor::develop(raw, static_cast<DemosaicMethod>(3), {2.0f, 1.0f, 1.5f}, 0.99f);
  ASSERT_TRUE(crop && driver);
  EXPECT_EQ(crop->image.width, 38u);
  // Exact equality means that demosaicing only the crop must still read the mosaic around it;
  // treating the crop's edge as an image edge could change the border pixels.
  EXPECT_EQ(crop->image, driver->image);

  // Method 3 is the driver's AHD over the whole active area, then the cut.
  const auto levelled = sensor::apply_levels(raw);
  const Rgb32f whole = sensor::demosaic::demosaic(*levelled, 2);
  Rgb32f cut{{}, 38, 34};
  // The source row is 40 pixels wide and the crop starts at (1, 1), hence (y + 1) * 40 + 1 pixels
  // of three floats each.
  for (std::size_t y = 0; y < 34; ++y)
    for (std::size_t x = 0; x < 3 * 38; ++x)
      cut.data.push_back(whole.data[3 * ((y + 1) * 40 + 1) + x]);
  const auto plain = sensor::develop(raw, static_cast<DemosaicMethod>(3), kNoWb, 0.99f);
  EXPECT_EQ(plain->image, cut);
}

TEST(SensorPipeline, WhiteBalanceForDemosaicing) {
  const RawImage raw = bayer();
  const auto levelled = sensor::apply_levels(raw);
  const RawRect crop = {1, 1, 18, 14};
  auto ahd_with = [&](std::array<float, 3> gains) {
    // The gains go onto a copy, so the levelled mosaic stays unscaled for the next call and for
    // the reference below.
    sensor::SensorData d = *levelled;
    sensor::scale_by_cfa_colour(d, gains);
    Rgb32f im = sensor::demosaic::ahd::demosaic_rect(d, crop.x, crop.y, crop.width, crop.height);
    // Only red and blue are divided back, which is enough because the gains passed here have green
    // at 1.
    sensor::unscale_red_blue(im, gains);
    return im;
  };
  const Rgb32f unscaled = sensor::demosaic::ahd::demosaic_rect(*levelled, 1, 1, 18, 14);
  // Only the ratios to green count: (4, 2, 3) is (2, 1, 1.5).
  const auto scaled = sensor::develop(raw, DemosaicMethod::Ahd, {4.0f, 2.0f, 3.0f}, 0.99f);
  EXPECT_EQ(scaled->image, ahd_with({2.0f, 1.0f, 1.5f}));
  // Proves that the gains alter the AHD result; without this the fallback cases below would pass
  // even if the gains were never looked at.
  EXPECT_NE(scaled->image, unscaled);
  struct Case {
    std::array<float, 3> wb;
    DemosaicMethod method;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // A red gain 100 times green, a zero green and an infinite green are each refused, and the
  // result is the image demosaiced without gains, not an error.
  for (const Case c : {Case{{100.0f, 1.0f, 1.0f}, DemosaicMethod::Ahd},
                       Case{{2.0f, 0.0f, 1.0f}, DemosaicMethod::Ahd},
                       Case{{2.0f, inf, 1.0f}, DemosaicMethod::Ahd}}) {
    const auto out = sensor::develop(raw, c.method, c.wb, 0.99f);
    EXPECT_EQ(out->image, unscaled) << c.wb[0] << " " << c.wb[1];
  }
  const auto bilinear = sensor::develop(raw, DemosaicMethod::Bilinear, {2.0f, 1.0f, 1.5f}, 0.99f);
  const auto bilinear_plain = sensor::develop(raw, DemosaicMethod::Bilinear, kNoWb, 0.99f);
  EXPECT_EQ(bilinear->image, bilinear_plain->image);
}

TEST(SensorPipeline, ClipMask) {
  RawImage raw = bayer();
  // A clipped red photosite at active (6, 4), crop position (5, 3); its right neighbour is green.
  set_active(raw, 6, 4, 4095);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();

  const auto box = sensor::develop(raw, DemosaicMethod::Ahd, kNoWb, 0.99f);
  ASSERT_TRUE(box->clip_mask.has_value());
  ASSERT_EQ(box->clip_mask->size(), 18u * 14u);
  // Bits 0 to 2 mark the pixel's own clipped colour, bits 3 to 5 the clipped colours nearby, and
  // the top two bits hold the pixel's own colour plus one when only a neighbour is clipped. Green
  // beside red is 0x08 | 0x80 = 0x88.
  const auto& m = *box->clip_mask;
  EXPECT_EQ(m[3 * 18 + 5], 0x01);
  EXPECT_EQ(m[3 * 18 + 6], 0x08 | (2 << 6));  // green beside it: red nearby, own colour green
  EXPECT_EQ(m[5 * 18 + 7], 0x08 | (1 << 6));  // blue two rows and columns off: in the box
  EXPECT_EQ(m[3 * 18 + 8], 0);                 // three columns off: outside

  const auto bil = sensor::develop(raw, DemosaicMethod::Bilinear, kNoWb, 0.99f);
  // The bilinear mask carries no colour tag, so the same green neighbour reads 0x08 instead of
  // 0x88.
  const auto& b = *bil->clip_mask;
  EXPECT_EQ(b[3 * 18 + 5], 0x01);
  EXPECT_EQ(b[3 * 18 + 6], 0x08);
  EXPECT_EQ(b[4 * 18 + 6], 0x08);  // blue diagonal to it
  EXPECT_EQ(b[5 * 18 + 7], 0);     // beyond the bilinear neighbours

  struct Case {
    const char* name;
    float clip;
    float aspect;
    bool list3;
  };
  for (const Case c : {Case{"clip 0", 0.0f, 1.0f, false}, Case{"negative", -1.0f, 1.0f, false},
                       Case{"infinite", inf, 1.0f, false}, Case{"NaN", nan, 1.0f, false},
                       Case{"list 3", 0.99f, 1.0f, true}, Case{"stretch", 0.99f, 1.5f, false},
                       Case{"nothing clipped", 1.5f, 1.0f, false}}) {
    RawImage r = raw;
    r.pixel_aspect = c.aspect;
    // A factor of 1 changes no pixel, so it is the presence of the list that rules the mask out.
    if (c.list3) r.opcode_list_3 = {scale_all_rows(18, 14, 3, 1.0f)};
    const auto out = sensor::develop(r, DemosaicMethod::Ahd, kNoWb, c.clip);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_FALSE(out->clip_mask.has_value()) << c.name;
  }
}

TEST(SensorPipeline, XTransTakesTheDriverWithWhiteBalanceAndTheBoxMask) {
  RawImage raw = bayer(18, 18);
  raw.cfa = CfaPattern::standard_xtrans();
  set_active(raw, 7, 7, 4095);
  const std::array<float, 3> wb = {2.0f, 1.0f, 1.5f};
  const auto out = sensor::develop(raw, DemosaicMethod::Ahd, wb, 0.99f);
  ASSERT_TRUE(out.has_value());

  sensor::SensorData d = *sensor::apply_levels(raw);
  // The colour is read from the levelled pattern, which is laid out in active-area coordinates;
  // the raw pattern starts at the sensor's corner, two pixels away.
  const std::uint8_t own = d.cfa->color_at(7, 7);
  sensor::scale_by_cfa_colour(d, wb);
  Rgb32f whole = sensor::demosaic::demosaic(d, 2);
  sensor::unscale_red_blue(whole, wb);
  Rgb32f cut{{}, 16, 16};
  for (std::size_t y = 0; y < 16; ++y)
    for (std::size_t x = 0; x < 3 * 16; ++x) cut.data.push_back(whole.data[3 * ((y + 1) * 18 + 1) + x]);
  EXPECT_EQ(out->image, cut);

  ASSERT_TRUE(out->clip_mask.has_value());
  const auto& m = *out->clip_mask;
  // Active (7, 7) is crop (6, 6) in a mask 16 wide.
  EXPECT_EQ(m[6 * 16 + 6], 1u << own);
  const std::uint8_t beside = d.cfa->color_at(8, 7);
  EXPECT_EQ(m[6 * 16 + 7], (0x08u << own) | ((beside + 1u) << 6));
}

TEST(SensorPipeline, OpcodeListThreeRunsBeforeTheCut) {
  RawImage raw = bayer();
  // The area spans the uncut 20 x 16 image, since the list's coordinates are those of the active
  // area and not of the 18 x 14 crop.
  raw.opcode_list_3 = {scale_all_rows(20, 16, 3, 2.0f)};
  const auto listed = sensor::develop(raw, DemosaicMethod::Ahd, kNoWb, 0.99f);
  raw.opcode_list_3.clear();
  const auto plain = sensor::develop(raw, DemosaicMethod::Ahd, kNoWb, 0.99f);
  // Stops the test on a size mismatch, before the loop could index past the shorter image.
  ASSERT_EQ(listed->image.data.size(), plain->image.data.size());
  for (std::size_t i = 0; i < plain->image.data.size(); ++i)
    ASSERT_FLOAT_EQ(listed->image.data[i], 2.0f * plain->image.data[i]) << i;
}

}  // namespace
