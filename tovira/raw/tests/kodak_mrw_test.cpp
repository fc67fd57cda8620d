/*
 * Builds small Kodak and MRW files in memory and checks what decode_raw makes of them, in full and
 * metadata-only mode. KodakFile and MrwFile each describe a valid file by default; a test changes
 * one or more fields and calls write, which serialises the current state. Successful cases compare
 * samples, levels, white balance and orientation, while refusals compare the whole error text.
 */
#include <gtest/gtest.h>

#include "tovira/raw/decode.h"
#include "tovira/raw/kodak.h"
#include "tovira/raw/mrw.h"
#include "tovira/raw/tests/dng_writer.h"

namespace {

namespace rt = raw_test;
using tovira_raw::decode_raw;
using tovira_raw::RawDecodeLimits;

// Returns an empty string on success, so a file that decodes by mistake shows up as a text
// mismatch. The MRW refusals use it too.
std::string kodak_error(const rt::Bytes& file, bool meta) {
  const auto r = decode_raw(file, meta, RawDecodeLimits{});
  return r ? "" : r.error().fmt();
}

// A Kodak raw in one TIFF directory: lossless JPEG data, a response curve and a child directory
// with the white balance. The default curve halves its 4,096 inputs, which keeps it non-decreasing
// and makes a skipped curve visible.
struct KodakFile {
  std::vector<std::uint8_t> cfa{1, 0, 2, 1};
  std::vector<std::uint16_t> curve = [] {
    std::vector<std::uint16_t> c(4096);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint16_t>(i / 2);
    return c;
  }();
  // Numerator and denominator pairs for red, green and blue. Without a value, write leaves the tag
  // out.
  std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> wb =
      std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 1}, {1, 1}, {4, 1}};

  std::vector<std::uint16_t> samples() const {
    std::vector<std::uint16_t> s(8 * 4);
    // The remainder binds before the sum, so values run from 100 to at most 3,099 and fit both 12
    // bits and the curve's index range.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(100 + 97 * i % 3000);
    return s;
  }
  rt::Bytes write() const {
    // The 8 x 4 image is coded as 4 columns of 2 components, so each JPEG row still carries 8
    // samples.
    rt::IfdBuilder raw = rt::strip_ifd(8, 4, rt::encode_ljpeg(samples(), 4, 4, 2, 12));
    raw.set(262, rt::shorts({32803})).set(259, rt::shorts({7})).set(258, rt::shorts({12}));
    raw.set(291, rt::shorts(curve)).set(33421, rt::shorts({2, 2})).set(33422, rt::bytes(cfa));
    raw.set(271, rt::ascii("Kodak")).set(274, rt::shorts({8}));
    rt::IfdBuilder maker;
    if (wb) {
      tovira_tiff::TiffValue::Rational r;
      for (auto [n, d] : *wb) r.values.push_back({n, d});
      maker.set(2120, r);
    }
    raw.children[33424] = maker;
    return rt::write({raw});
  }
};

TEST(KodakDecode, CurveLevelsAndBalance) {
  const KodakFile k;
  const rt::Bytes file = k.write();
  const auto img = decode_raw(file, false, RawDecodeLimits{});
  ASSERT_TRUE(img) << img.error().fmt();
  std::vector<std::uint16_t> expected = k.samples();
  for (auto& v : expected) v = k.curve[v];
  EXPECT_EQ(*img->samples.u16(), expected);
  EXPECT_EQ(tovira_raw::cfa_pattern_text(*img->cfa), "GRBG");
  // White stays at the 12-bit maximum, although the highest curve entry is only 4,095 / 2 = 2,047.
  EXPECT_EQ(img->white, std::vector<float>{4095});
  ASSERT_TRUE(img->as_shot_wb);
  // The file stores 2, 1, 4 and the result is green divided by each: 1/2, 1/1 and 1/4.
  EXPECT_EQ(*img->as_shot_wb, (tovira_raw::AsShotWb{0.5f, 1.0f, 0.25f}));
  EXPECT_EQ(img->black.repeat_width, 2u);
  EXPECT_EQ(img->black.values[0], static_cast<float>(expected[0]));  // the darkest of cell (0, 0)
  // Orientation is kept zero-based, so the tag value 8 reads back as 7.
  EXPECT_EQ(img->orientation, 7);

  // Black levels are measured from the samples, so a metadata-only read reports zero for them; the
  // white balance must agree with the full decode.
  const auto meta = decode_raw(file, true, RawDecodeLimits{});
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->samples.empty());
  EXPECT_EQ(meta->black, tovira_raw::CellLevels::zero());
  EXPECT_EQ(meta->as_shot_wb, img->as_shot_wb);
  EXPECT_EQ(meta->to_metadata(), img->to_metadata());
}

TEST(KodakDecode, Refusals) {
  KodakFile decreasing;
  // Entry 99 is 49, so a 0 at entry 100 makes the curve fall, and it is refused.
  decreasing.curve[100] = 0;
  KodakFile short_curve;
  short_curve.curve.pop_back();
  KodakFile bad_cfa;
  bad_cfa.cfa = {0, 1, 1, 2, 0, 1};
  KodakFile zero_wb;
  zero_wb.wb = {{{2, 1}, {0, 1}, {4, 1}}};
  for (bool meta : {false, true}) {
    EXPECT_EQ(kodak_error(decreasing.write(), meta), "unsupported raw variant: Kodak raw without a usable response curve");
    EXPECT_EQ(kodak_error(bad_cfa.write(), meta), "unsupported raw variant: Kodak raw without a 2x2 CFAPattern");
  }
  // Calls the Kodak decoder directly. A curve of 4,095 entries means that no Kodak image is found,
  // which differs from the error for a full-length curve that decreases.
  EXPECT_EQ(tovira_raw::kodak::decode(short_curve.write(), false, RawDecodeLimits{}).error().fmt(),
            "unsupported raw variant: Kodak raw image not found");
  rt::Bytes in_header = KodakFile{}.write();
  // Moves the strip offset to 4, inside the 8-byte TIFF header, where no image data may lie.
  rt::patch_long(in_header, 273, 4);
  EXPECT_EQ(kodak_error(in_header, false), rt::kDataInHeader);
  // A zero in the balance is no reason to refuse the file: the image decodes and just lacks an
  // as-shot balance.
  const auto no_wb = decode_raw(zero_wb.write(), false, RawDecodeLimits{});
  ASSERT_TRUE(no_wb);
  EXPECT_FALSE(no_wb->as_shot_wb);
  EXPECT_FALSE(tovira_raw::kodak::three_positive(std::vector<double>{1, 2, 3, 4}));
}

TEST(KodakDecode, CellBlackLevels) {
  std::vector<std::uint16_t> s(4 * 4, 0);
  // The four cells of the 2 x 2 pattern hold 0, 10, 20 and 30. Samples from index 10 on are raised
  // by 5,000, so the expected levels come out only if each cell takes its minimum and not its
  // mean.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(10 * ((i / 4) % 2 * 2 + i % 2) + 5000 * (i > 9));
  const auto levels = tovira_raw::kodak::cell_black_levels(s, 4);
  EXPECT_EQ(levels.values, (std::vector<float>{0, 10, 20, 30}));
  EXPECT_EQ(tovira_raw::kodak::cell_black_levels(std::vector<std::uint16_t>{1, 2}, 2), tovira_raw::CellLevels::zero());
}

// An MRW file: a block header followed by sensor data. The sensor is 6 x 4, but the stated image
// is 8 x 3, wider than the sensor and less high. Storage 0x59 writes packed 12-bit samples; other
// values write 16-bit words.
struct MrwFile {
  std::uint16_t w = 6, h = 4, image_w = 8, image_h = 3;
  std::uint8_t data_size = 12, storage = 0x59;
  std::uint16_t bayer = 1;
  // 24 bytes hold the whole PRD block: data size at offset 16, storage at 18 and the Bayer code at
  // 22. Shorter lengths cut fields off its end.
  std::size_t prd_length = 24;
  std::vector<std::uint16_t> wbg{0x0200, 0x0100, 0x0100, 0x0180};
  std::vector<std::uint16_t> samples = [] {
    std::vector<std::uint16_t> s(24);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(i * 150);
    return s;
  }();
  std::size_t cut = 0;

  rt::Bytes write() const {
    rt::Bytes header;
    auto be16 = [](rt::Bytes& b, std::uint16_t v) { b.push_back(static_cast<std::uint8_t>(v >> 8)); b.push_back(static_cast<std::uint8_t>(v)); };
    auto be32 = [&](rt::Bytes& b, std::uint32_t v) { be16(b, static_cast<std::uint16_t>(v >> 16)); be16(b, static_cast<std::uint16_t>(v)); };
    auto block = [&](const char* tag, const rt::Bytes& data) {
      header.insert(header.end(), tag, tag + 4);
      be32(header, static_cast<std::uint32_t>(data.size()));
      header.insert(header.end(), data.begin(), data.end());
    };
    rt::Bytes prd(8, '0');
    be16(prd, h); be16(prd, w); be16(prd, image_h); be16(prd, image_w);
    prd.insert(prd.end(), {data_size, 12, storage, 0, 0, 0});
    be16(prd, bayer);
    prd.resize(prd_length);
    block(std::string("XPRD").c_str(), rt::Bytes(24, 0));  // not a PRD block: its first byte is not 0
    // The explicit length 4 is needed because the tag begins with a zero byte, which would
    // otherwise end the string at once.
    block(std::string("\0PRD", 4).c_str(), prd);
    rt::Bytes wbg_data(4, 0);
    for (std::uint16_t v : wbg) be16(wbg_data, v);
    block(std::string("\0WBG", 4).c_str(), wbg_data);
    rt::IfdBuilder ttw;
    ttw.set(271, rt::ascii("MINOLTA")).set(274, rt::shorts({3}));
    block(std::string("\0TTW", 4).c_str(), rt::write({ttw}, true));
    rt::Bytes file{0, 'M', 'R', 'M'};
    be32(file, static_cast<std::uint32_t>(header.size()));
    file.insert(file.end(), header.begin(), header.end());
    if (storage == 0x59) {
      for (std::size_t i = 0; i < samples.size(); i += 2) {
        const std::uint16_t a = samples[i], b = samples[i + 1];
        // Packs two samples into three bytes, high bits first: 300 (0x12C) and 450 (0x1C2) become
        // 12 C1 C2. The sample count must be even.
        file.insert(file.end(), {static_cast<std::uint8_t>(a >> 4), static_cast<std::uint8_t>(((a & 15) << 4) | (b >> 8)),
                                 static_cast<std::uint8_t>(b)});
      }
    } else {
      for (std::uint16_t v : samples) be16(file, v);
    }
    file.resize(file.size() - cut);
    return file;
  }
};

TEST(MrwDecode, PackedRecord) {
  const MrwFile m;
  const auto img = decode_raw(m.write(), false, RawDecodeLimits{});
  ASSERT_TRUE(img) << img.error().fmt();
  std::vector<std::uint16_t> expected = m.samples;
  for (auto& v : expected) v = std::min<std::uint16_t>(v, 4095);
  EXPECT_EQ(*img->samples.u16(), expected);
  // Levels 512, 256, 256, 384 in R, G, G, B order give 512 / 256 = 2 and 384 / 256 = 1.5.
  EXPECT_EQ(img->as_shot_wb, (tovira_raw::AsShotWb{2.0f, 1.0f, 1.5f}));
  // The crop is limited to the sensor: the stated width 8 becomes 6, while the height 3 fits and
  // stays.
  EXPECT_EQ(img->crop, (tovira_raw::RawRect{0, 0, 6, 3}));
  EXPECT_EQ(img->camera.make, "MINOLTA");
  EXPECT_EQ(img->orientation, 2);
  EXPECT_EQ(tovira_raw::cfa_pattern_text(*img->cfa), "RGGB");
  const auto meta = decode_raw(m.write(), true, RawDecodeLimits{});
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->white, std::vector<float>{4095});

  MrwFile wide = m;
  wide.data_size = 16;
  wide.storage = 0x52;
  wide.bayer = 4;
  wide.samples[5] = 60000;
  const auto unpacked = decode_raw(wide.write(), false, RawDecodeLimits{});
  ASSERT_TRUE(unpacked) << unpacked.error().fmt();
  EXPECT_EQ((*unpacked->samples.u16())[5], 4095);
  // GBRG reads the levels as G, B, R, G.
  EXPECT_EQ(unpacked->as_shot_wb, (tovira_raw::AsShotWb{256 / 448.0f, 1.0f, 256 / 448.0f}));
}

TEST(MrwDecode, Refusals) {
  MrwFile short_prd;
  short_prd.prd_length = 20;
  MrwFile other_storage = short_prd;
  // This block is also too short, yet the storage error wins, so storage is checked before the
  // length.
  other_storage.storage = 0x52;
  MrwFile tiny_prd;
  // 17 bytes end right after the data size, so the storage byte reads as None in the message.
  tiny_prd.prd_length = 17;
  MrwFile odd;
  odd.w = 5;
  odd.samples.resize(20);
  MrwFile bayer;
  bayer.bayer = 2;
  MrwFile cut;
  cut.cut = 1;
  rt::Bytes bad_header = MrwFile{}.write();
  // Byte 7 is the lowest byte of the big-endian header size, so the blocks seem to go on beyond
  // their real end.
  bad_header[7] = 0xFF;
  const struct {
    const char* what;
    rt::Bytes file;
    const char* error;
  } cases[] = {
      {"short PRD", short_prd.write(), "corrupt raw data: Mrw PRD block too short"},
      {"storage", other_storage.write(), "unsupported raw variant: Mrw storage Some(12)/Some(82) is not decoded yet"},
      {"tiny PRD", tiny_prd.write(), "unsupported raw variant: Mrw storage Some(12)/None is not decoded yet"},
      {"odd width", odd.write(), "corrupt raw data: Mrw sensor size"},
      {"Bayer", bayer.write(), "unsupported raw variant: Mrw Bayer layout 2"},
      {"cut", cut.write(), "corrupt raw data: Mrw sensor data truncated (needs 36 bytes)"},
      {"header past the end", bad_header, "corrupt raw data: Mrw block header"},
  };
  for (const auto& c : cases) EXPECT_EQ(kodak_error(c.file, false), c.error) << c.what;
}

}  // namespace
