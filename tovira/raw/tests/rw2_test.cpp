/*
 * Tests the parts of RW2 decoding one at a time, calling the rw2 functions on small buffers and
 * tag lists instead of whole files. Encoders from the writer header turn known samples into packed
 * blocks or format 8 strips, and the decoders must return those samples exactly. Other tests hand
 * over single tables, rectangles or tags and check accepted values next to refused ones. Test
 * images come from a generator with a fixed seed, so a failure repeats on the next run.
 */
#include "tovira/raw/rw2.h"

#include <gtest/gtest.h>

#include <map>

#include "tovira/raw/rw2_layout.h"
#include "tovira/raw/tests/rw2_writer.h"

namespace rw2_unit_test {
namespace {

namespace rt = raw_test;
namespace rw2 = tovira_raw::rw2;
using rw2::Rw2Packing;
using rw2_test::U16s;
using tovira_raw::RawRect;

// Builds a directory in memory. The map keeps the tags unique and in ascending order, whatever
// order a test lists them in.
tovira_tiff::Ifd ifd_of(const std::map<std::uint16_t, tovira_tiff::TiffValue>& tags) {
  tovira_tiff::Ifd ifd;
  for (const auto& [tag, value] : tags) ifd.entries.push_back({value, 0, tag});
  return ifd;
}

// Smooth samples with small steps between same-colour neighbours.
U16s smooth(std::size_t n, std::uint16_t base = 300, std::uint32_t seed = 7) {
  U16s s(n);
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    const std::size_t t = i % 400;
    s[i] = std::uint16_t(base + (t < 200 ? 2 * t : 2 * (400 - t)) + (x >> 16) % 40);
  }
  return s;
}

// The output starts at 0, so samples the decoder does not write read as 0 here. Tests that must
// see untouched samples call rw2::decode_packed with their own fill value.
U16s decode_packed(const rt::Bytes& data, Rw2Packing packing, std::uint32_t bits, bool rotate, std::size_t n) {
  U16s out(n, 0);
  rw2::decode_packed(data, rw2::packed_flags(packing, bits), rotate, out);
  return out;
}

TEST(Rw2Words, ShiftedLittleEndianWordsAndAShortEnd) {
  const rt::Bytes data{0xF0, 0xFF, 0x10, 0x00, 0x34};  // the last word lacks its second byte
  U16s out(3, 9);
  rw2::decode_16bit_words(data, out, 4);
  EXPECT_EQ(out, (U16s{4095, 1, 0}));
  rw2::decode_16bit_words(data, out, 16);  // a shift of 16 is a shift of 0
  EXPECT_EQ(out, (U16s{0xFFF0, 0x0010, 0}));
}

TEST(Rw2Packed, PlainBlocksOfTenAndNineSamples) {
  // Seven full blocks and three samples of an eighth, so the decoder must stop inside a block.
  const U16s twelve = smooth(10 * 7 + 3);
  // Bits 120 to 127 of a 12-bit block carry nothing.
  EXPECT_EQ(decode_packed(rw2_test::encode_plain(twelve, 12, 0xAB), Rw2Packing::Plain, 12, false, twelve.size()),
            twelve);
  // Nine 14-bit samples take 126 of the 128 bits, and the 0xFF filler must not leak from the other
  // two into a sample.
  U16s fourteen = smooth(9 * 5);
  for (auto& v : fourteen) v = std::uint16_t(v * 13);
  EXPECT_EQ(decode_packed(rw2_test::encode_plain(fourteen, 14, 0xFF), Rw2Packing::Plain, 14, false, fourteen.size()),
            fourteen);
  EXPECT_EQ(rw2::samples_per_block(rw2::packed_flags(Rw2Packing::Plain, 16)), 8u);
  EXPECT_EQ(rw2::samples_per_block(rw2::packed_flags(Rw2Packing::Split, 14)), 11u);
  EXPECT_EQ(rw2::samples_per_block(rw2::packed_flags(Rw2Packing::Split, 12)), 14u);
  EXPECT_EQ(rw2::samples_per_block(rw2::packed_flags(Rw2Packing::Classic, 12)), 14u);
}

TEST(Rw2Packed, WholeChunksAreReadRotatedAndTheShortLastOneAsStored) {
  // Ten samples fill a 16-byte block, so 1024 blocks make one chunk of 16384 bytes. The last 300
  // blocks, 4800 bytes, are less than a chunk and stay in stored order even when rotation is on.
  const U16s image = smooth(10 * 1024 * 2 + 10 * 300);  // two whole chunks and 300 blocks
  const rt::Bytes logical = rw2_test::encode_plain(image, 12);
  ASSERT_EQ(logical.size(), 2 * 16384u + 300 * 16);
  EXPECT_EQ(decode_packed(rw2_test::rotate_chunks(logical), Rw2Packing::Plain, 12, true, image.size()), image);
  EXPECT_EQ(decode_packed(logical, Rw2Packing::Plain, 12, false, image.size()), image);
  // Confirms that rotation matters for this image; with equal results the two checks above could
  // not tell the modes apart.
  EXPECT_NE(decode_packed(logical, Rw2Packing::Plain, 12, true, image.size()), image);
  // A last block cut short leaves its samples as they were.
  rt::Bytes cut(logical.begin(), logical.end() - 8);
  U16s out(image.size(), 7);
  rw2::decode_packed(cut, rw2::packed_flags(Rw2Packing::Plain, 12), false, out);
  EXPECT_EQ(out.back(), 7);
  EXPECT_EQ(out[out.size() - 11], image[image.size() - 11]);
}

TEST(Rw2Packed, ClassicDeltaBlocks) {
  const U16s image = smooth(14 * 40, 2000);
  EXPECT_EQ(decode_packed(rw2_test::encode_classic(image), Rw2Packing::Classic, 12, false, image.size()), image);
  // A jump reached with multiplier 16 and the plain flag: 16 x v plus the low bits kept.
  const U16s jump{2000, 2001, 2000, 3201, 2000, 3201, 2000, 3201, 2000, 3201, 2000, 3201, 2000, 3201};
  EXPECT_EQ(decode_packed(rw2_test::encode_classic(jump), Rw2Packing::Classic, 12, false, 14), jump);
  // Pixels 0 and 1 reading 0 stay 0 with their marks clear until a non-zero value comes.
  U16s late = smooth(14, 500);
  late[0] = late[1] = late[2] = late[3] = 0;
  EXPECT_EQ(decode_packed(rw2_test::encode_classic(late), Rw2Packing::Classic, 12, false, 14), late);
  // Pixels owed past the image end are decoded but not written.
  const U16s part = decode_packed(rw2_test::encode_classic(image), Rw2Packing::Classic, 12, false, 20);
  EXPECT_EQ(part, U16s(image.begin(), image.begin() + 20));
}

TEST(Rw2Packed, SplitBlocksNarrowAndWide) {
  const U16s narrow = smooth(14 * 30, 900);
  EXPECT_EQ(decode_packed(rw2_test::encode_split(narrow, false), Rw2Packing::Split, 12, false, narrow.size()), narrow);
  const U16s wide = smooth(11 * 30, 3000);
  EXPECT_EQ(decode_packed(rw2_test::encode_split(wide, true), Rw2Packing::Split, 14, false, wide.size()), wide);
  // The low four bits agree here too: 3000 is 187 x 16 + 8 and 16008 is 1000 x 16 + 8, which is
  // still below the 14-bit limit of 16384.
  const U16s jump{3000, 3001, 3000, 3001, 16008, 3001, 16008, 3001, 16008, 3001, 16008};  // multiplier 16
  EXPECT_EQ(decode_packed(rw2_test::encode_split(jump, true), Rw2Packing::Split, 14, false, 11), jump);
  // Wide pixels 0 and 1 are the 14-bit fields at bits 114 to 127 and 100 to 113.
  rw2_test::U128 v = rw2_test::U128(0x2ABC) << 114 | rw2_test::U128(0x1234) << 100;
  rt::Bytes block;
  rw2_test::store_block(block, v);
  const U16s out = decode_packed(block, Rw2Packing::Split, 14, false, 11);
  EXPECT_EQ(out[0], 0x2ABC);
  EXPECT_EQ(out[1], 0x1234);
  EXPECT_EQ(out[2], 0x2ABC);  // unchanged predictors are written again
}

// Keeps a coded strip together with its description and the samples it must decode to, so a
// failure test can damage one part and leave the others intact.
struct Strip {
  U16s samples;
  rw2::Format8Strip strip;
  rw2_test::EncodedStrip coded;
};

Strip coded_strip(std::size_t w, std::size_t h, std::uint16_t base = 1000) {
  Strip s;
  s.samples = smooth(w * h, base);
  s.coded = rw2_test::encode_format8(s.samples, w, h, rw2_test::five_bit_codes());
  // The strip sits at column 0, row 0 of its own image. Its byte length is the bit count rounded
  // up, so 17 bits take 3 bytes.
  s.strip = {0, (s.coded.bits + 7) / 8, 0, 0, w, h, s.coded.bits};
  return s;
}

// The result is dereferenced unchecked, which relies on five_bit_codes() being a valid code list.
tovira_raw::huffman::HuffmanTable five_bit_table() {
  const auto codes = rw2_test::five_bit_codes();
  return *rw2::format8_code_table(codes);
}

// Decodes into a buffer of exactly the strip's size and returns the error text, empty on success.
// The default maximum admits any 16-bit sample, so a test that does not set it sees other errors
// only.
std::string strip_error(const Strip& s, std::uint32_t maximum = 65535) {
  U16s out(s.strip.width * s.strip.height);
  const rw2::RowSlices slices{out.data(), s.strip.width, s.strip.height, s.strip.width};
  const auto r = rw2::decode_format8_strip(s.coded.bytes, s.strip, slices, five_bit_table(), maximum);
  return r ? "" : r.error().fmt();
}

TEST(Rw2Format8, StripRoundTripAndRowSlices) {
  // Odd in both directions: the last column has no partner, and the fifth row opens a third row
  // pair.
  const Strip s = coded_strip(7, 5);
  U16s out(7 * 5, 0);
  ASSERT_TRUE(rw2::decode_format8_strip(s.coded.bytes, s.strip, {out.data(), 7, 5, 7}, five_bit_table(), 4095));
  EXPECT_EQ(out, s.samples);
  // Height 3: the second row pair writes only row 2; its second row is decoded and dropped.
  const Strip three = coded_strip(4, 3);
  // One row more than the strip has, filled with a marker, so a write of the dropped row would
  // show.
  U16s room(4 * 4, 0xBEEF);
  ASSERT_TRUE(rw2::decode_format8_strip(three.coded.bytes, three.strip, {room.data(), 4, 3, 4}, five_bit_table(), 4095));
  EXPECT_EQ(U16s(room.begin(), room.begin() + 12), three.samples);
  EXPECT_EQ(U16s(room.begin() + 12, room.end()), U16s(4, 0xBEEF));
}

TEST(Rw2Format8, StripFailures) {
  Strip s = coded_strip(6, 4, 4000);
  const std::uint16_t top = *std::max_element(s.samples.begin(), s.samples.end());
  EXPECT_EQ(strip_error(s, top), "");  // a sample equal to the maximum passes
  // The decoder works in row pairs and reports the first row of the pair. A maximum at index 21,
  // for example, lies in row 21 / 6 = 3 and is reported as row 2.
  const std::size_t at = std::size_t(std::max_element(s.samples.begin(), s.samples.end()) - s.samples.begin());
  EXPECT_EQ(strip_error(s, top - 1u), "corrupt raw data: RW2 format 8: sample " + std::to_string(top) +
                                            " outside the " + std::to_string(top - 1) + " range in row " +
                                            std::to_string(at / 6 / 2 * 2));
  Strip short_bits = s;
  // One bit less than the encoder wrote, so the data runs out in the last row pair, which starts
  // at row 2.
  short_bits.strip.bits = s.coded.bits - 1;
  EXPECT_EQ(strip_error(short_bits), "corrupt raw data: RW2 format 8: strip data ends at row 2 of 4");
  // Category codes 17 to 31 of the five-bit table are not codes.
  Strip bad = s;
  bad.coded.bytes.assign(bad.coded.bytes.size(), 0xFF);
  EXPECT_EQ(strip_error(bad), "corrupt raw data: RW2 format 8: invalid code in row 0");
}

TEST(Rw2Format8, CodeTables) {
  using Pairs = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
  const auto error = [](const Pairs& p) {
    const auto r = rw2::format8_code_table(p);
    return r ? "" : r.error().fmt();
  };
  // Pairs of code length and code, one for each category from 0 to 16. Length 0 means the category
  // has no code; otherwise these equal entries would count as duplicates.
  Pairs prefix(17, {0, 0});
  prefix[1] = {3, 0b101};
  prefix[2] = {5, 0b10110};  // starts with category 1's code: dropped
  prefix[3] = {2, 0b00};
  const auto table = rw2::format8_code_table(prefix);
  ASSERT_TRUE(table.has_value());
  // The lookup index is 12 bits wide, so a 5-bit pattern is shifted up by 7. 10110 begins with 101
  // and must therefore yield category 1 with length 3. A 13-bit code would not fit the index and
  // is refused below.
  EXPECT_EQ(tovira_raw::huffman::entry_symbol(table->lookup[0b10110u << 7]), 1u);
  EXPECT_EQ(tovira_raw::huffman::entry_code_length(table->lookup[0b10110u << 7]), 3u);
  Pairs p = prefix;
  p[4] = {13, 0};
  EXPECT_EQ(error(p), "unsupported raw variant: RW2 format 8: 13-bit code");
  p = prefix;
  // Binary 100 needs three bits but is declared with two.
  p[4] = {2, 0b100};
  EXPECT_EQ(error(p), "corrupt raw data: RW2 format 8: code longer than its length");
  p = prefix;
  p[4] = {2, 0b00};
  EXPECT_EQ(error(p), "corrupt raw data: RW2 format 8: two categories with the same code");
}

TEST(Rw2Format8, OverlapAndColumnOrder) {
  using S = rw2::Format8Strip;
  // Two 4 x 2 strips side by side above one of 8 x 1: they share edges but no sample. Moving the
  // second to column 3 makes it claim a column the first already covers.
  const std::vector<S> touching{{0, 0, 0, 0, 4, 2, 0}, {0, 0, 4, 0, 4, 2, 0}, {0, 0, 0, 2, 8, 1, 0}};
  EXPECT_FALSE(rw2::strips_overlap(touching));
  std::vector<S> one_sample = touching;
  one_sample[1].left = 3;
  EXPECT_TRUE(rw2::strips_overlap(one_sample));
  const std::vector<S> row{{0, 0, 8, 0, 2, 1, 0}, {0, 0, 0, 0, 2, 1, 0}, {0, 0, 8, 0, 2, 1, 0}, {0, 0, 4, 0, 2, 1, 0}};
  std::vector<std::size_t> order{0, 1, 2, 3};
  rw2::sort_strips_by_column(order, row);
  // Strips 0 and 2 both start at column 8 and keep their given order, so the sort must be stable.
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 3, 0, 2}));
}

TEST(Rw2Levels, LinearityLimit) {
  const auto limit = [](std::map<std::uint16_t, tovira_tiff::TiffValue> tags) {
    return rw2::linearity_limit(4095.0f, ifd_of(tags), 4095.0f);
  };
  // A zero tag counts as not set, so the lowest of the remaining values is the limit.
  EXPECT_EQ(limit({{14, rt::shorts({3800})}, {15, rt::shorts({4095})}, {16, rt::shorts({0})}}), 3800.0f);
  EXPECT_EQ(limit({{14, rt::shorts({5000})}, {15, rt::shorts({4000})}}), 4000.0f);  // above the ceiling: ignored
  EXPECT_EQ(limit({}), 4095.0f);
}

TEST(Rw2Levels, ChannelGains) {
  const tovira_raw::Chromaticities c{0.42318180676269535, 0.3990776851656569, 0.33242, 0.34743};
  const auto gains = rw2::channel_gains(c, {400, 1000, 900}, {500, 1000, 600});
  ASSERT_TRUE(gains.has_value());
  EXPECT_EQ(std::get<tovira_raw::Chromaticities>(gains->illuminants), c);
  EXPECT_TRUE(gains->presets.empty());
  EXPECT_EQ(*gains->dual_gains, (std::array<std::array<float, 3>, 2>{{{0.4f, 1.0f, 0.9f}, {0.5f, 1.0f, 0.6f}}}));
  // Two identical illuminants give nothing to interpolate between, so no gains result. A zero gain
  // or a zero chromaticity is refused below as well.
  EXPECT_FALSE(rw2::channel_gains({0.3, 0.3, 0.3, 0.3}, {400, 1000, 900}, {500, 1000, 600}));
  EXPECT_FALSE(rw2::channel_gains(c, {400, 0, 900}, {500, 1000, 600}));
  EXPECT_FALSE(rw2::channel_gains(c, {500, 1000, 600}, {400, 1000, 900}));  // ratios the wrong way round
  EXPECT_FALSE(rw2::channel_gains({0.0, 0.3, 0.4, 0.4}, {400, 1000, 900}, {500, 1000, 600}));
}

TEST(Rw2Tags, WhiteBalanceTable) {
  const auto presets = [](std::vector<std::uint16_t> v) { return rw2::wb_presets(ifd_of({{39, rt::shorts(v)}}), false); };
  // The first number is the count of entries, followed by an id and three gains for each. Entry 21
  // is skipped, 24 fills the first slot and 20 the second, each divided by its middle gain: 400 /
  // 1000 = 0.4 and 600 / 1000 = 0.6.
  const auto both = presets({3, 21, 1, 1, 1, 24, 400, 1000, 900, 20, 500, 1000, 600});
  ASSERT_TRUE(both.has_value());
  EXPECT_FLOAT_EQ((*both->dual_gains)[0][0], 0.4f);
  EXPECT_FLOAT_EQ((*both->dual_gains)[1][2], 0.6f);
  EXPECT_FALSE(presets({2, 20, 500, 1000, 600, 21, 1, 1, 1}));    // entry 24 missing
  EXPECT_FALSE(presets({1, 24, 400, 1000, 900, 20, 500, 1000, 600}));  // entry 20 past the count
  // The same list as bytes in the file's order.
  std::vector<std::uint8_t> be;
  for (std::uint16_t v : {2, 24, 400, 1000, 900, 20, 500, 1000, 600})
    be.insert(be.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
  EXPECT_EQ(rw2::wb_presets(ifd_of({{39, rt::undefined(be)}}), true), both);
}

// Writes the fields low byte first at fixed positions and then cuts the block to size. The buffer
// starts with 32 bytes so that the writes stay in range even for a short block. n ends at byte 25,
// so 26 bytes are the least that hold every field, and 23 cut k3 in half.
std::vector<std::uint8_t> distortion_bytes(std::int16_t k1, std::int16_t k2, std::int16_t k3, std::int16_t s,
                                           std::uint16_t n, std::uint16_t flag = 1, std::size_t size = 26) {
  std::vector<std::uint8_t> b(32, 0);
  const auto put = [&](std::size_t at, std::uint16_t v) {
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
  };
  put(8, std::uint16_t(k2));
  put(10, std::uint16_t(s));
  put(14, flag);
  put(16, std::uint16_t(k1));
  put(22, std::uint16_t(k3));
  put(24, n);
  b.resize(size);
  return b;
}

TEST(Rw2Tags, DistortionBecomesOneWarp) {
  const auto read = [](std::vector<std::uint8_t> b) {
    // 4001 x 3001 pixels span 4000 by 3000 steps, whose diagonal is 5000. The limits for n are
    // half and twice the half diagonal, and 1249 and 5001 miss them by one.
    return rw2::read_distortion_info(ifd_of({{281, rt::undefined(std::move(b))}}), 4001, 3001);
  };
  // Half diagonal 2500: n must lie in [1250, 5000].
  const auto warp = read(distortion_bytes(-1200, 0, 0, 0, 2500));
  ASSERT_TRUE(warp.has_value());
  const auto* w = warp->get<tovira_raw::opcode::WarpRectilinear>();
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->planes.size(), 1u);
  EXPECT_NEAR(w->planes[0].kr0, 1.0, 0.05);
  EXPECT_GT(w->planes[0].kr1, 0.0);  // barrel distortion undone by pushing the edge outwards
  EXPECT_EQ(w->planes[0].kt0, 0.0);
  EXPECT_EQ(w->cx, 0.5);
  EXPECT_EQ(rw2::box_warp_entry(warp).size(), 1u);
  EXPECT_TRUE(rw2::box_warp_entry(std::nullopt).empty());
  EXPECT_FALSE(read(distortion_bytes(-1200, 0, 0, 0, 2500, 0x10)));  // correction nibble 0
  EXPECT_FALSE(read(distortion_bytes(-1200, 0, 0, 0, 2500, 1, 23)));
  // With all coefficients zero there is nothing to correct, so no warp is made.
  EXPECT_FALSE(read(distortion_bytes(0, 0, 0, 0, 2500)));
  EXPECT_FALSE(read(distortion_bytes(-1200, 0, 0, 0, 1249)));
  EXPECT_FALSE(read(distortion_bytes(-1200, 0, 0, 0, 5001)));
  EXPECT_FALSE(read(distortion_bytes(-1200, 0, 0, -9000, 2500)));  // scale below 0.75
}

TEST(Rw2Repair, ZeroSamplesTakeTheirSameColourNeighbours) {
  // 6 x 5 buffer, area all of it.
  U16s s{10, 20, 10, 20, 10, 20,  //
         30, 40, 0,  40, 30, 40,  //
         10, 0,  10, 20, 0,  20,  //
         30, 40, 30, 40, 30, 40,  //
         0,  20, 10, 20, 10, 20};
  rw2::fill_zero_samples(s, 6, RawRect{0, 0, 6, 5});
  EXPECT_EQ(s[8], 30);   // left, right and down
  EXPECT_EQ(s[13], 20);  // column 1: right, up and down only
  EXPECT_EQ(s[16], 10);  // the right neighbour lies past the row
  EXPECT_EQ(s[24], 10);  // bottom row: right and up
  U16s z(30, 0);
  rw2::fill_zero_samples(z, 6, RawRect{0, 0, 6, 5});
  EXPECT_EQ(z, U16s(30, 0));  // nothing to average from
  // Only the area's rows and columns are repaired; neighbours outside it still count.
  U16s part(30, 50);
  // The area covers columns 2 to 4 of row 1, so index 9 is repaired and index 7 is not. Index 7 is
  // also the left neighbour of 9 and is left out because it is zero: the mean of 50 and 50 is 50,
  // while counting the zero would give 33.
  part[7] = part[9] = 0;
  rw2::fill_zero_samples(part, 6, RawRect{2, 1, 3, 1});
  EXPECT_EQ(part[7], 0);
  EXPECT_EQ(part[9], 50);
}

}  // namespace
}  // namespace rw2_unit_test
