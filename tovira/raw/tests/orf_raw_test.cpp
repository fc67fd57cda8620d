/*
 * Writes small Olympus files in memory and checks how their sample layouts, metadata and errors
 * are decoded. The encoders turn known samples into strip bytes, OrfFile wraps these in a TIFF
 * with Exif and maker note directories, and decode passes the bytes to the general raw decoder.
 * Two-field rows, level tags, white balance and the colour pattern guess are tested by calling
 * their functions directly.
 */
#include "tovira/raw/orf_raw.h"

#include <gtest/gtest.h>

#include "tovira/raw/decode.h"
#include "tovira/raw/tests/dng_writer.h"
#include "tovira/raw/tests/maker_note_writer.h"

namespace {

namespace rt = raw_test;
namespace orf = tovira_raw::orf;
using tovira_raw::RawDecodeLimits;
using tovira_raw::RawFormat;
using tovira_raw::RawRect;
using U16s = std::vector<std::uint16_t>;

// The remainder keeps samples within 12 bits. The lengths and steps used here never reach 4096, so
// the values simply rise.
U16s ramp(std::size_t n, std::uint16_t step = 37) {
  U16s s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = std::uint16_t((100 + step * i) % 4096);
  return s;
}

// Blocks of ten 12-bit samples in 16 bytes (the last byte unused).
rt::Bytes encode_blocks(const U16s& s) {
  // The sample count must be a multiple of ten, or the inner loop reads past the end. Each pair
  // takes three bytes, low bits first: 0x123 and 0x456 become 23 61 45.
  rt::Bytes out;
  for (std::size_t b = 0; b < s.size(); b += 10) {
    for (std::size_t i = b; i < b + 10; i += 2)
      out.insert(out.end(), {std::uint8_t(s[i]), std::uint8_t((s[i] >> 8 & 0x0F) | (s[i + 1] & 0x0F) << 4),
                             std::uint8_t(s[i + 1] >> 4)});
    // The filler is not zero, so a reader that takes the sixteenth byte for sample data gets wrong
    // values.
    out.push_back(0xEE);
  }
  return out;
}

// 12-bit samples as one most-significant-bit-first stream stored in little-endian 32-bit words.
rt::Bytes encode_words(const U16s& s, std::size_t row_samples) {
  // The sample count must be a multiple of row_samples. Samples 0x123, 0x456 and 0x789 start the
  // word 0x12345678, stored as 78 56 34 12. Each row is padded with zero bits to a whole word.
  rt::Bytes out;
  for (std::size_t r = 0; r < s.size(); r += row_samples) {
    std::vector<bool> bits;
    for (std::size_t i = r; i < r + row_samples; ++i)
      for (int k = 11; k >= 0; --k) bits.push_back(s[i] >> k & 1);
    while (bits.size() % 32) bits.push_back(false);
    for (std::size_t wd = 0; wd < bits.size(); wd += 32) {
      std::uint32_t v = 0;
      for (int k = 0; k < 32; ++k) v = v << 1 | bits[wd + std::size_t(k)];
      out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
    }
  }
  return out;
}

// The strip is written as given and not checked against width, height and bits, so tests can make
// sizes that disagree.
struct OrfFile {
  std::uint32_t width = 10, height = 4;
  std::uint16_t bits = 12, compression = 1;
  rt::Bytes strip;
  bool exif_cfa = true;
  std::optional<std::map<std::uint16_t, tovira_tiff::TiffValue>> processing;  // 0x2040 tags
  std::map<std::uint16_t, tovira_tiff::TiffValue> maker;                      // other maker tags

  rt::Bytes write() const {
    rt::IfdBuilder ifd0 = rt::strip_ifd(width, height, strip);
    ifd0.set(271, rt::ascii("OLYMPUS CORPORATION")).set(272, rt::ascii("E-M1")).set(258, rt::shorts({bits}));
    ifd0.set(259, rt::shorts({compression}));
    rt::IfdBuilder exif;
    // A 2x2 repeat as two little-endian words, then the colours 1 0 2 1, with 0 red, 1 green and 2
    // blue: GRBG.
    if (exif_cfa) exif.set(41730, rt::undefined({2, 0, 2, 0, 1, 0, 2, 1}));
    auto tags = maker;
    if (processing) {
      // The only out-of-line value of a one-entry note lands right after its directory.
      const std::uint64_t blob_at = 12 + 2 + 12 * (tags.size() + 1) + 4;
      // blob_at counts the 12-byte header, the entry count, this entry with the others, and the
      // closing offset: 30 when maker is empty. It must be worked out before this line adds the
      // entry, and it holds while the other maker values fit inside their entries.
      tags[0x2040] = rt::undefined(rt::note_directory("", *processing, blob_at));
    }
    if (!tags.empty()) exif.set(37500, rt::undefined(rt::note_directory(std::string_view("OLYMPUS\0II\3\0", 12), tags)));
    ifd0.children[34665] = exif;
    rt::Bytes file = rt::write({ifd0});
    // The byte order mark and a plain TIFF's 42 become IIRO, the Olympus signature. This has to
    // come after writing, as the writer puts out an ordinary TIFF header.
    file[2] = 'R';
    file[3] = 'O';
    return file;
  }
};

tovira_raw::RawResult<tovira_raw::RawImage> decode(const OrfFile& f, bool metadata_only = false) {
  return tovira_raw::decode_raw(f.write(), metadata_only, RawDecodeLimits{});
}

TEST(OrfLayouts, BlocksWordsAndSixteenBits) {
  const U16s image = ramp(10 * 4);
  OrfFile blocks;
  blocks.strip = encode_blocks(image);
  blocks.processing = std::map<std::uint16_t, tovira_tiff::TiffValue>{
      {0x0100, rt::shorts({512, 384})}, {0x011F, rt::shorts({0})},
      {0x0600, rt::shorts({64, 63, 65, 62})},
      {0x0612, rt::shorts({2})}, {0x0613, rt::shorts({0})}, {0x0614, rt::shorts({8})}, {0x0615, rt::shorts({4})}};
  const auto b = decode(blocks);
  ASSERT_TRUE(b.has_value()) << b.error().fmt();
  EXPECT_EQ(b->format, RawFormat::Orf);
  EXPECT_EQ(*b->samples.u16(), image);
  // The last four processing tags give left 2, top 0, width 8 and height 4. The crop below is
  // relative to this area, so it starts at 0.
  EXPECT_EQ(b->active_area, (RawRect{2, 0, 8, 4}));
  EXPECT_EQ(b->crop, (RawRect{0, 0, 8, 4}));
  EXPECT_EQ(tovira_raw::cfa_pattern_text(*b->cfa), "GRBG");
  // The stored levels are 64, 63, 65, 62. Both greens are expected as 64, midway between 63 and
  // 65, and blue as 62.
  EXPECT_EQ(b->black.values, (std::vector<float>{64, 64, 62, 64}));  // GRBG from column 2
  // With green at 256, red is 512 / 256 and blue 384 / 256.
  EXPECT_EQ(*b->as_shot_wb, (tovira_raw::AsShotWb{2.0f, 1.0f, 1.5f}));  // green 0 reads as 256
  const auto meta = decode(blocks, true);
  ASSERT_TRUE(meta.has_value()) << meta.error().fmt();
  EXPECT_TRUE(meta->samples.u16()->empty());
  EXPECT_EQ(meta->white, std::vector<float>{4095.0f});

  OrfFile words;
  words.width = 8;
  words.height = 3;
  const U16s small = ramp(8 * 3, 91);
  words.strip = encode_words(small, 8);  // exactly 1.5 bytes a sample
  words.exif_cfa = false;
  const auto p = decode(words, true);  // without the Exif pattern the samples are still decoded
  ASSERT_TRUE(p.has_value()) << p.error().fmt();
  EXPECT_EQ(*p->samples.u16(), small);
  // With no Exif pattern, the pattern has to come from the samples. An image this small gives no
  // basis for a guess, so the result is RGGB.
  EXPECT_EQ(tovira_raw::cfa_pattern_text(*p->cfa), "RGGB");

  // The default image is 10x4, so values must hold 40 samples, each stored as a little-endian
  // word.
  const auto sixteen = [](U16s values, std::uint16_t bits = 16) {
    OrfFile f;
    f.bits = bits;
    for (auto v : values) f.strip.insert(f.strip.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    return decode(f);
  };
  U16s left_aligned = ramp(40);
  // The shift leaves the low four bits of all samples zero. The decoder takes that as left-aligned
  // 12-bit data and must shift it back.
  for (auto& v : left_aligned) v = std::uint16_t(v << 4);
  const auto shifted = sixteen(left_aligned);
  ASSERT_TRUE(shifted.has_value()) << shifted.error().fmt();
  EXPECT_EQ(*shifted->samples.u16(), ramp(40));
  EXPECT_EQ(shifted->bits_per_sample, 12u);
  U16s wide = ramp(40);
  // A set low bit rules out left alignment, so the depth has to follow from the largest value.
  for (auto& v : wide) v |= 1;
  // 4097 is past the 12-bit maximum of 4095, which makes the data 14-bit.
  wide[31] = 4096 | 1;
  const auto fourteen = sixteen(wide);
  ASSERT_TRUE(fourteen.has_value()) << fourteen.error().fmt();
  EXPECT_EQ(fourteen->bits_per_sample, 14u);
  wide[31] = 4095;
  const auto twelve = sixteen(wide, 12);  // 12-bit samples one to a word
  ASSERT_TRUE(twelve.has_value()) << twelve.error().fmt();
  EXPECT_EQ(twelve->bits_per_sample, 12u);
  EXPECT_EQ(*twelve->samples.u16(), wide);
}

TEST(OrfLayouts, TwoFields) {
  // Height 5, rows of 6 bytes: rows 0, 2, 4 in a strip at 0, rows 1, 3 after a gap at 30.
  const std::vector<std::uint64_t> offsets{0, 30}, counts{18, 12};
  const auto rows = orf::field_row_offsets(offsets, counts, 4, 5, 48);
  ASSERT_TRUE(rows.has_value());
  // A row of four samples takes 6 bytes. The table lists the even field first and then the odd
  // one, three rows each, so at height 5 the sixth entry is a spare.
  EXPECT_EQ(*rows, (std::vector<std::uint64_t>{0, 6, 12, 30, 36, 42}));
  // The spare row spans bytes 42 to 47 and counts too: a file of 47 bytes is refused although
  // image row 3 ends at 42.
  EXPECT_FALSE(orf::field_row_offsets(offsets, counts, 4, 5, 47).has_value());  // no row past the end
  // Without a gap between the strips the data is not taken as two fields.
  EXPECT_FALSE(orf::field_row_offsets(std::vector<std::uint64_t>{0, 18}, counts, 4, 5, 48).has_value());
  rt::Bytes file(48, 0);
  for (std::size_t r = 0; r < 5; ++r) {
    // Even rows are entries 0 to 2 and odd rows start at entry 3, so row 3 is entry 4, at byte 36.
    const std::uint64_t at = (*rows)[r % 2 == 0 ? r / 2 : r / 2 + 3];
    file[at] = std::uint8_t(r + 1);  // first sample (r + 1) << 4
  }
  const auto samples = orf::unpack_field_rows(file, *rows, 4, 5);
  for (std::size_t r = 0; r < 5; ++r) EXPECT_EQ(samples[r * 4], (r + 1) << 4) << r;
}

TEST(OrfPieces, LevelsBalanceAndGuess) {
  // The tags go through bytes and the TIFF parser, so the functions under test get a directory of
  // the kind the decoder gives them.
  const auto maker_of = [](std::map<std::uint16_t, tovira_tiff::TiffValue> tags) {
    const rt::Bytes note = rt::note_directory("", tags);
    auto parsed = tovira_tiff::parse_ifd_at(note, 0, false, 0, false, tovira_tiff::TiffLimits{});
    return parsed ? parsed->ifd : tovira_tiff::Ifd{};
  };
  const auto levels = maker_of({{0x1012, rt::shorts({60, 62, 64, 66})}, {0x102C, rt::shorts({10})}});
  // The mean of the four levels is 63 at 10 bits, and going to 12 bits multiplies it by 4. Asking
  // for 9 bits, fewer than the stored 10, gives nothing.
  EXPECT_EQ(orf::read_level_tag(12, levels), 252.0f);
  EXPECT_FALSE(orf::read_level_tag(9, levels).has_value());
  const auto high = maker_of({{0x1012, rt::shorts({1100, 1100, 1100, 1100})}, {0x102C, rt::shorts({12})}});
  // The limit at 12 bits is 4096 / 4 = 1024, and the mean is 1100.
  EXPECT_FALSE(orf::read_level_tag(12, high).has_value());  // not below a quarter of the range
  EXPECT_FALSE(orf::as_shot_wb(std::vector<double>{1.0}, 256).has_value());

  // GRBG: the greens sit at (even, even) and (odd, odd).
  const std::uint64_t w = 160, h = 160;
  U16s s(w * h);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) s[y * w + x] = (x + y) % 2 == 0 ? 1000 : (y % 2 ? 100 : 3000);
  EXPECT_EQ(tovira_raw::cfa_pattern_text(orf::guess_cfa(s, w, h, {0, 0, w, h})), "GRBG");
  // The samples are the same, but a 20x20 area is too small to judge, so the fallback is returned.
  EXPECT_EQ(tovira_raw::cfa_pattern_text(orf::guess_cfa(s, w, h, {0, 0, 20, 20})), "RGGB");  // no cell
}

TEST(OrfDecode, Refusals) {
  OrfFile outside;
  outside.strip = rt::Bytes(80, 0);
  rt::Bytes outside_file = outside.write();
  // The byte count is patched in the finished file, because the writer derives it from the strip.
  rt::patch_long(outside_file, 279, 100000);
  rt::Bytes in_header = outside.write();
  // Offset 4 lies within the eight bytes of the TIFF header.
  rt::patch_long(in_header, 273, 4);
  OrfFile seven;
  seven.compression = 7;
  seven.strip = rt::Bytes(80, 0);
  OrfFile thirteen;
  thirteen.width = 8;
  // 32 samples at 13 bits are 52 bytes, between the 48 of packed 12-bit data and the 64 of 16-bit
  // words. With no plain layout fitting, the strip counts as compressed.
  thirteen.strip = rt::Bytes(8 * 4 * 13 / 8, 0);
  const struct {
    const char* what;
    rt::Bytes file;
    const char* error;
  } cases[] = {
      {"strip past the end", outside_file, "corrupt raw data: ORF strip table is missing or outside file"},
      {"strip inside the header", in_header, rt::kDataInHeader},
      {"compression 7", seven.write(), "unsupported raw variant: ORF compression 7"},
      {"13 bits a sample", thirteen.write(), "unsupported raw variant: Olympus compressed ORF"},
  };
  for (const auto& c : cases) {
    const auto r = tovira_raw::decode_raw(c.file, false, RawDecodeLimits{});
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().fmt(), c.error) << c.what;
  }
}

}  // namespace
