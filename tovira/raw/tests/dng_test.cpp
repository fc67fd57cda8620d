/*
 * Decodes DNG files built in memory and compares samples, levels, geometry and error texts with
 * what was written. DngFile holds a small valid file as its defaults; a test changes a few fields
 * or tags, writes it, and passes the bytes to decode_raw, usually both in full and for metadata
 * only. Files that DngFile cannot express, with lossless or lossy JPEG, float samples or tiles,
 * are put together from directories directly. Rejected values are paired with similar ones that
 * must decode, so a check can be neither dropped nor tightened unnoticed.
 */
#include <cmath>
#include <cstring>
#include <map>
#include <gtest/gtest.h>

#include "tovira/raw/decode.h"
#include "tovira/raw/dng.h"
#include "tovira/raw/tests/dng_writer.h"
#include "tovira/raw/tests/preview_test_jpeg.h"

namespace {

namespace rt = raw_test;
using tovira_raw::decode_raw;
using tovira_raw::RawDecodeLimits;
using tovira_raw::RawRect;

// Scatters the index with a large odd multiplier, so neighbours differ and a swapped row or column
// is noticed, while the result is the same on every run. For i = 1 and mask 0xFFFF the value is
// 28403. The mask should be all ones up to the wanted depth; index 0 gives 0.
std::vector<std::uint16_t> dng_ramp(std::size_t n, std::uint16_t mask) {
  std::vector<std::uint16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>((i * 2654435761u >> 7) & mask);
  return v;
}

rt::Bytes le16(const std::vector<std::uint16_t>& s) {
  rt::Bytes b;
  for (std::uint16_t v : s) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return b;
}

// Packs samples with the highest bit first and starts each row on a new byte. Five 12-bit samples
// are 60 bits: seven bytes are written, 4 bits remain, and these are moved to the top of an eighth
// byte. The length of s must be a multiple of width, because an incomplete row at the end is not
// written.
rt::Bytes msb_rows(const std::vector<std::uint16_t>& s, std::size_t width, int bits) {
  rt::Bytes out;
  for (std::size_t r = 0; r < s.size() / width; ++r) {
    std::uint64_t acc = 0;
    int n = 0;
    for (std::size_t c = 0; c < width; ++c) {
      // Bits already written stay in the accumulator. They do no harm, since the cast below keeps
      // 8 bits and older ones move out at the top.
      acc = (acc << bits) | s[r * width + c];
      n += bits;
      while (n >= 8) {
        out.push_back(static_cast<std::uint8_t>(acc >> (n - 8)));
        n -= 8;
      }
    }
    if (n) out.push_back(static_cast<std::uint8_t>(acc << (8 - n)));
  }
  return out;
}

// A DNG: an 8-bit RGB preview in IFD0 and the raw image in a SubIFD.
struct DngFile {
  // The sample count must stay w x h, because the row length is worked out from it. A test that
  // changes the size has to replace the samples as well.
  std::uint32_t w = 12, h = 8;
  // Decides how the samples are packed and what depth is declared by default. A 258 entry in
  // raw_tags changes the declaration alone, which is how tests make the two disagree.
  int bits = 16;
  std::vector<std::uint16_t> samples = dng_ramp(12 * 8, 0xFFFF);
  std::map<std::uint16_t, rt::TiffValue> raw_tags;
  std::map<std::uint16_t, rt::TiffValue> ifd0_tags;
  bool big_endian = false;
  // Strips of this many rows (0: one strip), the last one written out to full rows when padded.
  std::uint32_t rows_per_strip = 0;
  bool pad_last_strip = false;

  rt::Bytes write() const {
    rt::Bytes data = bits == 16 ? le16(samples) : msb_rows(samples, w, bits);
    // Only whole 16-bit samples follow the file's byte order. Packed rows are a plain run of bits
    // and stay the same in both.
    if (big_endian && bits == 16)
      for (std::size_t i = 0; i + 1 < data.size(); i += 2) std::swap(data[i], data[i + 1]);
    rt::IfdBuilder raw = rt::strip_ifd(w, h, data);
    if (rows_per_strip != 0) {
      // Twelve 14-bit samples make rows of 21 bytes. With 3 rows per strip the 8 rows give strips
      // of 63, 63 and 42 bytes, and padding brings the last one to 63.
      const std::size_t row = data.size() / h;
      std::vector<rt::Bytes> strips;
      for (std::uint32_t y = 0; y < h; y += rows_per_strip) {
        const std::size_t from = y * row, to = std::min<std::size_t>(data.size(), from + rows_per_strip * row);
        strips.emplace_back(data.begin() + from, data.begin() + to);
        if (pad_last_strip) strips.back().resize(rows_per_strip * row);
      }
      raw.image_data = tovira_tiff::writer::ImageData{
          tovira_tiff::writer::ImageData::Strips{rows_per_strip, std::move(strips)}};
    }
    raw.set(254, rt::longs({0})).set(262, rt::shorts({32803})).set(258, rt::shorts({static_cast<std::uint16_t>(bits)}));
    raw.set(259, rt::shorts({1})).set(277, rt::shorts({1}));
    raw.set(33421, rt::shorts({2, 2})).set(33422, rt::bytes({1, 0, 2, 1}));
    // Comes after the defaults, so that a test's tags replace them, and before the directory is
    // copied into its parent, after which changes to raw would be lost.
    for (const auto& [tag, v] : raw_tags) raw.set(tag, v);
    rt::IfdBuilder ifd0 = rt::strip_ifd(2, 2, rt::Bytes(12, 9));
    ifd0.set(254, rt::longs({1})).set(262, rt::shorts({2})).set(277, rt::shorts({3})).set(258, rt::shorts({8, 8, 8}));
    ifd0.set(50706, rt::bytes({1, 4, 0, 0})).set(271, rt::ascii(" Maker ")).set(272, rt::ascii("Model 1"));
    ifd0.set(274, rt::shorts({6}));
    for (const auto& [tag, v] : ifd0_tags) ifd0.set(tag, v);
    ifd0.sub_ifds.push_back(raw);
    return rt::write({ifd0}, big_endian);
  }
};

TEST(DngDecode, UncompressedMosaicRecord) {
  DngFile f;
  f.raw_tags[50829] = rt::longs({0, 1, 8, 11});  // ActiveArea top, left, bottom, right
  // The crop counts from the active area's corner. It comes back as x = 1 although that corner is
  // itself at x = 1 on the sensor.
  f.raw_tags[50719] = rt::longs({1, 1});
  f.raw_tags[50720] = rt::longs({8, 5});
  f.raw_tags[50713] = rt::shorts({2, 2});
  f.raw_tags[50714] = rt::longs({10, 11, 12, 13});
  // The leading 0 does not become a white level: the result has one value, 60000.
  f.raw_tags[50717] = rt::longs({0, 60000});
  f.raw_tags[50718] = rt::rationals({{1, 1}, {2, 1}});
  f.raw_tags[50728] = rt::rationals({{1, 2}, {1, 1}, {2, 3}});
  const rt::Bytes file = f.write();
  const auto img = decode_raw(file, false, RawDecodeLimits{});
  ASSERT_TRUE(img) << img.error().fmt();
  EXPECT_EQ(*img->samples.u16(), f.samples);
  EXPECT_EQ(img->format, tovira_raw::RawFormat::Dng);
  EXPECT_EQ(img->active_area, (RawRect{1, 0, 10, 8}));
  EXPECT_EQ(img->crop, (RawRect{1, 1, 8, 5}));
  // The stored pattern is anchored at the active area's corner (1, 0).
  EXPECT_EQ(tovira_raw::cfa_pattern_text(*img->cfa), "RGGB");
  EXPECT_EQ(img->black.values, (std::vector<float>{10, 11, 12, 13}));
  EXPECT_EQ(img->black.repeat_width, 2u);
  EXPECT_EQ(img->white, std::vector<float>{60000});
  EXPECT_EQ(img->pixel_aspect, 2.0f);
  // The tag holds 6, and the decoded field is one lower.
  EXPECT_EQ(img->orientation, 5);
  EXPECT_EQ(img->camera.make, "Maker");
  EXPECT_TRUE(img->color.as_shot_neutral);
  EXPECT_EQ(img->bits_per_sample, 16u);

  const auto meta = decode_raw(file, true, RawDecodeLimits{});
  ASSERT_TRUE(meta) << meta.error().fmt();
  EXPECT_TRUE(meta->samples.empty());
  // The metadata-only path must report the same as a full decode, even though it returns no
  // samples.
  EXPECT_EQ(meta->to_metadata(), img->to_metadata());

  DngFile own = f;
  // With this text in the Software tag the pattern is anchored at the sensor's corner, so the same
  // file reads GRBG as stored. The active area starts one column in, which had shifted each row by
  // one and made it RGGB.
  own.ifd0_tags[305] = rt::ascii("  Sandrel ");
  const auto kept = decode_raw(own.write(), false, RawDecodeLimits{});
  ASSERT_TRUE(kept);
  EXPECT_EQ(tovira_raw::cfa_pattern_text(*kept->cfa), "GRBG");

  DngFile be = f;
  be.big_endian = true;
  const auto big = decode_raw(be.write(), false, RawDecodeLimits{});
  ASSERT_TRUE(big) << big.error().fmt();
  EXPECT_EQ(*big->samples.u16(), f.samples);
}

TEST(DngDecode, PackedSamplesAndLinearisation) {
  // No WhiteLevel is written, so the white level comes from the depth: 4095 for 12 bits and 16383
  // for 14.
  for (int bits : {12, 14}) {
    DngFile f;
    f.bits = bits;
    f.samples = dng_ramp(12 * 8, static_cast<std::uint16_t>((1u << bits) - 1));
    const auto plain = decode_raw(f.write(), false, RawDecodeLimits{});
    ASSERT_TRUE(plain) << plain.error().fmt();
    EXPECT_EQ(*plain->samples.u16(), f.samples) << bits;
    EXPECT_EQ(plain->white, std::vector<float>{static_cast<float>((1u << bits) - 1)});
  }
  DngFile lin;
  lin.bits = 12;
  // Mask 3 gives samples from 0 to 3 while the table below has three entries, so the value 3 lies
  // past its end.
  lin.samples = dng_ramp(12 * 8, 3);
  lin.raw_tags[50712] = rt::shorts({100, 200, 300});
  const auto mapped = decode_raw(lin.write(), false, RawDecodeLimits{});
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->linearized);
  // A sample past the table takes its last entry: 3 is treated as 2 and becomes 300.
  for (std::size_t i = 0; i < lin.samples.size(); ++i)
    EXPECT_EQ((*mapped->samples.u16())[i], std::min<int>(lin.samples[i], 2) * 100 + 100);
  EXPECT_EQ(mapped->white, std::vector<float>{300});

  // The first opcode list works on samples as stored, before linearisation. The table is therefore
  // not applied but handed over beside the untouched samples.
  lin.raw_tags[51008] = rt::undefined({0, 0, 0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16,
                                        0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1});
  const auto unmapped = decode_raw(lin.write(), false, RawDecodeLimits{});
  ASSERT_TRUE(unmapped);
  EXPECT_FALSE(unmapped->linearized);
  EXPECT_EQ(*unmapped->samples.u16(), lin.samples);
  EXPECT_EQ(unmapped->linearization, (std::vector<std::uint16_t>{100, 200, 300}));
  ASSERT_EQ(unmapped->opcode_list_1.size(), 1u);
  EXPECT_STREQ(unmapped->opcode_list_1[0].kind_name(), "TrimBounds");

  DngFile zeros;
  zeros.bits = 14;
  zeros.samples = dng_ramp(12 * 8, 0x3FFF);
  // A table of zeros offers no usable white level, so the one implied by 14 bits is used.
  zeros.raw_tags[50712] = rt::shorts({0, 0});
  EXPECT_EQ(decode_raw(zeros.write(), false, RawDecodeLimits{})->white, std::vector<float>{16383});
}

TEST(DngDecode, RowInterleaving) {
  // Entry i is the image row of stored row i. With factor 2 the even rows are stored first and the
  // odd ones after them; with more fields than rows the empty fields are skipped.
  EXPECT_EQ(tovira_raw::dng::interleave_map(5, 2), (std::vector<std::uint64_t>{0, 2, 4, 1, 3}));
  EXPECT_EQ(tovira_raw::dng::interleave_map(2, 4), (std::vector<std::uint64_t>{0, 1}));
  DngFile f;
  f.w = 4;
  f.h = 5;
  f.samples = dng_ramp(20, 0xFFFF);
  f.raw_tags[50975] = rt::shorts({2});
  const auto img = decode_raw(f.write(), false, RawDecodeLimits{});
  ASSERT_TRUE(img) << img.error().fmt();
  const std::size_t image_row[] = {0, 2, 4, 1, 3};
  // Stored row 3 has to land in image row 1, directly after the first three even rows.
  for (std::size_t r = 0; r < 5; ++r)
    for (std::size_t c = 0; c < 4; ++c)
      EXPECT_EQ((*img->samples.u16())[image_row[r] * 4 + c], f.samples[r * 4 + c]);
}

TEST(DngDecode, Refusals) {
  const struct {
    const char* what;
    std::map<std::uint16_t, rt::TiffValue> tags;
    const char* error;
    // Tells whether a metadata-only decode is refused too. Compression and interleaving matter
    // only once samples are read, whereas a bad layout or pattern already spoils the description
    // of the image.
    bool also_metadata;
  } cases[] = {
      {"VC-5", {{259, rt::shorts({9})}}, "unsupported raw variant: DNG compression 9 (GoPro VC-5) is not decoded yet", false},
      {"two samples per pixel", {{277, rt::shorts({2})}}, "unsupported raw variant: 2 samples per pixel", true},
      {"lossy JPEG of 16 bits", {{259, rt::shorts({34892})}}, "unsupported raw variant: lossy JPEG DNG with 16-bit samples (DNG allows only 8)", true},
      {"interleave 17 x 1", {{50975, rt::shorts({17})}}, "unsupported raw variant: interleave factors 17 × 1", false},
      {"interleave 0 x 2", {{50975, rt::shorts({0})}, {52547, rt::shorts({2})}}, "unsupported raw variant: interleave factors 0 × 2", false},
      {"four colours", {{50710, rt::bytes({0, 1, 2, 3})}, {33422, rt::bytes({0, 1, 3, 2})}}, "unsupported raw variant: CFA with more than three colours", true},
      {"pattern size", {{33422, rt::bytes({0, 1, 2})}}, "corrupt raw data: CFAPattern size mismatch", true},
      {"repeat dim", {{33421, rt::shorts({2, 17})}}, "corrupt raw data: bad CFARepeatPatternDim", true},
      {"layout", {{50711, rt::shorts({2})}}, "unsupported raw variant: non-rectangular CFA layout", true},
      {"preview only", {{254, rt::longs({1})}}, "corrupt raw data: DNG without a raw image IFD", true},
  };
  for (const auto& c : cases) {
    DngFile f;
    // These replace the defaults of the raw directory. In the last row that directory is itself
    // marked as a reduced copy, which leaves no main image in the file.
    f.raw_tags = c.tags;
    const rt::Bytes file = f.write();
    const auto full = decode_raw(file, false, RawDecodeLimits{});
    ASSERT_FALSE(full) << c.what;
    EXPECT_EQ(full.error().fmt(), c.error) << c.what;
    const auto meta = decode_raw(file, true, RawDecodeLimits{});
    EXPECT_EQ(!meta, c.also_metadata) << c.what;
  }
}

// Levels, depths and data offsets that cannot describe a picture.
TEST(DngDecode, ValuesThatCannotDescribeAPicture) {
  // The chunk sizes in the messages come from rows rounded up to whole bytes. Twelve samples of 13
  // bits are 156 bits, stored in 20 bytes, so 8 rows make 160, where 12 bits would need only 144.
  // The row delta case reaches white exactly: 512 + 15871 = 16383. Levels are refused on full
  // decoding only, while depth, pattern and offset faults stop metadata as well.
  const struct {
    const char* what;
    int bits;
    std::map<std::uint16_t, rt::TiffValue> raw_tags, ifd0_tags;
    std::uint32_t strip_offset;  // patched in when not 0
    const char* error;           // the text starts so
    bool also_metadata;
  } cases[] = {
      {"BlackLevel 512 with a flipped bit", 16, {{50714, rt::longs({33280})}, {50717, rt::longs({16383})}}, {}, 0,
       "corrupt raw data: black level 33280 is not below the white level 16383", false},
      {"one cell's black at white", 16,
       {{50713, rt::shorts({2, 2})}, {50714, rt::longs({512, 512, 512, 16383})}, {50717, rt::longs({16383})}}, {}, 0,
       "corrupt raw data: black level 16383 is not below the white level 16383", false},
      {"a row delta lifting black to white", 16,
       {{50714, rt::longs({512})}, {50716, rt::srationals({{0, 1}, {15871, 1}})}, {50717, rt::longs({16383})}}, {}, 0,
       "corrupt raw data: black level 16383 is not below the white level 16383", false},
      {"white above 14 bits", 14, {{50717, rt::longs({16384})}}, {}, 0,
       "corrupt raw data: white level 16384 is above the 14-bit sample range", false},
      {"white above 16 bits", 16, {{50717, rt::longs({16383 | 65536})}}, {}, 0,
       "corrupt raw data: white level 81919 is above the 16-bit sample range", false},
      {"12 bits declared for 14-bit samples", 14, {{258, rt::shorts({12})}, {50717, rt::longs({4095})}}, {}, 0,
       "corrupt raw data: BitsPerSample 12 contradicted by an uncompressed chunk of 168 bytes for 8 x 12 samples", true},
      {"14 bits declared for 16-bit samples", 16, {{258, rt::shorts({14})}}, {}, 0,
       "corrupt raw data: BitsPerSample 14 contradicted by an uncompressed chunk of 192 bytes for 8 x 12 samples", true},
      {"12 bits declared for 13-bit samples", 13, {{258, rt::shorts({12})}}, {}, 0,
       "corrupt raw data: BitsPerSample 12 contradicted by an uncompressed chunk of 160 bytes for 8 x 12 samples", true},
      {"WhiteLevel 0", 16, {{50717, rt::longs({0})}}, {}, 0, "corrupt raw data: WhiteLevel 0 leaves no range above black",
       false},
      {"a CFAPattern of four reds", 16, {{33422, rt::bytes({0, 0, 0, 0})}}, {}, 0,
       "corrupt raw data: CFA pattern RRRR lacks a colour", true},
      {"a CFAPattern without blue", 16, {{33422, rt::bytes({1, 0, 0, 1})}}, {}, 0,
       "corrupt raw data: CFA pattern GRRG lacks a colour", true},
      {"strip inside the header", 16, {}, {}, 4, "corrupt raw data: image data at offset 4 lies inside the file header",
       true},
      {"strip past the file", 16, {}, {}, 1u << 30, "corrupt raw data: image data runs past the end of the file", true},
  };
  for (const auto& c : cases) {
    DngFile f;
    f.bits = c.bits;
    f.samples = dng_ramp(12 * 8, static_cast<std::uint16_t>((1u << c.bits) - 1));
    f.raw_tags = c.raw_tags;
    f.ifd0_tags = c.ifd0_tags;
    rt::Bytes file = f.write();
    // The writer fills in the strip offsets itself, so a false one can only be put into the
    // finished file.
    if (c.strip_offset != 0) rt::patch_long(file, 273, c.strip_offset, 1);
    const auto full = decode_raw(file, false, RawDecodeLimits{});
    EXPECT_EQ(!decode_raw(file, true, RawDecodeLimits{}), c.also_metadata) << c.what;
    // A decoded file has no error to read. Recording the failure and moving on keeps the remaining
    // rows running.
    if (full) {
      ADD_FAILURE() << c.what << " decoded";
      continue;
    }
    EXPECT_TRUE(full.error().fmt().starts_with(c.error)) << c.what << ": " << full.error().fmt();
  }
}

// Values real cameras write beside those above: each decodes, with its levels as written.
TEST(DngDecode, LevelsAndDepthsRealCamerasWrite) {
  // The white level in the last column is the one expected from the decoder, which is not always
  // written: the two rows without tags rely on the depth, 4095 for 12 bits and 16383 for 14. The
  // five-sample rows need 8 bytes for 60 bits, so rounding up to a byte must not count as a wrong
  // depth.
  const struct {
    const char* what;
    int bits;
    std::uint32_t width, rows_per_strip;
    std::map<std::uint16_t, rt::TiffValue> raw_tags;
    float white;
  } cases[] = {
      {"per-channel black with column and row deltas", 16, 12, 0,
       {{50713, rt::shorts({2, 2})}, {50714, rt::longs({510, 511, 512, 513})},
        {50715, rt::srationals({{-3, 1}, {2, 1}})}, {50716, rt::srationals({{5, 1}, {-5, 1}})},
        {50717, rt::longs({16383})}},
       16383},
      {"black just below white", 16, 12, 0, {{50714, rt::longs({16382})}, {50717, rt::longs({16383})}}, 16383},
      {"white far below 16 bits", 16, 12, 0, {{50714, rt::longs({64})}, {50717, rt::longs({4000})}}, 4000},
      {"white below 14 bits", 14, 12, 0, {{50714, rt::longs({512})}, {50717, rt::longs({15000})}}, 15000},
      {"white at the 14-bit top", 14, 12, 0, {{50717, rt::longs({16383})}}, 16383},
      {"12-bit samples linearised to 14 bits", 12, 12, 0, {{50712, rt::shorts({0, 16383})}, {50717, rt::longs({16383})}},
       16383},
      // A first opcode list may map the samples (as a table would) before the white level applies.
      {"12-bit samples with a first opcode list, white at 14 bits", 12, 12, 0,
       {{51008, rt::undefined({0, 0, 0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16,
                               0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1})},
        {50717, rt::longs({16383})}},
       16383},
      {"12-bit rows of five samples padded to a byte", 12, 5, 0, {}, 4095},
      {"14-bit strips, the last padded to full rows", 14, 12, 3, {}, 16383},
  };
  for (const auto& c : cases) {
    DngFile f;
    f.bits = c.bits;
    f.w = c.width;
    // The height keeps its default of 8, so only the width enters the sample count.
    f.samples = dng_ramp(c.width * 8, static_cast<std::uint16_t>((1u << c.bits) - 1));
    f.raw_tags = c.raw_tags;
    f.rows_per_strip = c.rows_per_strip;
    // Strips are used by one row, whose last strip covers 2 rows but is stored with room for 3.
    // The surplus bytes must not be taken for a contradiction of the declared depth.
    f.pad_last_strip = c.rows_per_strip != 0;
    const rt::Bytes file = f.write();
    const auto img = decode_raw(file, false, RawDecodeLimits{});
    ASSERT_TRUE(img) << c.what << ": " << img.error().fmt();
    EXPECT_EQ(img->white, std::vector<float>{c.white}) << c.what;
    // With a linearisation table the decoded samples are meant to differ from the stored ones, so
    // they are compared only when there is none.
    if (!c.raw_tags.contains(50712)) {
      EXPECT_EQ(*img->samples.u16(), f.samples) << c.what;
    }
    EXPECT_TRUE(decode_raw(file, true, RawDecodeLimits{})) << c.what;
  }
  DngFile deltas;
  // Depends on the row with deltas staying first in the table.
  deltas.raw_tags = cases[0].raw_tags;
  const auto img = decode_raw(deltas.write(), false, RawDecodeLimits{});
  ASSERT_TRUE(img);
  // The deltas stay separate and are not folded into the four cell values. For the check against
  // white they add up, at most 513 + 2 + 5 = 520 here.
  EXPECT_EQ(img->black.values, (std::vector<float>{510, 511, 512, 513}));
  EXPECT_EQ(img->black.delta_h, (std::vector<float>{-3, 2}));
  EXPECT_EQ(img->black.delta_v, (std::vector<float>{5, -5}));

  // Lossless JPEG strips hold far fewer bytes than their samples at the declared depth.
  std::vector<std::uint16_t> mosaic = dng_ramp(12 * 8, 0x3FFF);
  // At 14 bits these samples would fill 168 bytes uncompressed. The size check that refuses a
  // wrong depth must leave compressed strips alone.
  rt::IfdBuilder raw = rt::strip_ifd(12, 8, rt::encode_ljpeg(mosaic, 12, 8, 1, 14));
  raw.set(254, rt::longs({0})).set(262, rt::shorts({32803})).set(258, rt::shorts({14}));
  raw.set(259, rt::shorts({7})).set(277, rt::shorts({1})).set(33421, rt::shorts({2, 2})).set(33422, rt::bytes({0, 1, 1, 2}));
  raw.set(50717, rt::longs({16383}));
  rt::IfdBuilder ifd0 = rt::strip_ifd(2, 2, rt::Bytes(12, 9));
  ifd0.set(254, rt::longs({1})).set(262, rt::shorts({2})).set(277, rt::shorts({3})).set(258, rt::shorts({8, 8, 8}));
  ifd0.set(50706, rt::bytes({1, 4, 0, 0}));
  ifd0.sub_ifds.push_back(raw);
  const auto ljpeg = decode_raw(rt::write({ifd0}), false, RawDecodeLimits{});
  ASSERT_TRUE(ljpeg) << ljpeg.error().fmt();
  EXPECT_EQ(*ljpeg->samples.u16(), mosaic);
}

// A DNG whose raw image is one lossless JPEG strip of the given precision under the given
// BitsPerSample.
rt::Bytes ljpeg_dng(const std::vector<std::uint16_t>& mosaic, std::uint8_t precision, std::uint16_t bits,
                    std::uint32_t white) {
  // The precision goes into the JPEG stream and bits into the directory, so the two can contradict
  // each other.
  rt::IfdBuilder raw = rt::strip_ifd(12, 8, rt::encode_ljpeg(mosaic, 12, 8, 1, precision));
  raw.set(254, rt::longs({0})).set(262, rt::shorts({32803})).set(258, rt::shorts({bits}));
  raw.set(259, rt::shorts({7})).set(277, rt::shorts({1})).set(33421, rt::shorts({2, 2})).set(33422, rt::bytes({0, 1, 1, 2}));
  raw.set(50717, rt::longs({white}));
  rt::IfdBuilder ifd0 = rt::strip_ifd(2, 2, rt::Bytes(12, 9));
  ifd0.set(254, rt::longs({1})).set(262, rt::shorts({2})).set(277, rt::shorts({3})).set(258, rt::shorts({8, 8, 8}));
  ifd0.set(50706, rt::bytes({1, 4, 0, 0}));
  ifd0.sub_ifds.push_back(raw);
  return rt::write({ifd0});
}

// Compressed samples reach the range of their stream's own precision, whatever BitsPerSample
// says: the white level may go up to the deeper of the two.
TEST(DngDecode, WhiteRangeOfLosslessJpegData) {
  // The limit follows the larger of the two depths. With 14 and 12 bits, in either order, 16383
  // passes and 16384 does not; with 12 and 12 the top is 4095, so 16383 is refused.
  const struct {
    const char* what;
    std::uint8_t precision;
    std::uint16_t bits;
    std::uint32_t white;
    const char* error;  // none: decodes
  } cases[] = {
      {"14-bit stream declared as 12 bits", 14, 12, 16383, nullptr},
      {"12-bit stream declared as 14 bits", 12, 14, 16383, nullptr},
      {"14-bit stream declared as 12 bits, white above 14 bits", 14, 12, 16384,
       "corrupt raw data: white level 16384 is above the 14-bit sample range"},
      {"12-bit stream declared as 12 bits, white at 14 bits", 12, 12, 16383,
       "corrupt raw data: white level 16383 is above the 12-bit sample range"},
  };
  for (const auto& c : cases) {
    // The samples fill the stream's precision and not the declared depth, so in the first row many
    // lie above 4095 and must survive unchanged.
    const std::vector<std::uint16_t> mosaic = dng_ramp(12 * 8, static_cast<std::uint16_t>((1u << c.precision) - 1));
    const auto img = decode_raw(ljpeg_dng(mosaic, c.precision, c.bits, c.white), false, RawDecodeLimits{});
    if (c.error) {
      EXPECT_EQ(rt::error_text(img), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(img) << c.what << ": " << img.error().fmt();
    EXPECT_EQ(*img->samples.u16(), mosaic) << c.what;
    EXPECT_EQ(img->white, std::vector<float>{static_cast<float>(c.white)}) << c.what;
  }
}

TEST(DngDecode, CutFileAndActiveWidthStrip) {
  DngFile f;
  rt::Bytes file = f.write();
  // The strip really holds 192 bytes. The count now points 100,000 bytes further, well past the
  // end of the file.
  rt::patch_long(file, 279, 12 * 8 * 2 + 100000, 1);
  const auto cut = decode_raw(file, false, RawDecodeLimits{});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().fmt().ends_with("file cut short")) << cut.error().fmt();
  // The strip's extent is checked even when no samples are wanted.
  EXPECT_FALSE(decode_raw(file, true, RawDecodeLimits{}));

  // A strip declared with the active width only is read with its full rows.
  DngFile narrow;
  narrow.raw_tags[50829] = rt::longs({0, 0, 8, 10});
  rt::Bytes strip = narrow.write();
  // Declares 160 bytes, enough for 10 columns, although 192 are stored for 12. Going by the count
  // alone would lose the last 32 bytes.
  rt::patch_long(strip, 279, 10 * 8 * 2, 1);
  const auto img = decode_raw(strip, false, RawDecodeLimits{});
  ASSERT_TRUE(img) << img.error().fmt();
  EXPECT_EQ(*img->samples.u16(), narrow.samples);
  EXPECT_EQ(img->active_area, (RawRect{0, 0, 10, 8}));
}

TEST(DngDecode, FloatSamples) {
  DngFile f;
  f.w = 4;
  f.h = 2;
  // Values a sensor cannot produce must be replaced: positive infinity becomes the white level
  // 1.0, NaN and negative infinity become 0. Ordinary values come back exactly.
  std::vector<float> values{0.5f, INFINITY, NAN, -INFINITY, 0.25f, 1.0f, 0.0f, 0.75f};
  rt::Bytes data(values.size() * 4);
  // Copies the floats in the host's byte order, so the test needs a host whose order is that of
  // the written file.
  std::memcpy(data.data(), values.data(), data.size());
  rt::IfdBuilder raw = rt::strip_ifd(4, 2, data);
  raw.set(262, rt::shorts({32803})).set(258, rt::shorts({32})).set(339, rt::shorts({3}));
  raw.set(33421, rt::shorts({2, 2})).set(33422, rt::bytes({0, 1, 1, 2}));
  // The raw image is the first and only directory here, so the version tag is added to a copy of
  // it and no sub-directory is involved.
  rt::IfdBuilder ifd0 = raw;
  ifd0.set(50706, rt::bytes({1, 4, 0, 0}));
  const auto img = decode_raw(rt::write({ifd0}), false, RawDecodeLimits{});
  ASSERT_TRUE(img) << img.error().fmt();
  EXPECT_EQ(img->white, std::vector<float>{1.0f});
  EXPECT_EQ(*img->samples.f32(), (std::vector<float>{0.5f, 1.0f, 0.0f, 0.0f, 0.25f, 1.0f, 0.0f, 0.75f}));
}

TEST(DngDecode, LinearRawLossyJpeg) {
  rt::IfdBuilder raw;
  // The image is 32 x 16, covered by two tiles of 16 x 16 side by side. It has no strips, so the
  // size is set by hand.
  raw.set(256, rt::longs({32})).set(257, rt::longs({16}));
  raw.image_data = tovira_tiff::writer::ImageData{tovira_tiff::writer::ImageData::Tiles{16, 16, {preview_fixture::encode_test_jpeg(16, 16, 3, 110), preview_fixture::encode_test_jpeg(16, 16, 3, 110)}}};
  // The number 34892 appears twice with different meanings: as photometric value it is linear raw,
  // as compression it is lossy JPEG.
  raw.set(262, rt::shorts({34892})).set(259, rt::shorts({34892})).set(277, rt::shorts({3}));
  raw.set(258, rt::shorts({8, 8, 8}));
  rt::IfdBuilder ifd0 = rt::strip_ifd(4, 4, preview_fixture::encode_test_jpeg(4, 4, 3, 30));
  ifd0.set(254, rt::longs({1})).set(259, rt::shorts({7})).set(262, rt::shorts({6})).set(277, rt::shorts({3}));
  ifd0.set(50706, rt::bytes({1, 4, 0, 0}));
  ifd0.sub_ifds.push_back(raw);
  const rt::Bytes file = rt::write({ifd0});
  const auto img = decode_raw(file, false, RawDecodeLimits{});
  ASSERT_TRUE(img) << img.error().fmt();
  EXPECT_FALSE(img->cfa);
  EXPECT_EQ(img->samples_per_pixel, 3u);
  ASSERT_EQ(img->samples.size(), 32u * 16 * 3);
  const auto& s = *img->samples.u16();
  // Lossy compression does not bring the value back exactly, hence the tolerance of 2 around 110.
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(s[i], 110, 2) << i;
  EXPECT_EQ(img->white, std::vector<float>{255});
  const auto meta = decode_raw(file, true, RawDecodeLimits{});
  ASSERT_TRUE(meta) << meta.error().fmt();
  EXPECT_EQ(meta->to_metadata(), img->to_metadata());
}

// Time code digits are packed two to a byte, so 0x12 is read as 12 and not 18. The bytes run from
// frames up to hours.
TEST(DngDecode, CinemaTags) {
  tovira_tiff::Ifd ifd0, raw;
  tovira_tiff::TiffEntry rate, code, reel;
  rate.tag = 51044;
  rate.value = tovira_tiff::TiffValue::SRational{{{24000, 1001}}};
  code.tag = 51043;
  code.value = tovira_tiff::TiffValue::Byte{{0x12, 0x34, 0x56, 0x23}};
  reel.tag = 51081;
  reel.value = tovira_tiff::TiffValue::Ascii{" A001 "};
  // Listed in ascending tag order by hand, since no writer sorts them here.
  ifd0.entries = {code, rate, reel};
  const auto info = tovira_raw::dng::read_cinema_info(ifd0, raw);
  EXPECT_EQ(info.frame_rate, (std::array<std::int64_t, 2>{24000, 1001}));
  ASSERT_TRUE(info.time_code);
  EXPECT_EQ(info.time_code->hours, 23);
  EXPECT_EQ(info.time_code->minutes, 56);
  EXPECT_EQ(info.time_code->seconds, 34);
  EXPECT_EQ(info.time_code->frames, 12);
  EXPECT_FALSE(info.time_code->drop_frame);
  EXPECT_EQ(info.reel_name, "A001");

  // The tags now come from the raw directory, and both have to be dropped: one frame in 2000
  // seconds is no plausible rate, and hour 24 does not exist. The first directory keeps its own
  // copies, so its results are not affected.
  rate.value = tovira_tiff::TiffValue::Rational{{{1, 2000}}};
  code.value = tovira_tiff::TiffValue::Byte{{0x12, 0x34, 0x56, 0x24}};
  raw.entries = {code, rate};
  const auto none = tovira_raw::dng::read_cinema_info(tovira_tiff::Ifd{}, raw);
  EXPECT_FALSE(none.frame_rate);
  EXPECT_FALSE(none.time_code);
}

}  // namespace
