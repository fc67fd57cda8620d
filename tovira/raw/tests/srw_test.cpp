/*
 * Checks the reading of SRW files, first piece by piece and then through decode_raw. The pieces
 * are 12-bit unpacking, detection of the bit order, levels stored with a key, black from masked
 * margins and the Exif crop. For whole files, SrwFile turns its fields into a TIFF directory with
 * an Exif child, and keyed_note supplies the maker note from which the levels and the active area
 * are expected back.
 */
#include "tovira/raw/srw.h"

#include <gtest/gtest.h>

#include <random>

#include "tovira/raw/decode.h"
#include "tovira/raw/tests/dng_writer.h"
#include "tovira/raw/tests/maker_note_writer.h"

namespace {

namespace rt = raw_test;
namespace srw = tovira_raw::srw;
using tovira_raw::RawDecodeLimits;
using tovira_raw::RawFormat;
using tovira_raw::RawRect;
using U16s = std::vector<std::uint16_t>;

// 12-bit samples packed two to three bytes, in either bit order.
rt::Bytes pack12(const U16s& samples, bool lsb_first) {
  rt::Bytes out;
  // Samples go in pairs, so an odd last one is dropped. For 0xABC and 0xDEF the bytes are BC FA DE
  // with the low bits first and AB CD EF otherwise.
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    const std::uint32_t a = samples[i] & 0xFFF, b = samples[i + 1] & 0xFFF;
    if (lsb_first) out.insert(out.end(), {std::uint8_t(a), std::uint8_t(a >> 8 | b << 4), std::uint8_t(b >> 4)});
    else out.insert(out.end(), {std::uint8_t(a >> 4), std::uint8_t(a << 4 | b >> 8), std::uint8_t(b)});
  }
  return out;
}

// A smooth mosaic: neighbours of one colour differ little.
U16s smooth(std::uint64_t w, std::uint64_t h) {
  U16s s(w * h);
  // Samples two columns apart differ by 6 and two rows apart by 10, while direct neighbours in a
  // row differ by about 900. The largest value at 16 x 20 is 600 + 45 + 95 + 900 = 1640, which
  // fits 12 bits.
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) s[y * w + x] = std::uint16_t(600 + 3 * x + 5 * y + (x % 2) * 900);
  return s;
}

TEST(SrwPacking, BitOrderAndRows) {
  const rt::Bytes row{0xAB, 0xCD, 0xEF, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(srw::unpack_12bit_rows(row, 6, 1, false), (U16s{0xABC, 0xDEF, 0, 0, 0, 0}));
  EXPECT_EQ(srw::unpack_12bit_rows(row, 6, 1, true), (U16s{0xDAB, 0xEFC, 0, 0, 0, 0}));

  const U16s image = smooth(16, 20);
  EXPECT_TRUE(srw::detect_bit_order(pack12(image, true), 16, 20));
  EXPECT_FALSE(srw::detect_bit_order(pack12(image, false), 16, 20));
  // Equal samples read in the wrong order still repeat from pair to pair, as 0x233 and 0x112, so
  // neither order looks smoother and the answer is false.
  EXPECT_FALSE(srw::detect_bit_order(pack12(U16s(16 * 20, 0x123), true), 16, 20));  // a tie
  EXPECT_FALSE(srw::detect_bit_order(pack12(U16s(image.begin(), image.begin() + 16), true), 16, 1));
  EXPECT_TRUE(srw::detect_bit_order(pack12(U16s(image.begin(), image.begin() + 32), true), 16, 2));
  EXPECT_EQ(srw::unpack_12bit_rows(pack12(image, true), 16, 20, true), image);
}

TEST(SrwPieces, KeyedLevelsMarginsAndCrop) {
  const auto maker_of = [](std::map<std::uint16_t, tovira_tiff::TiffValue> tags) {
    const rt::Bytes note = rt::note_directory("", tags);
    auto parsed = tovira_tiff::parse_ifd_at(note, 0, false, 0, false, tovira_tiff::TiffLimits{});
    return parsed ? parsed->ifd : tovira_tiff::Ifd{};
  };
  const auto key = rt::longs({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  const auto maker = maker_of({{0xA020, key}, {0xA021, rt::longs({2001, 1002, 1003, 1504})}});
  // The last argument says whether the key entry of the same index is subtracted or added: 2001 -
  // 1 = 2000 against 2001 + 1 = 2002. An absent tag, or a key of 10 entries instead of 11, gives
  // nothing.
  EXPECT_EQ(srw::read_keyed_levels(maker, 0xA021, -1), (std::vector<std::int64_t>{2000, 1000, 1000, 1500}));
  EXPECT_EQ(srw::read_keyed_levels(maker, 0xA021, +1), (std::vector<std::int64_t>{2002, 1004, 1006, 1508}));
  EXPECT_FALSE(srw::read_keyed_levels(maker, 0xA028, -1).has_value());
  const auto short_key = maker_of({{0xA020, rt::longs({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
                                   {0xA021, rt::longs({1, 1, 1, 1})}});
  EXPECT_FALSE(srw::read_keyed_levels(short_key, 0xA021, -1).has_value());
  EXPECT_EQ(srw::as_shot_wb(2000, 1000, 1000, 1500), (tovira_raw::AsShotWb{2.0f, 1.0f, 1.5f}));
  // Levels are looked up by the colour of each cell, not by its position: colour 0 takes 10,
  // colour 2 takes 20 and both greens take 3.
  EXPECT_EQ(srw::black_levels_per_cell(std::vector<std::uint8_t>{1, 0, 2, 1}, {10, 3, 4, 20}),
            (std::vector<float>{3, 10, 20, 3}));

  // Active area from column 8: columns 2 to 4 of the left margin are dark (a run of 3, too short);
  // the top margin's rows 2 to 6 are dark and measured.
  const std::uint64_t w = 40, h = 30;
  U16s s(w * h, 3000);
  const RawRect active{8, 8, 30, 20};
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 2; x < 5; ++x) s[y * w + x] = 5;
  // Painted after the columns, these rows overwrite the 5s where the two cross, so they hold
  // nothing but 20 and 12, by column parity.
  for (std::uint64_t y = 2; y < 7; ++y)
    for (std::uint64_t x = 0; x < w; ++x) s[y * w + x] = std::uint16_t(x % 2 ? 12 : 20);
  const auto levels = srw::masked_black_levels(s, w, h, active, 4095.0f);
  EXPECT_EQ(levels.values, (std::vector<float>{20, 12, 20, 12}));
  EXPECT_EQ(srw::masked_black_levels({}, w, h, active, 4095.0f).values, std::vector<float>{0});

  const auto crop_of = [](std::uint32_t x, std::uint32_t y) {
    rt::IfdBuilder exif;
    exif.set(40962, rt::longs({x})).set(40963, rt::longs({y}));
    rt::IfdBuilder ifd0;
    ifd0.children[34665] = exif;
    const auto tiff = tovira_tiff::Tiff::parse(rt::write({ifd0}));
    return srw::exif_default_crop(*tiff, 6016, 4000);
  };
  // The crop is centred: (6016 - 6000) / 2 = 8. A height 10 rows short, or a width beyond the 6016
  // available, gives the whole area.
  EXPECT_EQ(crop_of(6000, 4000), (RawRect{8, 0, 6000, 4000}));
  EXPECT_EQ(crop_of(6000, 3990), (RawRect{0, 0, 6016, 4000}));
  EXPECT_EQ(crop_of(6017, 4000), (RawRect{0, 0, 6016, 4000}));
}

struct SrwFile {
  std::uint32_t width = 16, height = 20;
  std::uint16_t compression = 32770;
  rt::Bytes strip;
  std::map<std::uint16_t, tovira_tiff::TiffValue> note;
  bool cfa = true;

  // An empty note or cfa = false leaves the matching tags out of the file. The bit order of the
  // strip is recorded nowhere, so the decoder has to find it from the samples.
  rt::Bytes write() const {
    rt::IfdBuilder ifd0 = rt::strip_ifd(width, height, strip);
    ifd0.set(271, rt::ascii("SAMSUNG")).set(272, rt::ascii("NX1")).set(258, rt::shorts({12}));
    ifd0.set(259, rt::shorts({compression})).set(274, rt::shorts({8}));
    if (cfa) ifd0.set(33421, rt::shorts({2, 2})).set(33422, rt::bytes({0, 1, 1, 2}));
    rt::IfdBuilder exif;
    exif.set(40962, rt::longs({12})).set(40963, rt::longs({16}));
    if (!note.empty()) exif.set(37500, rt::undefined(rt::note_directory("", note)));
    ifd0.children[34665] = exif;
    return rt::write({ifd0});
  }
};

std::map<std::uint16_t, tovira_tiff::TiffValue> keyed_note() {
  const std::vector<std::uint32_t> key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::vector<std::uint32_t> white(12);
  // White entries are stored with the key subtracted, wrapping below zero: 0 - 1 becomes
  // 4294967295, and adding 1 gives 0 again. The white balance and black entries carry the key
  // added instead, so 65 to 68 less 1 to 4 are four blacks of 64.
  for (std::size_t i = 0; i < 12; ++i) white[i] = (i >= 4 ? 4095 : 0) - key[i % 11];
  return {{0xA010, rt::longs({0, 0, 0, 0, 2, 2, 14, 18})},
          {0xA020, rt::longs(key)},
          {0xA021, rt::longs({2001, 1002, 1003, 1504})},
          {0xA028, rt::longs({65, 66, 67, 68})},
          {0xA048, rt::longs(white)}};
}

TEST(SrwDecode, PackedAndPlainFiles) {
  const U16s image = smooth(16, 20);
  for (const bool lsb : {false, true}) {
    SrwFile f;
    f.strip = pack12(image, lsb);
    f.note = keyed_note();
    const auto img = tovira_raw::decode_raw(f.write(), false, RawDecodeLimits{});
    ASSERT_TRUE(img.has_value()) << img.error().fmt();
    EXPECT_EQ(img->format, RawFormat::Srw);
    EXPECT_EQ(*img->samples.u16(), image) << lsb;
    // The last four values of tag 0xA010 are edges: 14 - 2 = 12 columns and 18 - 2 = 16 rows. The
    // crop is relative to this area, and the Exif size of 12 x 16 fills it.
    EXPECT_EQ(img->active_area, (RawRect{2, 2, 12, 16}));
    EXPECT_EQ(img->crop, (RawRect{0, 0, 12, 16}));
    EXPECT_EQ(img->bits_per_sample, 12u);
    EXPECT_EQ(img->black.values, (std::vector<float>{64, 64, 64, 64}));
    EXPECT_EQ(*img->as_shot_wb, (tovira_raw::AsShotWb{2.0f, 1.0f, 1.5f}));
    // The file stores orientation 8; the decoded field is one lower.
    EXPECT_EQ(img->orientation, 7);
  }

  SrwFile plain;
  plain.compression = 32769;
  plain.width = 4;
  plain.height = 2;
  // Low byte first: sample 3 is 3 * 256 + 44 = 812. There is no maker note here, hence the default
  // levels and the absent white balance below.
  for (std::uint16_t v = 0; v < 8; ++v) plain.strip.insert(plain.strip.end(), {std::uint8_t(v * 100), std::uint8_t(v)});
  const auto words = tovira_raw::decode_raw(plain.write(), false, RawDecodeLimits{});
  ASSERT_TRUE(words.has_value()) << words.error().fmt();
  EXPECT_EQ((*words->samples.u16())[3], 3 * 256 + 300 % 256);
  EXPECT_EQ(words->white, std::vector<float>{4095.0f});
  EXPECT_EQ(words->black.values, std::vector<float>{0});
  EXPECT_FALSE(words->as_shot_wb.has_value());

  // Metadata only: the strip is never examined, so a strip past the end still gives the record.
  SrwFile cut;
  cut.strip = pack12(image, true);
  cut.note = keyed_note();
  rt::Bytes bytes = cut.write();
  rt::patch_long(bytes, 273, std::uint32_t(bytes.size() + 10));
  const auto full = tovira_raw::decode_raw(bytes, false, RawDecodeLimits{});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().fmt(), "corrupt raw data: SRW strip outside file");
  const auto meta = tovira_raw::decode_raw(bytes, true, RawDecodeLimits{});
  ASSERT_TRUE(meta.has_value()) << meta.error().fmt();
  EXPECT_TRUE(meta->samples.u16()->empty());
  EXPECT_EQ(meta->white, std::vector<float>{4095.0f});
  rt::patch_long(bytes, 273, 4);
  EXPECT_EQ(rt::error_text(tovira_raw::decode_raw(bytes, false, RawDecodeLimits{})), rt::kDataInHeader);
}

TEST(SrwDecode, Refusals) {
  SrwFile compressed;
  compressed.compression = 32772;
  compressed.width = 3;
  compressed.height = 3;
  // 15 bytes for 9 samples are 120 / 9 = 13.33 bits each, the figure in the message.
  compressed.strip = rt::Bytes(15, 0);
  // The 9 bytes are exactly 12 bits for each of 6 samples and the compression is one that decodes
  // above, so the odd width alone causes the refusal.
  SrwFile odd;
  odd.width = 3;
  odd.height = 2;
  odd.strip = rt::Bytes(9, 0);
  SrwFile no_cfa;
  no_cfa.strip = rt::Bytes(16 * 20 * 3 / 2, 0);
  no_cfa.cfa = false;
  const struct {
    const char* what;
    rt::Bytes file;
    const char* error;
  } cases[] = {
      {"compression 32772", compressed.write(),
       "unsupported raw variant: Samsung compressed raw (compression 32772, 13.33 stored bits per sample)"},
      {"odd width", odd.write(),
       "unsupported raw variant: Samsung compressed raw (compression 32770, 12.00 stored bits per sample)"},
      {"no CFA pattern", no_cfa.write(), "unsupported raw variant: Samsung raw without a 2x2 CFAPattern"},
  };
  for (const auto& c : cases) {
    const auto r = tovira_raw::decode_raw(c.file, false, RawDecodeLimits{});
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().fmt(), c.error) << c.what;
  }
}

}  // namespace
