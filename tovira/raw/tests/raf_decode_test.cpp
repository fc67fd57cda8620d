/*
 * Builds small Fujifilm RAF files in memory and runs them through the raw decoder, checking
 * samples, metadata and the exact text of refusals. The decoding tests fill in a RafFile, often
 * starting from words16 and changing one field, serialise it with raf_test::write_raf and hand the
 * bytes to decode_raw. Some damage is patched into the finished bytes instead, so those edits
 * depend on where the writer puts things. Samples follow a fixed formula, which lets
 * expected_words recompute them independently of the file. The RafRows and RafContainer tests call
 * the low-level readers directly with hand-made input.
 */
#include "tovira/raw/raf_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "tovira/raw/decode.h"
#include "tovira/raw/raf.h"
#include "tovira/raw/tests/dng_writer.h"
#include "tovira/raw/tests/raf_writer.h"

namespace {

using raf_test::Bytes;
using raf_test::RafFile;
namespace raf = tovira_raw::raf;

// A w x h file of 16-bit little-endian words (unpacked) holding sample i = (i * 37) % 4096.
RafFile words16(std::uint32_t w, std::uint32_t h, std::uint32_t bits = 12) {
  RafFile f;
  f.raw_entries = raf_test::geometry(w, h, bits);
  for (std::uint32_t i = 0; i < w * h; ++i) {
    const std::uint16_t v = std::uint16_t(i * 37 % 4096);
    // Low byte first, two bytes a sample, so the strip is 2 * w * h bytes: 16 for a 4x2 file.
    // Tests that shorten the strip or enlarge its recorded count rely on that size.
    f.strip.push_back(std::uint8_t(v)), f.strip.push_back(std::uint8_t(v >> 8));
  }
  return f;
}

// Repeats the formula in words16, so the two must change together. For n = 96 the last value is 95
// * 37 = 3515, which still fits in 12 bits.
std::vector<std::uint16_t> expected_words(std::uint32_t n) {
  std::vector<std::uint16_t> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = std::uint16_t(i * 37 % 4096);
  return v;
}

// Success comes back as "ok", so a file that should be refused but decodes shows up as a plain
// string mismatch.
std::string error_of(const Bytes& file, bool metadata_only = false) {
  auto r = tovira_raw::decode_raw(file, metadata_only, {});
  return r ? std::string("ok") : r.error().fmt();
}

// Makes a JPEG with metadata but no picture: start marker, a four-byte APP0 segment, an APP1
// segment with the Exif block, end marker. The APP0 in front means a reader has to step over one
// segment by its length before it finds the Exif data.
Bytes exif_jpeg(std::uint16_t orientation) {
  tovira_tiff::writer::IfdBuilder ifd;
  ifd.set(271, raw_test::ascii("FUJIFILM")).set(272, raw_test::ascii("X-H2S")).set(274, raw_test::shorts({orientation}));
  const Bytes tiff = raw_test::write({ifd}, true);
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xE1};
  // A JPEG segment length counts its own 2 bytes, then the 6 bytes of "Exif" with its two zeros,
  // then the TIFF block, but not the marker.
  raf_test::append_be(jpeg, 2 + 6 + tiff.size(), 2);
  jpeg.insert(jpeg.end(), {'E', 'x', 'i', 'f', 0, 0});
  jpeg.insert(jpeg.end(), tiff.begin(), tiff.end());
  jpeg.insert(jpeg.end(), {0xFF, 0xD9});
  return jpeg;
}

TEST(RafDecode, UncompressedWordsWithRecordFields) {
  RafFile f = words16(12, 8);
  f.model = "  X-T5  ";
  // The two crop tags hold big-endian 16-bit pairs with the vertical value first: 0x0110 is row 2,
  // column 1 and 0x0111 is 6 high, 10 wide. In 0x9650 the pair is a fraction, 3/3 = 1, which
  // appears below as a baseline exposure of -1.
  f.tags = {{0x0130, {2, 1, 1, 0}}, {0x0110, {0, 2, 0, 1}}, {0x0111, {0, 6, 0, 10}}, {0x9650, {0, 3, 0, 3}}};
  f.raw_entries.emplace_back(0xF00A, raf_test::long_values({10, 20, 30, 40}));
  // Green comes first, then red and blue, so the gains checked below are 500/302 and 400/302 with
  // green as 1.
  f.raw_entries.emplace_back(0xF00E, raf_test::long_values({302, 500, 400}));
  // Two groups of green, red, blue and an Exif light source code, 17 for standard light A and 21
  // for D65. The first group gives red 400/300 and blue 600/300, the second the same two gains
  // swapped.
  f.raw_entries.emplace_back(0xF00C, raf_test::long_values({300, 400, 600, 17, 300, 600, 400, 21}));
  const Bytes file = raf_test::write_raf(f);
  auto img = tovira_raw::decode_raw(file, false, {});
  ASSERT_TRUE(img.has_value()) << img.error().fmt();
  EXPECT_EQ(img->format, tovira_raw::RawFormat::Raf);
  EXPECT_EQ(img->width, 12u);
  EXPECT_EQ(img->height, 8u);
  EXPECT_EQ(img->bits_per_sample, 12u);
  // All 12 * 8 = 96 samples are kept, including those outside the active area, which is only
  // recorded beside them.
  EXPECT_EQ(*img->samples.u16(), expected_words(96));
  EXPECT_EQ(tovira_raw::cfa_pattern_text(*img->cfa), "RGGB");
  // Origin (1, 2), 10 wide (cut to 11 columns left) and 6 high.
  EXPECT_EQ(img->active_area, (tovira_raw::RawRect{1, 2, 10, 6}));
  // The crop is measured from the active area's corner, not the sensor's, hence the origin of 0,
  // 0.
  EXPECT_EQ(img->crop, (tovira_raw::RawRect{0, 0, 10, 6}));
  // 10 20 / 30 40 seen from column 1, row 2 (row 2 is an even row): 20 10 / 40 30.
  EXPECT_EQ(img->black.values, (std::vector<float>{20, 10, 40, 30}));
  EXPECT_EQ(img->black.repeat_width, 2u);
  ASSERT_TRUE(img->as_shot_wb.has_value());
  EXPECT_NEAR(img->as_shot_wb->r, 500.0 / 302, 1e-6);
  EXPECT_NEAR(img->as_shot_wb->b, 400.0 / 302, 1e-6);
  EXPECT_DOUBLE_EQ(img->color.baseline_exposure, -1.0);
  ASSERT_TRUE(img->color.wb_presets.has_value());
  EXPECT_TRUE(img->color.wb_presets->presets.empty());
  EXPECT_TRUE(std::holds_alternative<tovira_raw::StandardAAndD65>(img->color.wb_presets->illuminants));
  const auto gains = *img->color.wb_presets->dual_gains;
  EXPECT_FLOAT_EQ(gains[0][0], 400.0f / 300);
  EXPECT_FLOAT_EQ(gains[0][2], 2.0f);
  EXPECT_FLOAT_EQ(gains[1][0], 2.0f);
  EXPECT_FLOAT_EQ(gains[1][2], 400.0f / 300);
  EXPECT_EQ(img->camera.model, "X-T5");
  // No preview JPEG was set, so there is no Exif block to supply a make; the model comes from the
  // RAF header with its padding spaces trimmed, and the orientation stays 0.
  EXPECT_FALSE(img->camera.make.has_value());
  EXPECT_EQ(img->orientation, 0);

  // A metadata-only decode leaves the samples empty but must report the same geometry. The white
  // level follows from the bit depth: 2^12 - 1 = 4095.
  auto meta = tovira_raw::decode_raw(file, true, {});
  ASSERT_TRUE(meta.has_value());
  EXPECT_TRUE(meta->samples.empty());
  EXPECT_EQ(meta->white, std::vector<float>{4095});
  EXPECT_EQ(meta->active_area, img->active_area);
}

TEST(RafDecode, CameraAndOrientationFromEmbeddedExif) {
  RafFile f = words16(4, 2);
  f.jpeg = exif_jpeg(6);
  auto img = tovira_raw::decode_raw(raf_test::write_raf(f), false, {});
  ASSERT_TRUE(img.has_value()) << img.error().fmt();
  EXPECT_EQ(img->camera.make, "FUJIFILM");
  EXPECT_EQ(img->camera.model, "X-H2S");
  // The decoder's orientation counts from 0 while Exif counts from 1, so Exif 6 becomes 5.
  EXPECT_EQ(img->orientation, 5);
}

TEST(RafDecode, StorageLayouts) {
  // 12-bit pairs in three bytes, least significant bits first, big-endian region irrelevant.
  {
    RafFile f;
    f.raw_entries = raf_test::geometry(2, 2, 12);
    f.strip = {0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56};
    auto img = tovira_raw::decode_raw(raf_test::write_raf(f), false, {});
    ASSERT_TRUE(img.has_value()) << img.error().fmt();
    // Each pair takes three bytes. AB CD EF gives 0xDAB from AB and the low half of CD, then 0xEFC
    // from the high half of CD and EF. Rows here are exactly three bytes, so the second starts at
    // 12.
    EXPECT_EQ(*img->samples.u16(), (std::vector<std::uint16_t>{0xDAB, 0xEFC, 0x412, 0x563}));
  }
  // 16-bit words under "MM".
  {
    RafFile f;
    f.big_endian = true;
    f.raw_entries = raf_test::geometry(2, 1, 16);
    f.strip = {0x12, 0x34, 0xAB, 0xCD};
    auto img = tovira_raw::decode_raw(raf_test::write_raf(f), false, {});
    ASSERT_TRUE(img.has_value()) << img.error().fmt();
    EXPECT_EQ(*img->samples.u16(), (std::vector<std::uint16_t>{0x1234, 0xABCD}));
  }
  // 14-bit packed words: 3 samples = 42 bits = two 32-bit words a row, a stride of 3 words.
  {
    RafFile f;
    f.raw_entries = raf_test::geometry(3, 2, 14);
    f.raw_entries.emplace_back(0xF006, raf_test::long_value(1));
    f.raw_entries.emplace_back(0xF005, raf_test::long_value(3));
    const std::uint16_t v[6] = {0x3FFF, 0x0001, 0x2AAA, 0x1234, 0x0F0F, 0x3000};
    for (int row = 0; row < 2; ++row) {
      // Samples fill the 64 bits from the top down: bits 63 to 50, 49 to 36 and 35 to 22. The
      // third straddles the two 32-bit words, with its top 4 bits in the first.
      const std::uint64_t bits = std::uint64_t(v[3 * row]) << 50 | std::uint64_t(v[3 * row + 1]) << 36 |
                                 std::uint64_t(v[3 * row + 2]) << 22;
      // Each word is stored low byte first although the samples run from its high bit. Row 0 makes
      // the first word 0xFFFC001A, stored as 1A 00 FC FF. The third word is all ones, so a reader
      // that ignores the stride gets wrong samples in row 1.
      for (const std::uint32_t word : {std::uint32_t(bits >> 32), std::uint32_t(bits), 0xFFFFFFFFu})
        for (int i = 0; i < 4; ++i) f.strip.push_back(std::uint8_t(word >> (8 * i)));
    }
    f.strip.resize(f.strip.size() - 4);  // the last row needs only its row bytes
    auto img = tovira_raw::decode_raw(raf_test::write_raf(f), false, {});
    ASSERT_TRUE(img.has_value()) << img.error().fmt();
    EXPECT_EQ(*img->samples.u16(), (std::vector<std::uint16_t>{v, v + 6}));
  }
}

// The active area falls back to the whole frame when a crop tag is missing or the cut rectangle is
// empty; otherwise it is clipped to the frame. In the last case row 1, column 2 leaves 5 rows and
// 6 columns of an 8x6 frame, so 9x9 shrinks to 6x5.
TEST(RafDecode, ActiveAreaNeedsBothCropTags) {
  const auto area = [](std::vector<std::pair<std::uint16_t, Bytes>> tags) {
    RafFile f = words16(8, 6);
    f.tags = std::move(tags);
    auto img = tovira_raw::decode_raw(raf_test::write_raf(f), true, {});
    return img ? img->active_area : tovira_raw::RawRect{};
  };
  using R = tovira_raw::RawRect;
  EXPECT_EQ(area({{0x0110, {0, 2, 0, 2}}}), (R{0, 0, 8, 6}));
  EXPECT_EQ(area({{0x0110, {0, 2, 0, 2}}, {0x0111, {0, 0, 0, 4}}}), (R{0, 0, 8, 6}));  // zero height
  EXPECT_EQ(area({{0x0110, {0, 9, 0, 2}}, {0x0111, {0, 4, 0, 4}}}), (R{0, 0, 8, 6}));  // top cut to 6: empty
  EXPECT_EQ(area({{0x0110, {0, 1, 0, 2}}, {0x0111, {0, 9, 0, 9}}}), (R{2, 1, 6, 5}));
}

// The five-byte strip holds one full row of two samples and a single byte of the next. That byte
// can't form a sample, so the rest of the output keeps the zeros it was given.
TEST(RafRows, UnpackRowsCutsAtTheStrip) {
  std::vector<std::uint16_t> out(6, 0);
  const Bytes strip = {0x34, 0x12, 0x78, 0x56, 0xBC};
  raf::read_uncompressed_rows(out, strip, {.row_bytes = 4, .stride = 4, .packed = false, .bits = 16, .big_endian = false}, 2);
  EXPECT_EQ(out, (std::vector<std::uint16_t>{0x1234, 0x5678, 0, 0, 0, 0}));
}

TEST(RafDecode, Refusals) {
  const auto with = [](auto change) {
    RafFile f = words16(4, 2);
    change(f);
    return raf_test::write_raf(f);
  };
  Bytes no_raw = with([](RafFile&) {});
  // Bytes 100 to 103 hold the big-endian offset of the raw region; zero there means the file has
  // none.
  raf_test::put_be(no_raw, 100, 0, 4);
  Bytes short_file = with([](RafFile&) {});
  short_file.resize(107);
  Bytes mode1 = with([](RafFile& f) { f.compression = 1; });
  Bytes not_tiff = with([](RafFile&) {});
  // Follows that offset and breaks the first byte of the region's TIFF byte order mark.
  not_tiff[raf_test::Bytes::size_type(not_tiff[100] << 24 | not_tiff[101] << 16 | not_tiff[102] << 8 | not_tiff[103])] = 'X';
  // The expected texts also pin the order of the checks. "compressed GRBG" has no IS signature
  // either, yet the colour layout is what gets reported, so that check runs first. The short strip
  // is one byte under the 12 that 4x2 samples need at 12 bits packed, and the X-Trans cases miss
  // the 36 cells of a 6x6 pattern or use a colour above 2.
  const struct {
    const char* name;
    Bytes file;
    std::string error;
  } cases[] = {
      {"107 bytes", short_file, "not a recognised raw file"},
      {"no raw region", no_raw, "corrupt raw data: RAF without raw data"},
      {"raw region no TIFF", not_tiff, "unsupported raw variant: RAF without a raw IFD (older FinePix layout)"},
      {"bits 7", with([](RafFile& f) { f.raw_entries = raf_test::geometry(4, 2, 7); }),
       "corrupt raw data: RAF raw IFD: 4x2, 7 bits"},
      {"bits 17", with([](RafFile& f) { f.raw_entries = raf_test::geometry(4, 2, 17); }),
       "corrupt raw data: RAF raw IFD: 4x2, 17 bits"},
      {"mode 1", mode1, "unsupported raw variant: Fujifilm RAF compression mode 1"},
      {"X-Trans of 35 bytes", with([](RafFile& f) { f.tags = {{0x0131, Bytes(35, 1)}}; }),
       "unsupported raw variant: Fujifilm RAF with an unknown X-Trans layout"},
      {"X-Trans colour 3", with([](RafFile& f) { Bytes b(36, 1); b[4] = 3; f.tags = {{0x0131, b}}; }),
       "unsupported raw variant: Fujifilm RAF with an unknown X-Trans layout"},
      {"Bayer 3 1 1 0", with([](RafFile& f) { f.tags = {{0x0130, {3, 1, 1, 0}}}; }),
       "unsupported raw variant: Fujifilm RAF with an unknown Bayer layout"},
      {"short strip", with([](RafFile& f) { f.strip.resize(11); }),
       "unsupported raw variant: Fujifilm RAF packing (11 bytes for 4x2 12-bit)"},
      {"compressed GRBG",
       with([](RafFile& f) { f.compression = 2, f.tags = {{0x0130, {1, 2, 0, 1}}}; }),
       "unsupported raw variant: Fujifilm compressed RAF with an unsupported CFA layout"},
      {"compressed without IS", with([](RafFile& f) { f.compression = 2; }),
       "unsupported raw variant: Fujifilm compressed RAF without a supported IS signature"},
      {"IS only", with([](RafFile& f) { f.compression = 2, f.strip = {'I', 'S'}; }),
       "corrupt raw data: RAF container and stream compression modes disagree"},
      {"mode 3 flag 1", with([](RafFile& f) { f.compression = 3, f.strip = {'I', 'S', 1, 0}; }),
       "corrupt raw data: RAF container and stream compression modes disagree"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.file), c.error) << c.name;
    // Reading only the metadata must refuse the same files with the same text, so a caller learns
    // early that the samples can't be decoded.
    EXPECT_EQ(error_of(c.file, true), c.error) << c.name << " metadata only";
  }
  // A 4x2 image has 8 samples, one more than the limit allows.
  auto limited = tovira_raw::decode_raw(with([](RafFile&) {}), false, {.max_samples = 7});
  EXPECT_EQ(limited.error().fmt(), "limit exceeded: image too large");
}

TEST(RafDecode, StripAndDirectoryChecks) {
  RafFile f = words16(4, 2);
  Bytes file = raf_test::write_raf(f);
  // Offsets in the raw directory count from the start of this region, so raw_at is added to each
  // one before patching the whole file.
  const std::size_t raw_at = std::size_t(file[100]) << 24 | std::size_t(file[101]) << 16 | std::size_t(file[102]) << 8 | file[103];
  // The raw directory follows IFD0 at 26; find the 0xF008 entry and grow its count.
  auto dir = tovira_tiff::parse_ifd_at(std::span(file).subspan(raw_at), 26, false, 0, false, {});
  ASSERT_TRUE(dir.has_value());
  const auto* count = dir->ifd.entry(0xF008);
  ASSERT_NE(count, nullptr);
  Bytes outside = file;
  // The strip is 16 bytes long; a count of 17 is enough to push it outside the file.
  raf_test::put_n(outside, raw_at + count->offset, 17, 4, false);
  EXPECT_EQ(error_of(outside), "corrupt raw data: RAF strip outside file");
  const auto* offset = dir->ifd.entry(0xF007);
  ASSERT_NE(offset, nullptr);
  Bytes in_header = file;
  raf_test::put_n(in_header, raw_at + offset->offset, 4, 4, false);
  EXPECT_EQ(error_of(in_header), "corrupt raw data: image data at offset 4 lies inside the file header");
}

TEST(RafContainer, SmallReaders) {
  const double levels[4] = {10, 20, 30, 40};
  EXPECT_EQ(raf::black_levels_per_cell(levels, 2, 2, 1, 0, 0, 4), (std::vector<float>{20, 10, 40, 30}));
  const auto wb = raf::as_shot_wb(std::vector<double>{302, 587, 441});
  ASSERT_TRUE(wb.has_value());
  EXPECT_NEAR(wb->r, 1.9437, 5e-5);
  EXPECT_NEAR(wb->b, 1.4603, 5e-5);
  EXPECT_FALSE(raf::as_shot_wb(std::vector<double>{302, 587}).has_value());
  EXPECT_FALSE(raf::as_shot_wb(std::vector<double>{302, 0, 441}).has_value());

  const auto tags = [](Bytes data) { return std::vector<raf::RafTag>{{0x9650, data}}; };
  // As signed big-endian fractions these are 3/3, 27/3, -3/2 and 3/0. The bias is the negated
  // fraction, but 9 is refused as too large and a zero denominator is not divided by; both give 0.
  const Bytes third = {0, 3, 0, 3}, big = {0, 27, 0, 3}, negative = {0xFF, 0xFD, 0, 2}, zero = {0, 3, 0, 0};
  EXPECT_DOUBLE_EQ(raf::raw_exposure_bias(tags(third)), -1.0);
  EXPECT_DOUBLE_EQ(raf::raw_exposure_bias(tags(big)), 0.0);
  EXPECT_DOUBLE_EQ(raf::raw_exposure_bias(tags(negative)), 1.5);
  EXPECT_DOUBLE_EQ(raf::raw_exposure_bias(tags(zero)), 0.0);

  // Wraps the values in a directory with the single entry 0xF00C, so wb_presets can be tried
  // without a file. It needs codes 17 and 21, a higher blue gain under the first than the second,
  // and no zero green to divide by.
  const auto presets = [](std::vector<std::uint32_t> v) {
    tovira_tiff::Ifd ifd;
    ifd.entries.push_back({raf_test::long_values(std::move(v)), 0, 0xF00C});
    return raf::wb_presets(ifd);
  };
  EXPECT_TRUE(presets({300, 400, 600, 17, 300, 600, 400, 21}).has_value());
  EXPECT_FALSE(presets({300, 400, 600, 17, 300, 600, 400, 20}).has_value());  // codes 17 and 20
  EXPECT_FALSE(presets({300, 600, 400, 17, 300, 400, 600, 21}).has_value());  // tungsten bluer than daylight
  EXPECT_FALSE(presets({300, 400, 600, 17, 0, 600, 400, 21}).has_value());

  EXPECT_TRUE(raf::is_supported_cfa(raf::xtrans_layout()));
  EXPECT_TRUE(raf::compressed_cfa_supported(tovira_raw::CfaPattern::from_name("BGGR")));
  EXPECT_FALSE(raf::is_supported_cfa(tovira_raw::CfaPattern::from_name("GBRG")));
  // X-Trans stored last cell first.
  const auto x = raf::xtrans_layout();
  Bytes stored(x.colors.rbegin(), x.colors.rend());
  const std::vector<raf::RafTag> xt = {{0x0131, stored}};
  EXPECT_EQ(*raf::cfa_layout(xt), x);
  // With no layout tag the pattern defaults to RGGB, which the files from words16 rely on.
  EXPECT_EQ(tovira_raw::cfa_pattern_text(*raf::cfa_layout({})), "RGGB");
}

}  // namespace
