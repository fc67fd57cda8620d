/*
 * Writes synthetic CRW files from a cf::Spec and checks the record or error that decode_raw
 * returns for them. bordered supplies the common sensor with a dark frame, and the tests change
 * single fields of it or build a tiny image of their own. Full decodes must measure black from
 * that frame, whereas metadata-only decodes have no samples and fall back to zero black and
 * full-scale white. The last test also calls map_error directly to check how reader errors are
 * translated.
 */
#include "tovira/raw/crw_decode.h"

#include <gtest/gtest.h>

#include "tovira/crw/tests/crw_test_writer.h"
#include "tovira/raw/decode.h"

namespace crw_decode_test {

namespace cf = crw_fixture;
using tovira_raw::CfaPattern;
using tovira_raw::RawDecodeLimits;
using tovira_raw::RawRect;

// A 48 x 25 sensor whose crop starts at (10, 6), with dark borders of level 60 to 63 by cell.
cf::Spec bordered(std::uint32_t bits) {
  cf::Spec s;
  s.bits = bits;
  s.values = cf::varied_values(48 * 25, 300, 600);
  s.low.assign(48 * 25, 0);
  for (std::size_t y = 0; y < 25; ++y)
    for (std::size_t x = 0; x < 48; ++x)
      if (x < 10 || y < 6) {
        // For x below 10 the unsigned subtraction wraps, but its lowest bit still gives the parity
        // counted from the crop origin. Cells therefore read 60, 61 above 62, 63.
        const int level = 60 + int((x - 10) & 1) + 2 * int((y - 6) & 1);
        // At 12 bits the sample is split into a high part and two low bits: 61 becomes 15 and 1,
        // and 15 * 4 + 1 gives 61 again. Both depths thus expect the same black levels.
        s.values[y * 48 + x] = bits == 12 ? level / 4 : level;
        s.low[y * 48 + x] = std::uint8_t(level % 4);
      }
  // Edges are inclusive: 45 - 10 + 1 = 36 columns and 23 - 6 + 1 = 18 rows.
  s.sensor_info = {0, 48, 25, 0, 0, 10, 6, 45, 23};
  s.rotation = 90;
  s.capture_time = 1'000'000'000;
  // After the leading word come groups of four. The first gives 2000 / 1000 = 2.0 and 1500 / 1000
  // = 1.5; reading the second would give 2.1 and 1.6.
  s.wb_levels = {0, 2000, 1000, 1000, 1500, 2100, 1000, 1000, 1600};
  return s;
}

TEST(CrwDecode, RecordFromTheReader) {
  for (const std::uint32_t bits : {10u, 12u}) {
    const cf::Spec s = bordered(bits);
    const cf::Bytes file = cf::write(s);
    const auto img = tovira_raw::decode_raw(file, false, RawDecodeLimits{});
    ASSERT_TRUE(img.has_value()) << img.error().fmt();
    EXPECT_EQ(img->format, tovira_raw::RawFormat::Crw);
    EXPECT_EQ(img->width, 48u);
    EXPECT_EQ(img->height, 25u);
    EXPECT_EQ(img->bits_per_sample, bits);
    EXPECT_EQ(img->cfa, CfaPattern::from_name("RGGB"));
    EXPECT_EQ(img->active_area, (RawRect{10, 6, 36, 18}));
    EXPECT_EQ(img->crop, (RawRect{0, 0, 36, 18}));
    EXPECT_EQ(img->black.values, (std::vector<float>{60, 61, 62, 63})) << bits;
    EXPECT_EQ(img->black.repeat_width, 2u);
    EXPECT_EQ(img->black.repeat_height, 2u);
    ASSERT_EQ(img->white.size(), 1u);
    EXPECT_EQ(img->orientation, 5);  // 90 degrees: EXIF 6
    EXPECT_EQ(img->camera.make, "Canon");
    EXPECT_EQ(img->camera.model, "Canon EOS D30");
    EXPECT_FALSE(img->camera.unique_model.has_value());
    EXPECT_EQ(img->camera.capture_time, 1'000'000'000);
    EXPECT_EQ(img->as_shot_wb, (tovira_raw::AsShotWb{2.0f, 1.0f, 1.5f}));
    EXPECT_FALSE(img->color.wb_presets.has_value());
    ASSERT_NE(img->samples.u16(), nullptr);
    EXPECT_EQ(img->samples.u16()->size(), 48u * 25);

    const auto meta = tovira_raw::decode_raw(file, true, RawDecodeLimits{});
    ASSERT_TRUE(meta.has_value()) << meta.error().fmt();
    EXPECT_TRUE(meta->samples.empty());
    EXPECT_EQ(meta->width, img->width);
    EXPECT_EQ(meta->active_area, img->active_area);
    EXPECT_EQ(meta->crop, img->crop);
    EXPECT_EQ(meta->cfa, img->cfa);
    EXPECT_EQ(meta->as_shot_wb, img->as_shot_wb);
    EXPECT_EQ(meta->black, tovira_raw::CellLevels::uniform(0.0f));
    // 1023 and 4095 are the largest 10-bit and 12-bit values.
    EXPECT_EQ(meta->white, std::vector<float>{bits == 10 ? 1023.0f : 4095.0f});
  }
}

// The sensor data are those of the RGGB test; only the model name changes the pattern.
TEST(CrwDecode, PowerShotG1IsGbrg) {
  cf::Spec s = bordered(10);
  s.model = "Canon PowerShot G1";
  s.capture_time.reset();
  const auto img = tovira_raw::decode_raw(cf::write(s), false, RawDecodeLimits{});
  ASSERT_TRUE(img.has_value()) << img.error().fmt();
  EXPECT_EQ(img->cfa, CfaPattern::from_name("GBRG"));
  EXPECT_FALSE(img->camera.capture_time.has_value());
}

TEST(CrwDecode, LimitsAndErrors) {
  // 4096 x 2049 photosites pass 2^30 but not the CRW bound of 2^23.
  cf::Spec big;
  // Only 16 values are coded while the sensor record claims 8,392,704 photosites, against a bound
  // of 8,388,608. The claim alone must be refused, in both modes.
  big.width = 8;
  big.height = 2;
  big.values = cf::varied_values(16, 0, 900);
  big.sensor_info = {0, 4096, 2049};
  for (const bool metadata_only : {false, true})
    EXPECT_EQ(tovira_raw::decode_raw(cf::write(big), metadata_only, RawDecodeLimits{}).error().fmt(),
              "limit exceeded: image too large");
  cf::Spec g5 = big;
  // Without the oversized record the size limit no longer applies, so the model's own refusal can
  // show.
  g5.sensor_info.clear();
  g5.model = "Canon PowerShot G5";
  EXPECT_EQ(tovira_raw::decode_raw(cf::write(g5), false, RawDecodeLimits{}).error().fmt(),
            "unsupported raw variant: CRW: Canon PowerShot G5 entropy coding; use the embedded JPEG");
  // Missing samples are never allowed here.
  cf::Spec cut = bordered(10);
  // The frame needs 48 * 25 = 1200 samples, so stopping at 1000 leaves 200 missing. Metadata-only
  // mode does not need the stream and still succeeds.
  cut.stop_at = 1000;
  EXPECT_EQ(tovira_raw::decode_raw(cf::write(cut), false, RawDecodeLimits{}).error().fmt(),
            "corrupt raw data: CRW: entropy stream ends 200 samples before the frame does");
  EXPECT_TRUE(tovira_raw::decode_raw(cf::write(cut), true, RawDecodeLimits{}).has_value());
  EXPECT_EQ(tovira_raw::decode_raw(cf::write_crw({}), false, RawDecodeLimits{}).error().fmt(),
            "corrupt raw data: CRW: no SensorInfo record");
  using tovira_crw::CrwError;
  EXPECT_EQ(tovira_raw::crw::map_error(CrwError{}), tovira_raw::RawError::not_recognised());
  EXPECT_EQ(tovira_raw::crw::map_error(CrwError::limit_of("image too large")),
            tovira_raw::RawError::limit("image too large"));
  RawDecodeLimits small;
  // The caller's own limit is honoured below the format bound, with the same error text.
  small.max_samples = 100;
  EXPECT_EQ(tovira_raw::decode_raw(cf::write(bordered(10)), false, small).error().fmt(),
            "limit exceeded: image too large");
}

}  // namespace crw_decode_test
