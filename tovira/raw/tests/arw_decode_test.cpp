/*
 * Builds small ARW files in memory and runs them through decode_raw, covering the
 * block-compressed, packed 12-bit and 16-bit encodings together with the levels, white balance and
 * crop read from maker tags. A base directory is made once and then altered tag by tag, so each
 * test varies only what it is about. The last test appends an enciphered block after the file is
 * written, which means its offsets must be worked out before the block exists. Many cases run with
 * and without samples, because a metadata-only call accepts some files that a full decode refuses.
 */
#include "tovira/raw/arw_decode.h"

#include <gtest/gtest.h>

#include "base/format.h"

#include "tovira/raw/arw.h"
#include "tovira/raw/decode.h"
#include "tovira/raw/sr2.h"
#include "tovira/raw/tests/dng_writer.h"

namespace {

using namespace raw_test;
namespace arw = tovira_raw::arw;
using tovira_raw::AsShotWb;
using tovira_raw::CellLevels;
using tovira_raw::RawDecodeLimits;
using tovira_raw::RawRect;

// A Sony file whose IFD0 is the raw directory.
IfdBuilder sony_raw(std::uint32_t w, std::uint32_t h, std::uint16_t compression, std::uint16_t bits, Bytes data) {
  IfdBuilder ifd = strip_ifd(w, h, std::move(data));
  // Compression and bit depth together choose the encoding: 32767 with 8 bits is block-compressed
  // and with 12 bits packed, while compression 1 is plain 16-bit words.
  ifd.set(271, ascii("SONY")).set(272, ascii("ILCE-7M3")).set(259, shorts({compression})).set(258, shorts({bits}));
  ifd.set(262, shorts({32803})).set(277, shorts({1}));
  return ifd;
}

// Uses default limits and decodes the samples unless told otherwise.
tovira_raw::RawResult<tovira_raw::RawImage> decode(const Bytes& f, bool metadata_only = false) {
  return tovira_raw::decode_raw(f, metadata_only, RawDecodeLimits{});
}

// An ARW2 strip of w x h bytes whose blocks all hold max 700 at index 0, min 100 at index 1
// and deltas of 3 (shift 3: 124).
Bytes arw2_strip(std::uint32_t w, std::uint32_t h) {
  Bytes block(16, 0);
  // Writes v least significant bit first. Bits are only ever set, so a field must be written once,
  // over zeros.
  auto put = [&](unsigned bit, std::uint32_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
      if ((v >> i) & 1) block[(bit + i) / 8] |= static_cast<std::uint8_t>(1u << ((bit + i) % 8));
  };
  put(0, 700, 11);
  // The 4-bit index of the maximum at bit 22 is left at zero on purpose. With the minimum's index
  // at 26 and 14 deltas of 7 bits from 30, the block ends at exactly 128 bits.
  put(11, 100, 11);
  put(26, 1, 4);
  // The range is 600. Deltas of 7 bits reach only 127 << 2 = 508 at shift 2, so shift 3 is needed,
  // and 100 + (3 << 3) = 124.
  for (unsigned k = 0; k < 14; ++k) put(30 + 7 * k, 3, 7);
  Bytes strip;
  while (strip.size() < std::size_t{w} * h) strip.insert(strip.end(), block.begin(), block.end());
  // Cuts the last block when the pixel count is not a multiple of 16, so the strip stays at
  // exactly one byte per pixel.
  strip.resize(std::size_t{w} * h);
  return strip;
}

TEST(ArwDecode, Arw2WithTheDefaultCurve) {
  const Bytes file = write({sony_raw(64, 4, 32767, 8, arw2_strip(64, 4))});
  const auto img = decode(file);
  ASSERT_TRUE(img) << img.error().fmt();
  const auto lut = arw::tone_curve_lut(arw::default_curve_points());
  const auto& s = *img->samples.u16();
  ASSERT_EQ(s.size(), 64u * 4u);
  // A block fills every other column, so its entries 0, 1 and 2 appear at columns 0, 2 and 4. The
  // codes go through the curve, hence the lookup instead of the bare numbers.
  EXPECT_EQ(s[0], lut[700]);
  EXPECT_EQ(s[2], lut[100]);
  EXPECT_EQ(s[4], lut[124]);
  EXPECT_EQ(img->bits_per_sample, 14u);
  EXPECT_EQ(img->black, CellLevels::uniform(512.0f));
  EXPECT_EQ(img->format, tovira_raw::RawFormat::Arw);
  EXPECT_EQ(img->crop, (RawRect{0, 0, 64, 4}));
  ASSERT_TRUE(img->cfa);
  EXPECT_EQ(*img->cfa, tovira_raw::CfaPattern::from_name("RGGB"));
  // Metadata only: no samples, the same description.
  const auto meta = decode(file, true);
  ASSERT_TRUE(meta) << meta.error().fmt();
  EXPECT_TRUE(meta->samples.u16()->empty());
  EXPECT_EQ(meta->black, img->black);
  EXPECT_EQ(meta->crop, img->crop);
  EXPECT_EQ(meta->cfa, img->cfa);
}

TEST(ArwDecode, EncodingRefusals) {
  struct Case {
    Bytes file;
    std::string error;
  };
  auto curve = sony_raw(64, 4, 32767, 8, arw2_strip(64, 4));
  curve.set(28688, shorts({8000, 8001, 12900, 14100}));
  auto three = sony_raw(64, 4, 32767, 8, arw2_strip(64, 4));
  three.set(28688, shorts({8000, 10400, 12900}));
  auto cut = write({sony_raw(64, 4, 32767, 8, arw2_strip(64, 4))});
  // The last two strips have the wrong length for one byte per pixel: 512 bytes for 256 pixels,
  // and 63 * 4 * 3 / 2 + 1 = 379 for 252.
  const std::vector<Case> cases = {
      {write({curve}), "unsupported raw variant: Sony ARW2 with an invalid tone curve"},
      {write({three}), "unsupported raw variant: Sony ARW2 with an invalid tone curve"},
      {write({sony_raw(64, 4, 32767, 14, Bytes(64 * 4 * 2))}),
       "unsupported raw variant: Sony ARW version 1 / packed compressed variant (raw strip is not one byte per pixel)"},
      {write({sony_raw(63, 4, 32767, 12, Bytes(63 * 4 * 3 / 2 + 1))}),
       "unsupported raw variant: Sony ARW version 1 / packed compressed variant (raw strip is not one byte per pixel)"},
  };
  for (const Case& c : cases) {
    const auto img = decode(c.file);
    ASSERT_FALSE(img);
    // Only the text from the first colon on is compared, so these cases do not pin down the
    // error's kind.
    EXPECT_TRUE(img.error().fmt().ends_with(c.error.substr(c.error.find(':')))) << img.error().fmt();
  }
  // A strip cut by the end of the file: the full decode fails, metadata only still succeeds.
  patch_long(cut, 273, static_cast<std::uint32_t>(cut.size() - 10));
  const auto short_strip = decode(cut);
  ASSERT_FALSE(short_strip);
  EXPECT_EQ(short_strip.error().fmt(), "corrupt raw data: raw strip shorter than its rows");
  EXPECT_TRUE(decode(cut, true));
  // An offset equal to the file size leaves no byte at all, which is refused even when no samples
  // are wanted.
  patch_long(cut, 273, static_cast<std::uint32_t>(cut.size()));
  for (bool metadata_only : {false, true})
    EXPECT_EQ(decode(cut, metadata_only).error().fmt(), "corrupt raw data: raw strip outside file");
  // Offset 4 lies inside the 8-byte TIFF header, so the strip would overlap the file's own
  // structure.
  patch_long(cut, 273, 4);
  for (bool metadata_only : {false, true}) EXPECT_EQ(error_text(decode(cut, metadata_only)), kDataInHeader);
}

TEST(ArwDecode, PackedAndUncompressed) {
  Bytes packed;
  for (int i = 0; i < 4 * 2; ++i) packed.insert(packed.end(), {0x12, 0x34, 0x56});
  const auto p = decode(write({sony_raw(4, 4, 32767, 12, packed)}));
  ASSERT_TRUE(p) << p.error().fmt();
  // Samples are packed low bits first: 0x12 plus the low nibble of 0x34 above it gives 0x412, and
  // the high nibble 3 below 0x56 gives 0x563.
  EXPECT_EQ((*p->samples.u16())[0], 0x412);
  EXPECT_EQ((*p->samples.u16())[1], 0x563);
  EXPECT_EQ(p->bits_per_sample, 12u);
  EXPECT_EQ(p->black, CellLevels::uniform(128.0f));

  // 12-bit data in big-endian 16-bit words, declared little-endian: detected and read right.
  Bytes words;
  // Sample 3 is stored as 03 40, which is 0x0340 in big-endian order. Read as declared it would be
  // 0x4003, too large for 12 bits, and that range gives the true order away.
  for (int i = 0; i < 16; ++i) words.insert(words.end(), {static_cast<std::uint8_t>(i), 0x40});
  auto u = sony_raw(4, 4, 1, 12, words);
  u.set(0x7310, shorts({510, 511, 512, 513}));
  // Red and blue are divided by the green value of 1024: 512 gives 0.5 and 768 gives 0.75.
  u.set(0x7313, shorts({512, 1024, 1024, 768}));
  const auto img = decode(write({u}));
  ASSERT_TRUE(img) << img.error().fmt();
  EXPECT_EQ(img->bits_per_sample, 14u);
  EXPECT_EQ((*img->samples.u16())[3], 0x0340);
  EXPECT_EQ(img->black, (CellLevels{{510, 511, 512, 513}, {}, {}, 2, 2}));
  EXPECT_EQ(img->as_shot_wb, (AsShotWb{0.5f, 1.0f, 0.75f}));
  // A maker's black above the white leaves a colour flat: refused like a DNG's.
  u.set(0x7310, shorts({510, 511, 512, 16896}));
  const auto flat = decode(write({u}));
  ASSERT_FALSE(flat);
  // The white comes from the earlier decode, which is valid because only the black level has
  // changed since.
  EXPECT_EQ(flat.error().fmt(), "corrupt raw data: black level 16896 is not below the white level " +
                                    base::format("{}", img->white.front()));
  // The level comparison applies to a full decode only; the metadata of the same file can still be
  // read.
  EXPECT_TRUE(decode(write({u}), true));

  // A WhiteLevel tag the 14-bit samples can reach is the white; one above their range is refused.
  u.set(0x7310, shorts({510, 511, 512, 513}));
  u.set(50717, shorts({16383}));
  const auto own_white = decode(write({u}));
  ASSERT_TRUE(own_white) << own_white.error().fmt();
  EXPECT_EQ(own_white->white, std::vector<float>{16383});
  // Setting bit 15 turns 16383 into 49151, beyond anything a 14-bit sample can hold.
  u.set(50717, shorts({16383 | 32768}));
  const auto flipped = decode(write({u}));
  ASSERT_FALSE(flipped);
  EXPECT_EQ(flipped.error().fmt(),
            "corrupt raw data: ARW: white level 49151 is above the 14-bit sample range");
}

// Appends a locator directory and an enciphered SR2 block to a little-endian file and points
// IFD0's tag 50740 at it.
void add_sr2(Bytes& file, const Bytes& plain_block_at, std::uint32_t key) {
  // Rounds up to an even offset, as TIFF asks of directories.
  const std::size_t dir = file.size() + (file.size() & 1);
  file.resize(dir);
  // The block follows the directory directly: 2 bytes of count, three entries of 12 bytes and 4
  // bytes for the next directory's offset.
  const std::size_t block = dir + 2 + 36 + 4;
  auto put = [&](std::size_t at, std::uint64_t v, std::size_t n) {
    if (file.size() < at + n) file.resize(at + n, 0);
    for (std::size_t i = 0; i < n; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(dir, 3, 2);
  // Offset, length and key of the block, each stored as a single 32-bit value.
  const std::uint64_t e[3][2] = {{29184, block}, {29185, plain_block_at.size()}, {29217, key}};
  for (std::size_t k = 0; k < 3; ++k) {
    put(dir + 2 + 12 * k, e[k][0], 2);
    put(dir + 4 + 12 * k, 4, 2);
    put(dir + 6 + 12 * k, 1, 4);
    put(dir + 10 + 12 * k, e[k][1], 4);
  }
  // Adds the 4 zero bytes that say no directory follows, and brings the file to the exact offset
  // announced for the block.
  file.resize(block);
  // The cipher undoes itself, so deciphering plain bytes yields the stored form. It depends on the
  // block's position and key, so both must be the ones the reader will find in the directory.
  const auto stored = arw::sr2_decipher(plain_block_at, block, false, key).bytes;
  file.insert(file.end(), stored.begin(), stored.end());
  patch_long(file, 50740, static_cast<std::uint32_t>(dir));
}

TEST(ArwDecode, Sr2BlackPresetsAndCrop) {
  auto ifd = sony_raw(64, 40, 32767, 8, arw2_strip(64, 40));
  ifd.set(50740, undefined({0, 0, 0, 0}));
  Bytes file = write({ifd});
  // The SR2 block's own directory, little-endian, its values at file offsets.
  const std::size_t dir = file.size() + (file.size() & 1);
  // Must repeat the layout arithmetic of add_sr2 exactly, and before the file grows, because the
  // block's values are addressed from the start of the file and not from the block.
  const std::size_t base = dir + 2 + 36 + 4;
  const std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> tags = {
      {0x7303, {1000, 2000, 3000, 1000}},
      {0x7310, {600, 600, 600, 600}},
      {0x74C3, {2, 4, 62, 36}},
      {0x7824, {1600, 1000, 2000}}, {0x782A, {2400, 1000, 1200}}, {0x782B, {2000, 1000, 1600}},
      {0x782C, {1200, 1000, 2600}}, {0x782D, {1000, 1000, 3000}}};
  Bytes plain(2 + 12 * tags.size(), 0);
  plain[0] = static_cast<std::uint8_t>(tags.size());
  for (std::size_t k = 0; k < tags.size(); ++k) {
    const std::size_t at = 2 + 12 * k;
    // Taken before the values are appended. The first tag's data thus starts right behind the
    // entries, at 2 + 12 * 8 = 98.
    const std::size_t data = plain.size();
    plain[at] = static_cast<std::uint8_t>(tags[k].first);
    plain[at + 1] = static_cast<std::uint8_t>(tags[k].first >> 8);
    plain[at + 2] = 3;
    plain[at + 4] = static_cast<std::uint8_t>(tags[k].second.size());
    // Each tag has three or four 16-bit values, more than the 4 bytes an entry can hold itself, so
    // an offset is stored in every case.
    const std::uint32_t off = static_cast<std::uint32_t>(base + data);
    for (int i = 0; i < 4; ++i) plain[at + 8 + i] = static_cast<std::uint8_t>(off >> (8 * i));
    for (std::uint16_t v : tags[k].second) plain.insert(plain.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
  }
  add_sr2(file, plain, 0x12345678);
  for (bool metadata_only : {false, true}) {
    const auto img = decode(file, metadata_only);
    ASSERT_TRUE(img) << img.error().fmt();
    EXPECT_EQ(img->black, CellLevels::uniform(600.0f));
    // The stored edges are left 2, top 4, right 62 and bottom 36, which makes a width of 60 and a
    // height of 32.
    EXPECT_EQ(img->crop, (RawRect{2, 4, 60, 32}));
    // The levels 1000, 2000, 3000, 1000 begin and end with green, so red is 2000 / 1000 and blue
    // 3000 / 1000.
    EXPECT_EQ(img->as_shot_wb, (AsShotWb{2.0f, 1.0f, 3.0f}));
    ASSERT_TRUE(img->color.wb_presets);
    ASSERT_EQ(img->color.wb_presets->presets.size(), 5u);
    EXPECT_EQ(img->color.wb_presets->presets[2].temperature, 4500.0f);
  }
}

}  // namespace
