/*
 * Tests the Pentax PEF path from its parts up to whole files. The first tests call the Huffman
 * table reader, the decompressor, the border search, the preset reader and the CFA pattern reader
 * directly, on bytes built in memory. The last two write complete files through PefFile and run
 * them through decode_raw, which has to join those parts. Compressed samples come from encode_pef,
 * so its predictors and the code table from four_bit_table must agree with the decoder. Error
 * cases compare the full message text, so rewording a message breaks them.
 */
#include "tovira/raw/pef.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tovira/raw/decode.h"
#include "tovira/raw/orf.h"
#include "tovira/raw/tests/dng_writer.h"
#include "tovira/raw/tests/maker_note_writer.h"
#include "tovira/raw/tests/pef_test_encoder.h"

namespace {

namespace rt = raw_test;
namespace pef = tovira_raw::pef;
using tovira_raw::RawDecodeLimits;
using tovira_raw::RawFormat;
using tovira_raw::RawRect;
using U16s = std::vector<std::uint16_t>;

using raw_test::encode_pef;
using raw_test::four_bit_table;

TEST(PefHuffmanTable, SizesAndCodes) {
  // The table is written big-endian and read with the matching flag. The lookup is indexed by the
  // next 12 bits of the stream: in 0x5AB the top four bits are 0101, which is the code of symbol
  // 5, and the other eight bits must not matter.
  const auto table = pef::read_huffman_table(four_bit_table(true), true);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(tovira_raw::huffman::entry_code_length(table->lookup[0x5AB]), 4u);
  EXPECT_EQ(tovira_raw::huffman::entry_symbol(table->lookup[0x5AB]), 5u);

  rt::Bytes five_symbols = four_bit_table();
  // The first word counts symbols beyond 12: 4 means 16 and 6 means 18. A table takes 14 + 3 bytes
  // per symbol, so 16 symbols fill the 62 bytes exactly while 18 would need 68.
  five_symbols[0] = 6;
  rt::Bytes short_by_one = four_bit_table();
  short_by_one.resize(61);
  const struct {
    rt::Bytes bytes;
    const char* error;
  } bad[] = {
      {{4}, "corrupt raw data: PEF Huffman table too short"},
      {five_symbols, "corrupt raw data: PEF Huffman table: 18 symbols in 62 bytes"},
      {short_by_one, "corrupt raw data: PEF Huffman table: 16 symbols in 61 bytes"},
  };
  for (const auto& c : bad) {
    const auto r = pef::read_huffman_table(c.bytes, false);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().fmt(), c.error);
  }
  rt::Bytes long_code = four_bit_table();
  // Code lengths follow the 14-byte head and the sixteen 2-byte codes, so this sets the length of
  // symbol 3 to 13, one more than the 12-bit lookup can index.
  long_code[14 + 32 + 3] = 13;
  const auto r = pef::read_huffman_table(long_code, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt(), "unsupported raw variant: PEF Huffman code of length 13");
}

TEST(PefCompressed, RoundTripsAndClamps) {
  const auto table = *pef::read_huffman_table(four_bit_table(), false);
  // The seed is fixed and no library distribution is used, so the samples are the same on each
  // platform.
  std::mt19937 rng(7);
  std::vector<std::int32_t> values(9 * 6);
  for (auto& v : values) v = std::int32_t(rng() % 4096);
  // Both values have later neighbours predicted from them, and the encoder predicts from unclamped
  // values. The decoder must therefore clamp only what it stores: a predictor clamped to 4,095
  // would leave the following even columns of row 0 too low by 905. The odd width of 9 also makes
  // rows start in the middle of a byte, as the encoder pads only at the very end.
  values[4] = 5000;  // past 12 bits: stored as 4,095
  values[13] = -3;   // below 0: stored as 0
  const auto decoded = pef::decode_compressed(encode_pef(values, 9, 6), table, 9, 6, 12);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().fmt();
  U16s expected(values.size());
  std::transform(values.begin(), values.end(), expected.begin(),
                 [](std::int32_t v) { return std::uint16_t(std::clamp(v, 0, 4095)); });
  EXPECT_EQ(*decoded, expected);
}

TEST(PefCompressed, Errors) {
  const auto table = *pef::read_huffman_table(four_bit_table(), false);
  // Symbol 15 gets length 0 here, so the bit pattern 1111 belongs to no code.
  const auto gap = *pef::read_huffman_table(four_bit_table(false, 15), false);
  std::vector<std::int32_t> wide(16 * 4, 0);
  // In rows 0 and 1 the first sample costs 4 + 4 bits and the second 4 + 12, and the other
  // fourteen are zero differences of 4 bits, which makes 80 bits. Rows 2 and 3 repeat the values
  // above them and take 64 each. The stream is 288 bits or 36 bytes; half of it is 144 bits, which
  // ends inside row 1, as that row runs from bit 80 to 160.
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = i % 2 ? 4000 : 10;
  rt::Bytes cut = encode_pef(wide, 16, 4);
  cut.resize(cut.size() / 2);  // rows take 80, 80, 16 and 16 bits: row 1 runs past 96
  rt::Bytes invalid(8, 0);
  invalid[2] = 0xF0;  // row 0 ends after 4 zero codes; code 1111 starts row 1

  const struct {
    const char* what;
    rt::Bytes data;
    const tovira_raw::huffman::HuffmanTable* table;
    std::uint32_t width, height;
    const char* error;
  } cases[] = {
      {"too short", {0}, &table, 3, 3,
       "corrupt raw data: PEF: 3 x 3 samples need more than the 1 bytes of data there"},
      {"code not in table", invalid, &gap, 4, 2, "corrupt raw data: PEF: invalid Huffman code at row 1"},
      {"cut stream", cut, &table, 16, 4, "corrupt raw data: PEF: data ends at row 1 of 4"},
  };
  for (const auto& c : cases) {
    const auto r = pef::decode_compressed(c.data, *c.table, c.width, c.height, 12);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().fmt(), c.error) << c.what;
  }
}

TEST(PefBorderCrop, ClippedAndDarkEdges) {
  // Columns 0 to 2 clipped, then `dark` black columns, then image content.
  const auto image = [](std::uint64_t w, std::uint64_t h, int dark) {
    U16s s(w * h, 2000);
    for (std::uint64_t y = 0; y < h; ++y)
      for (int x = 0; x < 3 + dark; ++x) s[y * w + std::uint64_t(x)] = x < 3 ? 4095 : 0;
    return s;
  };
  // A frame 255 wide is returned whole even with dark columns, and so is one of 256 x 256 with
  // clipped columns but no dark ones. With two dark columns, columns 0 to 4 are not image content,
  // and the crop starts at 6; an even start leaves the 2 x 2 colour pattern in phase.
  EXPECT_EQ(pef::border_crop(image(255, 300, 2), 255, 300, 0.0, 4095.0f), (RawRect{0, 0, 255, 300}));
  EXPECT_EQ(pef::border_crop(image(256, 256, 0), 256, 256, 0.0, 4095.0f), (RawRect{0, 0, 256, 256}));
  EXPECT_EQ(pef::border_crop(image(256, 256, 2), 256, 256, 0.0, 4095.0f), (RawRect{6, 0, 250, 256}));
  // Without a known black level the result is the same as with black at 0.
  EXPECT_EQ(pef::border_crop(image(256, 256, 2), 256, 256, std::nullopt, 4095.0f), (RawRect{6, 0, 250, 256}));
  // An entirely black frame has no edge to find and must not be cropped away.
  EXPECT_EQ(pef::border_crop(U16s(256 * 256, 0), 256, 256, std::nullopt, 4095.0f), (RawRect{0, 0, 256, 256}));
}

// A "PENTAX " maker note (directory at 10, offsets from the note's start), little-endian.
rt::Bytes pentax_note(const std::map<std::uint16_t, tovira_tiff::TiffValue>& tags) {
  // The length is given explicitly because the literal holds a zero byte, at which a plain C
  // string would end.
  return rt::note_directory(std::string_view("PENTAX \0II", 10), tags);
}

TEST(PefPresets, RecordsSortedAndFiltered) {
  const auto note_of = [](std::vector<std::uint16_t> words) {
    rt::Bytes b;
    // Words are stored low byte first, to match the little-endian directory around them.
    for (auto w : words) b.insert(b.end(), {std::uint8_t(w), std::uint8_t(w >> 8)});
    rt::Bytes file = pentax_note({{0x0221, rt::undefined(b)}});
    return tovira_tiff::parse_maker_note(file, 0, file.size(), false);
  };
  // One leading word comes before records of four words: a code, a word that is 0 here, then the
  // red and blue gains. The temperature is 53190 minus the code, so 46690 stands for 6,500 K.
  // Gains are divided by 8192 with green fixed at 1, so 8000 becomes about 0.977.
  const auto presets = note_of({0, 53190 - 6500, 0, 8000, 7000,  // 6,500 K
                                0, 0, 5000, 5000,                 // code 0: skipped
                                53190 - 3000, 0, 4000, 12000,     // 3,000 K
                                53190, 0, 5000, 5000,             // code 53,190: skipped
                                53190 - 5000, 0, 6000, 9000,      // 5,000 K
                                53190 - 5000, 0, 7000, 8000});    // same temperature: dropped
  ASSERT_TRUE(presets.has_value());
  const auto got = pef::wb_presets(&*presets);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->presets.size(), 3u);
  EXPECT_EQ(got->presets[0], (tovira_raw::WbPreset{3000, 4000 / 8192.0f, 1, 12000 / 8192.0f}));
  // Of the two records for 5,000 K the first one wins: 6000 and 9000 are kept, 7000 and 8000 are
  // not.
  EXPECT_EQ(got->presets[1], (tovira_raw::WbPreset{5000, 6000 / 8192.0f, 1, 9000 / 8192.0f}));
  EXPECT_EQ(got->presets[2], (tovira_raw::WbPreset{6500, 8000 / 8192.0f, 1, 7000 / 8192.0f}));
  // The leading word and a single record take 2 + 8 = 10 bytes, so nine bytes hold no complete
  // record.
  rt::Bytes nine = pentax_note({{0x0221, rt::undefined(rt::Bytes(9, 1))}});
  const auto short_note = tovira_tiff::parse_maker_note(nine, 0, nine.size(), false);
  ASSERT_TRUE(short_note.has_value());
  EXPECT_FALSE(pef::wb_presets(&*short_note).has_value());
  EXPECT_FALSE(pef::wb_presets(nullptr).has_value());
  // Levels are matched to cells by colour. The two cells of colour 1 have 63 and 65 and both
  // receive the mean, 64, while colours 0 and 2 keep their own level.
  EXPECT_EQ(pef::black_levels_per_cell(std::vector<std::uint8_t>{0, 1, 1, 2}, {64, 63, 65, 62}),
            (std::vector<float>{64, 64, 64, 62}));
}

TEST(OrfCfaPattern, ExifPatternBytes) {
  // A valid value is two 16-bit counts of 2 and four colour bytes. The counts are accepted in
  // either byte order, whatever the order of the file, and the value may be UNDEFINED or BYTE. The
  // refused rows hold, in turn, greens that do not lie on a diagonal, two surplus bytes, a count
  // of 3, the right bytes typed as ASCII, and SHORT values.
  const struct {
    tovira_tiff::TiffValue value;
    const char* expected;  // "" for none
  } cases[] = {
      {rt::undefined({2, 0, 2, 0, 0, 1, 1, 2}), "RGGB"},
      {rt::undefined({0, 2, 0, 2, 1, 0, 2, 1}), "GRBG"},
      {rt::bytes({2, 0, 0, 2, 1, 2, 0, 1}), "GBRG"},
      {rt::undefined({0, 2, 0, 2, 2, 1, 1, 0}), "BGGR"},
      {rt::undefined({0, 2, 0, 2, 0, 1, 2, 1}), ""},
      {rt::undefined({0, 2, 0, 2, 0, 1, 1, 2, 0, 0}), ""},
      {rt::undefined({0, 3, 0, 2, 0, 1, 1, 2}), ""},
      {rt::ascii(std::string("\0\2\0\2\0\1\1\2", 8)), ""},
      {rt::shorts({2, 2, 0, 1}), ""},
  };
  for (const auto& c : cases) {
    rt::IfdBuilder exif;
    exif.set(41730, c.value);
    rt::IfdBuilder ifd0;
    ifd0.set(271, rt::ascii("PENTAX"));
    ifd0.children[34665] = exif;
    const rt::Bytes file = rt::write({ifd0});
    const auto tiff = tovira_tiff::Tiff::parse(file);
    ASSERT_TRUE(tiff.has_value());
    const auto got = tovira_raw::orf::cfa_pattern(*tiff);
    // A missing pattern is turned into the empty string, so one comparison serves both the
    // accepted and the refused rows.
    EXPECT_EQ(got ? tovira_raw::cfa_pattern_text(*got) : "", c.expected) << c.expected;
  }
}

// A PEF: Make PENTAX, Exif RGGB CFAPattern and a maker note holding `tags`.
struct PefFile {
  std::uint32_t width = 8, height = 6;
  std::uint16_t compression = 65535;
  rt::Bytes strip;
  // Left unset, the Exif directory gets no maker note at all, which decode_raw reports differently
  // from a note that merely lacks a tag.
  std::optional<std::map<std::uint16_t, tovira_tiff::TiffValue>> note;
  bool own_cfa = false;

  rt::Bytes write() const {
    rt::IfdBuilder ifd0 = rt::strip_ifd(width, height, strip);
    ifd0.set(271, rt::ascii("PENTAX")).set(272, rt::ascii("K-3")).set(258, rt::shorts({12}));
    ifd0.set(259, rt::shorts({compression})).set(274, rt::shorts({6}));
    // This pattern is GRBG while the Exif one written below is RGGB, so the decoded pattern tells
    // which of the two sources was used.
    if (own_cfa) ifd0.set(33421, rt::shorts({2, 2})).set(33422, rt::bytes({1, 0, 2, 1}));
    rt::IfdBuilder exif;
    exif.set(41730, rt::undefined({0, 2, 0, 2, 0, 1, 1, 2}));
    if (note) exif.set(37500, rt::undefined(pentax_note(*note)));
    ifd0.children[34665] = exif;
    rt::Bytes file = rt::write({ifd0});
    return file;
  }
};

std::map<std::uint16_t, tovira_tiff::TiffValue> full_note() {
  // The first two tags are the corner and the size of the active area: 2 + 6 reaches exactly the
  // default width of 8. The next two give a black level and a white-balance level for each cell,
  // and the last holds the code table without which the strip can't be decoded.
  return {{0x0038, rt::shorts({2, 0})},
          {0x0039, rt::shorts({6, 6})},
          {0x0200, rt::shorts({64, 63, 65, 62})},
          {0x0201, rt::shorts({4000, 2000, 2000, 3000})},
          {0x0220, rt::undefined(four_bit_table())}};
}

TEST(PefDecode, CompressedFileBecomesARecord) {
  std::vector<std::int32_t> values(8 * 6);
  // The largest value is 100 + 37 * 47 = 1839, well inside 12 bits, so the samples must come back
  // unchanged.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::int32_t(100 + 37 * i);
  PefFile pf;
  pf.strip = encode_pef(values, 8, 6);
  pf.note = full_note();
  const rt::Bytes file = pf.write();

  const auto img = tovira_raw::decode_raw(file, false, RawDecodeLimits{});
  ASSERT_TRUE(img.has_value()) << img.error().fmt();
  EXPECT_EQ(img->format, RawFormat::Pef);
  EXPECT_EQ(*img->samples.u16(), U16s(values.begin(), values.end()));
  EXPECT_EQ(img->active_area, (RawRect{2, 0, 6, 6}));
  EXPECT_EQ(img->crop, (RawRect{0, 0, 6, 6}));
  // The file stores orientation 6 and the record holds 5, one less.
  EXPECT_EQ(img->orientation, 5);
  EXPECT_EQ(img->bits_per_sample, 12u);
  ASSERT_TRUE(img->as_shot_wb.has_value());
  // Gains are relative to green: 4000 / 2000 = 2 and 3000 / 2000 = 1.5.
  EXPECT_EQ(*img->as_shot_wb, (tovira_raw::AsShotWb{2.0f, 1.0f, 1.5f}));
  rt::Bytes in_header = file;
  // Offset 4 points the strip into the 8-byte TIFF header, where no sample data can lie.
  rt::patch_long(in_header, 273, 4);
  EXPECT_EQ(rt::error_text(tovira_raw::decode_raw(in_header, false, RawDecodeLimits{})), rt::kDataInHeader);
  EXPECT_EQ(img->black.values, (std::vector<float>{64, 64, 64, 62}));
  EXPECT_EQ(tovira_raw::cfa_pattern_text(*img->cfa), "RGGB");

  // With a valid maker area, metadata only decodes nothing and the white level is 2^bits - 1.
  const auto meta = tovira_raw::decode_raw(file, true, RawDecodeLimits{});
  ASSERT_TRUE(meta.has_value()) << meta.error().fmt();
  EXPECT_TRUE(meta->samples.u16()->empty());
  EXPECT_EQ(meta->white, std::vector<float>{4095.0f});
  EXPECT_EQ(meta->active_area, img->active_area);

  // One column too wide: the area is searched in the decoded data, metadata only or not.
  pf.note->insert_or_assign(0x0039, rt::shorts({7, 6}));
  const auto searched = tovira_raw::decode_raw(pf.write(), true, RawDecodeLimits{});
  ASSERT_TRUE(searched.has_value()) << searched.error().fmt();
  EXPECT_EQ(searched->active_area, (RawRect{0, 0, 8, 6}));
  EXPECT_EQ(*searched->samples.u16(), U16s(values.begin(), values.end()));
}

TEST(PefDecode, SampleReadersAndRefusals) {
  PefFile plain;
  plain.compression = 32773;
  // A row of 8 * 12 bits is 12 bytes, so the strip has precisely the size of packed samples, and
  // that makes it readable in spite of its compression label. With each nibble equal to 1 the
  // result is 0x111 whatever the packing order.
  plain.strip = rt::Bytes(6 * 12, 0x11);  // 8 samples of 12 bits a row
  plain.own_cfa = true;
  const auto packed = tovira_raw::decode_raw(plain.write(), false, RawDecodeLimits{});
  ASSERT_TRUE(packed.has_value()) << packed.error().fmt();
  EXPECT_EQ(*packed->samples.u16(), U16s(48, 0x111));
  EXPECT_EQ(tovira_raw::cfa_pattern_text(*packed->cfa), "GRBG");
  EXPECT_EQ(packed->black.values, std::vector<float>{0.0f});

  PefFile word16;
  word16.compression = 1;
  word16.strip = rt::Bytes(8 * 6 * 2, 0);
  // Only the low byte of each word is set, to its byte position, so sample k has the value 2 * k
  // and sample 5 is 10. Reading the words in the wrong byte order would give 2560.
  for (std::size_t i = 0; i < word16.strip.size(); i += 2) word16.strip[i] = std::uint8_t(i);
  const auto words = tovira_raw::decode_raw(word16.write(), false, RawDecodeLimits{});
  ASSERT_TRUE(words.has_value()) << words.error().fmt();
  EXPECT_EQ((*words->samples.u16())[5], 10);
  EXPECT_EQ(tovira_raw::cfa_pattern_text(*words->cfa), "RGGB");

  PefFile padded = plain;
  // One extra byte makes the strip 73 bytes long. It no longer matches the packed size of 72, and
  // the compression label is then refused.
  padded.strip.push_back(0);
  PefFile seven = plain;
  seven.compression = 7;
  PefFile no_note;
  // These two keep the default compression 65535, whose code table comes from the maker note. One
  // file lacks the note, the other only the table inside it.
  no_note.strip = rt::Bytes(16, 0);
  PefFile no_table = no_note;
  no_table.note = full_note();
  no_table.note->erase(0x0220);
  const struct {
    const char* what;
    rt::Bytes file;
    const char* error;
  } cases[] = {
      {"PackBits label, padded strip", padded.write(), "unsupported raw variant: PEF compression 32773"},
      {"compression 7", seven.write(), "unsupported raw variant: PEF compression 7"},
      {"no maker note", no_note.write(), "corrupt raw data: compressed PEF without maker note"},
      {"no table", no_table.write(), "unsupported raw variant: compressed PEF without a Huffman table"},
  };
  for (const auto& c : cases) {
    const auto r = tovira_raw::decode_raw(c.file, false, RawDecodeLimits{});
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().fmt(), c.error) << c.what;
  }
}

}  // namespace
