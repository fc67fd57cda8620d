/*
 * Checks the whole path from an RW2 file to a decoded record. A test fills an Rw2File with size,
 * format, tags and data, write() turns it into bytes, and decode_raw reads them back. The result
 * is compared with the image that was encoded or with the exact error text. Many cases run both in
 * full and in metadata-only mode, which returns no samples but must still refuse a bad layout or
 * short data. Tests that need a false data offset patch the written bytes directly.
 */
#include "tovira/raw/rw2_decode.h"

#include <gtest/gtest.h>

#include "tovira/raw/decode.h"
#include "tovira/raw/tests/rw2_writer.h"

namespace rw2_decode_test {
namespace {

namespace rt = raw_test;
using rw2_test::Rw2File;
using rw2_test::U16s;
using tovira_raw::RawDecodeLimits;
using tovira_raw::RawFormat;
using tovira_raw::RawRect;

// A triangle wave of period 300 and slope 3 plus i % 7, so neighbouring samples differ and a
// shifted or swapped sample shows. The peak is at most base + 150 * 3 + 6, so base 200 stays below
// 657 and fits 12 bits. A base above 0 keeps out zero samples, which the repair of 16-bit words
// would change.
U16s ramp(std::size_t n, std::uint16_t base = 200) {
  U16s s(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t t = i % 300;
    s[i] = std::uint16_t(base + (t < 150 ? t : 300 - t) * 3 + i % 7);
  }
  return s;
}

// Serializes f anew on each call, so a test can change a field and decode again.
tovira_raw::RawResult<tovira_raw::RawImage> decode(const Rw2File& f, bool metadata_only = false,
                                                   RawDecodeLimits limits = {}) {
  return tovira_raw::decode_raw(f.write(), metadata_only, limits);
}

// Gives an empty string on success, so comparing with "" asserts that the file decodes.
std::string error_of(const Rw2File& f, bool metadata_only = false, RawDecodeLimits limits = {}) {
  const auto r = decode(f, metadata_only, limits);
  return r ? "" : r.error().fmt();
}

// Splits the image into columns x rows coded strips. data_offset is turned off because format 8
// finds its data through the strip lists, whereas the packed file in RefusalsAndTruncation is
// refused without an offset.
Rw2File format8_file(const U16s& image, std::uint16_t w, std::uint16_t h, std::uint16_t columns = 2,
                     std::uint16_t rows = 2) {
  Rw2File f;
  f.width = w;
  f.height = h;
  f.raw_format = 8;
  f.bits = 14;
  f.data_offset = false;
  f.strips = rw2_test::format8_strips(image, w, h, columns, rows);
  return f;
}

TEST(Rw2Decode, PackedFileBecomesARecord) {
  Rw2File f;
  f.width = 20;
  f.height = 6;
  const U16s image = ramp(20 * 6);
  f.data = rw2_test::encode_plain(image, 12);
  // Tags 4 to 7 hold top 1, left 2, bottom 6 and right 18, so the area starts at (2, 1) and
  // measures 16 x 5. Tags 0x2F to 0x32 hold the crop in the same order and in sensor coordinates:
  // top 2, left 3, bottom 5, right 17 becomes (3 - 2, 2 - 1) and 14 x 3 relative to the area. Tags
  // 0x24 to 0x26 are divided by the middle one, 250, which gives 2, 1 and 1.5.
  f.tags = {{0x04, rt::shorts({1})},    {0x05, rt::shorts({2})},    {0x06, rt::shorts({6})},
            {0x07, rt::shorts({18})},   {0x09, rt::shorts({2})},    {0x1C, rt::shorts({60})},
            {0x1D, rt::shorts({62})},   {0x1E, rt::shorts({64})},   {0x24, rt::shorts({500})},
            {0x25, rt::shorts({250})},  {0x26, rt::shorts({375})},  {0x2F, rt::shorts({2})},
            {0x30, rt::shorts({3})},    {0x31, rt::shorts({5})},    {0x32, rt::shorts({17})},
            {274, rt::shorts({6})}};
  const auto r = decode(f);
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(r->format, RawFormat::Rw2);
  EXPECT_EQ(*r->samples.u16(), image);
  EXPECT_EQ(r->bits_per_sample, 12u);
  EXPECT_EQ(r->active_area, (RawRect{2, 1, 16, 5}));
  EXPECT_EQ(r->crop, (RawRect{1, 1, 14, 3}));
  // The pattern text counts from the sensor's corner, while the black values below follow the
  // area. As the area starts on an odd row, its first row is the pattern's second.
  EXPECT_EQ(tovira_raw::cfa_pattern_text(*r->cfa), "GRBG");
  // Cells seen from the area's origin (2, 1): B G / G R.
  EXPECT_EQ(r->black.values, (std::vector<float>{64, 62, 62, 60}));
  EXPECT_EQ(*r->as_shot_wb, (tovira_raw::AsShotWb{2.0f, 1.0f, 1.5f}));
  EXPECT_EQ(r->orientation, 5);
  EXPECT_EQ(r->camera.make, "Panasonic");
  EXPECT_TRUE(r->opcode_list_3.empty());
  EXPECT_FALSE(r->color.wb_presets.has_value());
  // Metadata-only mode must give the same geometry with an empty sample vector. No white tag is
  // set, so white is the 12-bit maximum.
  const auto meta = decode(f, true);
  ASSERT_TRUE(meta.has_value()) << meta.error().fmt();
  EXPECT_TRUE(meta->samples.u16()->empty());
  EXPECT_EQ(meta->to_metadata().active_area, r->active_area);
  EXPECT_EQ(meta->crop, r->crop);
  EXPECT_EQ(meta->white, std::vector<float>{4095.0f});

  // A crop that pokes one pixel past the sensor box falls back to the whole area; tag 9 = 5 is RGGB.
  f.tags[0x32] = rt::shorts({19});
  f.tags[0x09] = rt::shorts({5});
  const auto wide = decode(f, true);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->crop, (RawRect{0, 0, 16, 5}));
  EXPECT_EQ(tovira_raw::cfa_pattern_text(*wide->cfa), "RGGB");
}

TEST(Rw2Decode, RefusalsAndTruncation) {
  Rw2File base;
  // The image has 80 samples, which in 12-bit blocks of ten need 8 x 16 = 128 bytes, so 64 are
  // already too few. An error that names another cause therefore also shows that this cause is
  // found before the length check.
  base.data = rt::Bytes(64, 0);
  const auto with = [&](auto change) {
    Rw2File f = base;
    change(f);
    return f;
  };
  Rw2File fourteen5 = with([](Rw2File& f) {
    f.raw_format = 5;
    f.bits = 14;
    f.width = 30;
    f.height = 3;  // 90 samples: ten 9-sample blocks, 160 bytes
    f.data = rt::Bytes(159, 0);
  });
  // A little-endian header that points to a directory at offset 8 with zero entries and no
  // successor.
  rt::Bytes no_ifd{'I', 'I', 'U', 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const struct {
    const char* what;
    Rw2File file;
    std::string error;
  } cases[] = {
      {"format 3", with([](Rw2File& f) { f.raw_format = 3; }),
       "unsupported raw variant: Panasonic raw format 3 with 12-bit samples"},
      {"format 4, 14 bits", with([](Rw2File& f) { f.raw_format = 4; f.bits = 14; }),
       "unsupported raw variant: Panasonic raw format 4 with 14-bit samples"},
      {"format 9", with([](Rw2File& f) { f.raw_format = 9; }),
       "unsupported raw variant: Panasonic raw format 9 with 12-bit samples"},
      {"format 7, 12 bits", with([](Rw2File& f) { f.raw_format = 7; }),
       "unsupported raw variant: Panasonic raw format 7 with 12-bit samples"},
      {"no format", with([](Rw2File& f) { f.raw_format.reset(); }),
       "unsupported raw variant: Panasonic raw without a raw format (compression None)"},
      {"no format, other compression", with([](Rw2File& f) { f.raw_format.reset(); f.compression = 34827; }),
       "unsupported raw variant: Panasonic raw without a raw format (compression Some(34827))"},
      {"no size", with([](Rw2File& f) { f.width = 0; }), "corrupt raw data: RW2 without sensor size"},
      {"no offset", with([](Rw2File& f) { f.data_offset = false; }), "corrupt raw data: RW2 without raw data offset"},
      {"truncated", fourteen5, "corrupt raw data: RW2 raw data truncated (159 of 160 bytes)"},
      {"words truncated", with([](Rw2File& f) { f.raw_format.reset(); f.compression = 34830; f.data.resize(159); }),
       "corrupt raw data: RW2 raw data truncated (159 of 160 bytes)"},
  };
  // Both modes must give the same text, since metadata-only decoding also checks variant, size,
  // offset and data length.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.file), c.error) << c.what;
    EXPECT_EQ(error_of(c.file, true), c.error) << c.what;
  }
  // The 160th byte completes the tenth block, so the same file now decodes.
  fourteen5.data.push_back(0);
  EXPECT_EQ(error_of(fourteen5), "");
  RawDecodeLimits small;
  small.max_samples = 79;
  EXPECT_EQ(error_of(base, false, small), "limit exceeded: image too large");
  rt::Bytes outside = base.write();
  // The TIFF parser serves just to find where tag 280 keeps its value. It gets a copy with the
  // standard magic number 42, while the bytes under test keep their own. The layout is the same,
  // so the position holds for both.
  auto tiff = tovira_tiff::Tiff::parse([&] { rt::Bytes b = outside; b[2] = 42; b[3] = 0; return b; }());
  ASSERT_TRUE(tiff.has_value());
  rt::put_u32_le(outside, std::size_t(tiff->ifds.front().entry(280)->offset), std::uint32_t(outside.size() + 1));
  EXPECT_EQ(tovira_raw::decode_raw(outside, false, {}).error().fmt(), "corrupt raw data: RW2 raw data outside file");
  rt::put_u32_le(outside, std::size_t(tiff->ifds.front().entry(280)->offset), 4);
  EXPECT_EQ(rt::error_text(tovira_raw::decode_raw(outside, false, {})), rt::kDataInHeader);
  const auto none = tovira_raw::decode_raw(no_ifd, false, {});
  ASSERT_FALSE(none.has_value());
}

TEST(Rw2Decode, SixteenBitWordsWithZeroRepair) {
  Rw2File f;
  f.width = 8;
  f.height = 6;
  f.raw_format.reset();
  // Without a raw format the compression value selects the layout: 34828 means 16-bit words here,
  // while 34827 is refused in the test above.
  f.compression = 34828;
  U16s image = ramp(48, 1000);
  image[2 * 8 + 3] = 0;  // repaired from (1, 3), (5, 3), (3, 1) and (3, 5)
  for (std::uint16_t v : image) {
    // The sample sits in the upper 12 bits of the word, low byte first, and the decoder shifts it
    // back down. The values stay below 4096, so the left shift loses nothing.
    const auto w = std::uint16_t(v << 4);
    f.data.insert(f.data.end(), {std::uint8_t(w), std::uint8_t(w >> 8)});
  }
  const auto r = decode(f);
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  U16s expected = image;
  // Indices 17 and 21 lie two columns to either side, 3 and 35 two rows above and below, which
  // keeps to the same colour. Their values 1054, 1063, 1012 and 1105 add up to 4234, and the
  // integer division gives 1058.
  expected[19] = std::uint16_t((image[17] + image[21] + image[3] + image[35]) / 4);
  EXPECT_EQ(*r->samples.u16(), expected);
}

TEST(Rw2Decode, BlackLevelsAndWhiteLevels) {
  Rw2File six;
  six.raw_format = 6;
  six.width = 28;
  six.height = 2;
  six.data = rw2_test::encode_split(ramp(56, 300), false);
  six.tags = {{0x1C, rt::shorts({128})}, {0x1D, rt::shorts({128})}, {0x1E, rt::shorts({128})}};
  const auto r = decode(six);
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(*r->samples.u16(), ramp(56, 300));
  // Format 6 adds 15 to the stated black, 128 + 15 = 143, whereas the packed file in the first
  // test returns its black tags unchanged.
  EXPECT_EQ(r->black.values, std::vector<float>(4, 143.0f));
  six.tags = {};
  EXPECT_EQ(decode(six, true)->black.values, std::vector<float>(4, 15.0f));  // all tags 0 or absent
  Rw2File plain;
  // A full 128 bytes are needed even though only metadata is read, because the length is checked
  // in that mode too.
  plain.data = rt::Bytes(128, 0);
  EXPECT_EQ(decode(plain, true)->black.values, std::vector<float>(4, 15.0f));  // whatever the format
  // The lowest of the three white tags wins.
  plain.tags = {{0x0E, rt::shorts({4095})}, {0x0F, rt::shorts({4000})}, {0x10, rt::shorts({4090})}};
  EXPECT_EQ(decode(plain, true)->white, std::vector<float>{4000.0f});
  // A white level not above the mean black falls back to the full range.
  plain.tags[0x0F] = rt::shorts({10});
  EXPECT_EQ(decode(plain, true)->white, std::vector<float>{4095.0f});
}

TEST(Rw2Decode, Format8ByEncoder) {
  const std::uint16_t w = 21, h = 9;
  // Nine rows in two tile rows cannot split evenly, so strips of different heights must land on
  // the right rows. Samples from 5000 up need more than 12 bits.
  const U16s image = ramp(std::size_t(w) * h, 5000);
  const Rw2File f = format8_file(image, w, h, 3, 2);
  const auto r = decode(f);
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(*r->samples.u16(), image);
  EXPECT_EQ(r->bits_per_sample, 14u);
  const auto meta = decode(f, true);
  ASSERT_TRUE(meta.has_value()) << meta.error().fmt();
  EXPECT_TRUE(meta->samples.u16()->empty());

  // The fixed parameters pass when they hold their only values.
  Rw2File fixed = f;
  fixed.tags = {{0x39, rt::shorts({6, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1})}, {0x3B, rt::shorts({65535})},
                {0x3E, rt::shorts({0})}, {0x43, rt::shorts({2})}};
  EXPECT_EQ(error_of(fixed), "");
}

TEST(Rw2Decode, Format8LayoutErrors) {
  // Two by two strips of 6 x 3 = 18 samples make up the 72. Giving strip 1 one more column adds 3
  // samples (75), and taking one from strip 3 leaves 69.
  const std::uint16_t w = 12, h = 6;
  const U16s image = ramp(std::size_t(w) * h, 900);
  const Rw2File good = format8_file(image, w, h);
  const auto with = [&](auto change) {
    Rw2File f = good;
    change(f);
    return f;
  };
  // Strip 2 with 17 bits is refused because 18 samples need at least one bit each. Lists start
  // with their own count: tag 0x47 states 3 entries for 4 strips, and tag 0x48 states 5 but holds
  // 4.
  const struct {
    const char* what;
    Rw2File file;
    std::string error;
  } cases[] = {
      {"tag 0x3b", with([](Rw2File& f) { f.tags[0x3B] = rt::shorts({65534}); }),
       "unsupported raw variant: Panasonic raw format 8 with tag 0x003b = [65534]"},
      {"overlapping by a column", with([](Rw2File& f) { f.strips[1].left -= 1; f.strips[1].width += 1; }),
       "corrupt raw data: RW2 format 8: strips cover 75 of 72 samples"},
      {"a column left over", with([](Rw2File& f) { f.strips[3].width -= 1; f.strips[3].left += 1; }),
       "corrupt raw data: RW2 format 8: strips cover 69 of 72 samples"},
      {"past the image", with([](Rw2File& f) { f.strips[3].width += 1; }),
       "corrupt raw data: RW2 format 8: strip 3 outside the image or file"},
      {"bits below samples", with([](Rw2File& f) { f.strips[2].bits = 17; }),
       "corrupt raw data: RW2 format 8: strip 2 states 17 bits for 18 samples"},
      {"tile rows", with([](Rw2File& f) { f.tags[0x43] = rt::shorts({2, 2}); }),
       "unsupported raw variant: Panasonic raw format 8 with tag 0x0043 = [2, 2] for 2 tile rows"},
      {"tile row count", with([](Rw2File& f) { f.tags[0x43] = rt::shorts({3}); }),
       "unsupported raw variant: Panasonic raw format 8 with tag 0x0043 = [3] for 2 tile rows"},
      {"lists", with([](Rw2File& f) { f.tags[0x47] = rt::shorts({3, 6, 6, 6}); }),
       "corrupt raw data: RW2 format 8: strip lists of different lengths"},
      {"bad list", with([](Rw2File& f) { f.tags[0x48] = rt::shorts({5, 3, 3, 3, 3}); }),
       "corrupt raw data: RW2 format 8: bad list in tag 0x0048"},
      {"code table", with([](Rw2File& f) { f.tags[0x40] = rt::shorts({16, 1, 2}); }),
       "corrupt raw data: RW2 format 8: bad code table"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.file, true), c.error) << c.what;
    EXPECT_EQ(error_of(c.file), c.error) << c.what;
  }
  // Data cut inside the last strip: the layout check sees the strip past the end of the file.
  rt::Bytes cut = good.write();
  cut.resize(cut.size() - 1);
  EXPECT_EQ(tovira_raw::decode_raw(cut, true, {}).error().fmt(),
            "corrupt raw data: RW2 format 8: strip 3 outside the image or file");
  // A stated bit count that runs out before the strip's last row pair.
  Rw2File starved = good;
  // 20 bits pass the layout check, which asks for at least 18, so the shortage shows only while
  // decoding.
  starved.strips[0].bits = 20;
  EXPECT_EQ(error_of(starved), "corrupt raw data: RW2 format 8: strip data ends at row 0 of 3");
  EXPECT_EQ(error_of(starved, true), "");  // metadata only: the layout is sound
  // The first strip said to start inside the file header.
  rt::Bytes in_header = good.write();
  auto tiff = tovira_tiff::Tiff::parse([&] { rt::Bytes b = in_header; b[2] = 42; b[3] = 0; return b; }());
  ASSERT_TRUE(tiff.has_value());
  // The + 2 steps over the list's leading 16-bit count to the first strip's 32-bit offset.
  rt::put_u32_le(in_header, std::size_t(tiff->ifds.front().entry(0x44)->offset) + 2, 4);
  for (const bool metadata_only : {false, true})
    EXPECT_EQ(rt::error_text(tovira_raw::decode_raw(in_header, metadata_only, {})), rt::kDataInHeader);
}

TEST(Rw2Decode, WhiteBalanceTableAndLensWarp) {
  Rw2File f;
  f.width = 40;
  f.height = 30;
  f.data = rw2_test::encode_plain(ramp(1200), 12);
  // Bytes 16 and 17 hold -1500 as 0xFA24, low byte first. The 25 in byte 24 must lie between half
  // and twice the half diagonal, or no warp is made.
  std::vector<std::uint8_t> lens(26, 0);
  lens[14] = 1;
  lens[16] = std::uint8_t(std::uint16_t(-1500));
  lens[17] = std::uint8_t(std::uint16_t(-1500) >> 8);
  lens[24] = 25;  // the half diagonal of 40 x 30 is about 24.4
  f.tags = {{39, rt::shorts({2, 24, 400, 1000, 900, 20, 500, 1000, 600})}, {281, rt::undefined(lens)}};
  const auto r = decode(f);
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  ASSERT_TRUE(r->color.wb_presets.has_value());
  EXPECT_EQ((*r->color.wb_presets->dual_gains)[0], (std::array<float, 3>{0.4f, 1.0f, 0.9f}));
  ASSERT_EQ(r->opcode_list_3.size(), 1u);
  EXPECT_STREQ(r->opcode_list_3[0].kind_name(), "WarpRectilinear");
}

}  // namespace
}  // namespace rw2_decode_test
