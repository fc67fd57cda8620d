/*
 * Builds small DNG, ERF and NEF files in memory and passes them to open_raw. A metadata-only open
 * must drop the samples yet report the same header as a full one. Other tests call output_size,
 * read_source_metadata and RawColorData::from_decoded directly with hand-made input, so they need
 * no file. An open yields either a record or an error, which is why the tests confirm success
 * before they read through the result.
 */
#include "sandrel/raw/open.h"

#include <gtest/gtest.h>

#include <limits>

#include "sandrel/raw/tests/dng_fixture.h"
#include "tovira/raw/tests/erf_writer.h"

namespace {

using sandrel_raw::OpenedRaw;
using sandrel_raw::OutputSize;
using sandrel_raw::RawRect;
using sandrel_raw_test::DngFixture;
namespace rt = raw_test;

// 24 x 20 RGGB at 1000 over black 64, white 4000; active area rows 2..18, columns 2..22; crop
// 16 x 12 at (2, 2) inside it.
DngFixture small_dng() {
  DngFixture dng;
  dng.width = 24;
  dng.height = 20;
  dng.samples.assign(24 * 20, 1000);
  dng.black = 64;
  dng.white = 4000;
  // The order is top, left, bottom, right, unlike RawRect, which holds x, y, width, height. It
  // opens as {2, 2, 20, 16}: 22 - 2 = 20 columns and 18 - 2 = 16 rows.
  dng.active_area = {2, 2, 18, 22};
  // Counted from the corner of the active area, so the crop's first sample is stored at (4, 4).
  dng.crop_origin = {2, 2};
  dng.crop_size = {16, 12};
  dng.extra[50721] = sandrel_raw_test::matrix_tag({1000, 0, 0, 0, 1000, 0, 0, 0, 1000});
  dng.extra[50728] = rt::rationals({{1, 2}, {1, 1}, {2, 3}});
  return dng;
}

TEST(OpenRaw, FullAndMetadataOnlyDng) {
  const rt::Bytes file = small_dng().write();
  const auto full = sandrel_raw::open_raw(file, false);
  ASSERT_TRUE(full) << full.error().fmt();
  EXPECT_EQ(full->format, tovira_raw::RawFormat::Dng);
  EXPECT_EQ(full->samples.size(), 24u * 20u);
  EXPECT_EQ(full->white, std::vector<float>{4000.0f});
  EXPECT_EQ(full->black.values, std::vector<float>{64.0f});
  EXPECT_EQ(full->active_area, (RawRect{2, 2, 20, 16}));
  EXPECT_EQ(full->crop, (RawRect{2, 2, 16, 12}));
  EXPECT_TRUE(full->color.color_matrix_1);
  EXPECT_EQ(full->metadata.make, "Maker");
  // The metadata carries the crop's size, not the stored 24 x 20 or the active 20 x 16.
  EXPECT_EQ(full->metadata.pixel_width, 16u);
  EXPECT_EQ(full->metadata.pixel_height, 12u);

  const auto meta = sandrel_raw::open_raw(file, true);
  ASSERT_TRUE(meta) << meta.error().fmt();
  EXPECT_TRUE(meta->samples.is_u16());
  EXPECT_TRUE(meta->samples.empty());
  // Without samples a DNG gets neutral levels, 0 and 65535, instead of the file's 64 and 4000, so
  // a caller must not take them for the real ones. The headers still match, which means that
  // header equality says nothing about levels.
  EXPECT_EQ(meta->black, tovira_raw::CellLevels::zero());
  EXPECT_EQ(meta->white, std::vector<float>{65535.0f});
  EXPECT_FALSE(meta->skip_linearization);
  EXPECT_EQ(meta->header(), full->header());  // the real geometry, colour and metadata
}

// An ERF is decoded in full even for the size probe: its real levels stay, and the samples are
// read for the as-shot estimate (it carries no multipliers and no preview: grey world) before
// they are dropped.
TEST(OpenRaw, MetadataOnlyErfKeepsLevelsAndGetsTheEstimate) {
  const rt::Bytes file = erf_test::ErfFile{}.write();
  const auto full = sandrel_raw::open_raw(file, false);
  ASSERT_TRUE(full) << full.error().fmt();
  EXPECT_EQ(full->format, tovira_raw::RawFormat::Erf);
  EXPECT_EQ(full->samples.size(), 40u * 20u);
  // Needed for the comparison further down: two empty estimates would compare equal and prove
  // nothing.
  ASSERT_TRUE(full->as_shot_wb);

  const auto meta = sandrel_raw::open_raw(file, true);
  ASSERT_TRUE(meta) << meta.error().fmt();
  EXPECT_TRUE(meta->samples.is_u16());
  EXPECT_TRUE(meta->samples.empty());
  // One level for each cell of the 2 x 2 pattern; a single average of 256 would fail here.
  EXPECT_EQ(meta->black.values, (std::vector<float>{255, 256, 256, 257}));
  EXPECT_EQ(meta->black, full->black);
  EXPECT_EQ(meta->white, full->white);
  EXPECT_NE(meta->white, std::vector<float>{65535.0f});
  EXPECT_EQ(meta->as_shot_wb, full->as_shot_wb);
  EXPECT_EQ(meta->header(), full->header());
}

TEST(OpenRaw, SubWhiteClippingOfADngIsLifted) {
  DngFixture dng;
  dng.width = dng.height = 40;
  dng.samples.assign(40 * 40, 1000);
  dng.black = 64;
  dng.white = 4000;
  // 120 red photosites piled up at 3800, under the white of 4000.
  int pile = 120;
  // Even rows with even columns are the red cells. A row offers 20 of them, so the 120 fill rows 0
  // to 10, and both loops watch the count in order to stop there.
  for (std::uint32_t y = 0; y < 40 && pile > 0; y += 2)
    for (std::uint32_t x = 0; x < 40 && pile > 0; x += 2, --pile) dng.samples[y * 40 + x] = 3800;
  const auto raw = sandrel_raw::open_raw(dng.write(), false);
  ASSERT_TRUE(raw);
  // The piled-up red moves from 3800 to the white level, while the green sample beside it keeps
  // 1000: the frame is not rescaled as a whole.
  EXPECT_EQ((*raw->samples.u16())[0], 4000);
  EXPECT_EQ((*raw->samples.u16())[1], 1000);
}

TEST(OpenRaw, NotARawFile) {
  // The start of a JFIF file.
  const std::vector<std::uint8_t> start{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01,
                                        0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xD9};
  const auto jpeg = sandrel_raw::open_raw(start, false);
  ASSERT_FALSE(jpeg);
  EXPECT_EQ(jpeg.error().fmt(), "not a recognised raw file");
}

TEST(OpenRaw, OutputSize) {
  // The crop is counted from the active area, so the area's own offset of 8 plays no part. A crop
  // that overruns is cut: starting at 10 of 6016 columns leaves 6006. A crop one column wide, or
  // one that starts outside the area, gives way to the whole area. The aspect changes the height
  // alone: 50 x 2 = 100, 1.005 counts as square and leaves 50, and a negative aspect ends at the
  // minimum of one row.
  const struct {
    RawRect area, crop;
    float aspect;
    OutputSize size;
  } cases[] = {
      {{8, 8, 6016, 4016}, {0, 0, 6000, 4000}, 1.0f, {6000, 4000}},
      {{8, 8, 6016, 4016}, {10, 0, 6016, 4016}, 1.0f, {6006, 4016}},
      {{0, 0, 6016, 4016}, {0, 0, 1, 4000}, 1.0f, {6016, 4016}},
      {{0, 0, 100, 50}, {200, 0, 100, 50}, 1.0f, {100, 50}},
      {{0, 0, 100, 50}, {0, 0, 100, 50}, 2.0f, {100, 100}},
      {{0, 0, 100, 50}, {0, 0, 100, 50}, 1.005f, {100, 50}},
      {{0, 0, 100, 3}, {0, 0, 100, 3}, 0.5f, {100, 2}},  // 1.5 rounds away from zero
      {{0, 0, 100, 50}, {0, 0, 100, 50}, -1.0f, {100, 1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sandrel_raw::output_size(c.area, c.crop, c.aspect), c.size) << c.aspect << " " << c.crop.x;
}

TEST(OpenRaw, CrwMetadataFromTheCameraClock) {
  tovira_raw::CameraId camera;
  camera.make = "Canon";
  camera.model = "Canon PowerShot";
  camera.capture_time = 1'700'000'000;  // 2023-11-14 22:13:20
  // No file bytes are passed, so the make, model and time come from the camera record and the size
  // from the last two arguments.
  auto m = sandrel_raw::read_source_metadata({}, tovira_raw::RawFormat::Crw, camera, 300, 200);
  EXPECT_EQ(m.make, "Canon");
  ASSERT_TRUE(m.capture_time);
  EXPECT_EQ(m.capture_time->year, 2023);
  EXPECT_EQ(m.capture_time->month, 11);
  EXPECT_EQ(m.capture_time->day, 14);
  EXPECT_EQ(m.capture_time->hour, 22);
  EXPECT_EQ(m.capture_time->minute, 13);
  EXPECT_EQ(m.capture_time->second, 20);
  EXPECT_EQ(m.pixel_width, 300u);
  EXPECT_EQ(m.orientation, sandrel_develop::embedded_xmp::NO_ORIENTATION);

  camera.capture_time = -1;  // 1969-12-31 23:59:59: before the kept years
  EXPECT_FALSE(sandrel_raw::read_source_metadata({}, tovira_raw::RawFormat::Crw, camera, 1, 1).capture_time);
  camera.capture_time = 8'835'984'000;  // 2250-01-01
  m = sandrel_raw::read_source_metadata({}, tovira_raw::RawFormat::Crw, camera, 1, 1);
  // A date past the kept years costs only the time; the rest of the metadata stays.
  EXPECT_EQ(m.model, "Canon PowerShot");
  EXPECT_FALSE(m.capture_time);
  // The ends of the 64-bit range must also be refused, not overflow on the way to a calendar year.
  for (std::int64_t t : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    camera.capture_time = t;
    EXPECT_FALSE(sandrel_raw::read_source_metadata({}, tovira_raw::RawFormat::Crw, camera, 1, 1).capture_time);
  }
}

TEST(OpenRaw, PresetTablesAreValidatedWhole) {
  // Wraps the rows as decoded presets without a two-point pair; the result is empty when the table
  // is refused.
  const auto table = [](std::vector<tovira_raw::WbPreset> presets) {
    tovira_raw::RawColorData decoded;
    decoded.wb_presets = tovira_raw::WbPresetData{tovira_raw::StandardAAndD65{}, std::move(presets), std::nullopt};
    return sandrel_raw::RawColorData::from_decoded(decoded).wb_calibration;
  };
  const auto ok = table({{3000, 1.0f, 2.0f, 4.0f}, {5000, 3.0f, 2.0f, 3.0f}, {7000, 4.0f, 2.0f, 2.0f}});
  ASSERT_TRUE(ok);
  // Each row is divided by its green: {3000, 1, 2, 4} becomes {3000, 0.5, 1, 2}.
  EXPECT_EQ(ok->points, (std::vector<std::array<float, 4>>{{3000, 0.5f, 1, 2}, {5000, 1.5f, 1, 1.5f}, {7000, 2, 1, 1}}));
  EXPECT_FALSE(ok->two_point);
  // Two rows are too few, even though red rises and blue falls as in the accepted table.
  EXPECT_FALSE(table({{3000, 1, 1, 2}, {5000, 2, 1, 1}}));
  // 2000 after 3000 breaks the temperature order. The table is refused whole, neither sorted nor
  // stripped of the offending row.
  EXPECT_FALSE(table({{3000, 1, 1, 3}, {2000, 2, 1, 2}, {7000, 3, 1, 1}}));
  std::vector<tovira_raw::WbPreset> many;
  // Red climbs and blue falls by 0.1 a row, so only the count decides: 33 rows are refused, 32
  // pass.
  for (int i = 0; i < 33; ++i) many.push_back({2000.0f + 100 * i, 1.0f + 0.1f * i, 1, 5.0f - 0.1f * i});
  EXPECT_FALSE(table(many));
  many.pop_back();
  EXPECT_TRUE(table(many));

  // A light-A / D65 pair gives the two-point calibration.
  tovira_raw::RawColorData pair;
  pair.wb_presets = tovira_raw::WbPresetData{
      tovira_raw::StandardAAndD65{}, {}, std::array<std::array<float, 3>, 2>{{{1.2f, 1, 2.6f}, {2.0f, 1, 1.5f}}}};
  const auto two = sandrel_raw::RawColorData::from_decoded(pair).wb_calibration;
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->two_point);
  // The two given points are expanded to five, and two_point tells such a calibration from a
  // preset table.
  EXPECT_EQ(two->points.size(), 5u);
}

}  // namespace

#include "tovira/raw/tests/nef_writer.h"

namespace {

TEST(OpenRaw, NikonFilesWithoutPresetsGetTheBuiltInOnes) {
  const auto calibration_of = [](std::string model) {
    raw_test::nef::File nef;
    nef.compression = 1;
    nef.bits = 12;
    nef.strips = {raw_test::nef::pack_msb(std::vector<std::uint16_t>(16 * 16, 100), 16, 12, 0)};
    nef.model = std::move(model);
    const auto raw = sandrel_raw::open_raw(raw_test::nef::write_file(nef), true);
    // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value. The
    // next line therefore tests raw again before reading it.
    EXPECT_TRUE(raw) << raw.error().fmt();
    return raw ? raw->color.wb_calibration : std::nullopt;
  };
  const auto z5 = calibration_of("NIKON Z5_2");
  ASSERT_TRUE(z5);
  ASSERT_EQ(z5->points.size(), 5u);
  // Exact comparison works because the multipliers are multiples of 1/512, which a float holds
  // without rounding: 1.138671875 is 583/512.
  EXPECT_EQ(z5->points[0], (std::array<float, 4>{3000, 1.138671875f, 1, 2.083984375f}));
  EXPECT_EQ(z5->points[4], (std::array<float, 4>{8000, 2.09765625f, 1, 1.08984375f}));
  // Sharing the start of a listed name is not enough to get its presets.
  EXPECT_FALSE(calibration_of("NIKON Z5"));
}

}  // namespace
