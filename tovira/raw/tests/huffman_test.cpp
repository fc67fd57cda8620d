/*
 * Tests the Huffman tables and the bit reader that lossless JPEG decoding rests on. Tables are
 * built from DHT counts and symbols or from explicit codes, and their 4096 lookup entries are
 * checked at indexes formed from the next 12 bits of a stream. The reader tests then run short
 * byte strings through such tables, following stuffed bytes, markers, zero padding and the number
 * of bits used.
 */
#include "tovira/raw/huffman.h"

#include <gtest/gtest.h>

#include "tovira/raw/diffdecode.h"

namespace {

using tovira_raw::RawError;
using tovira_raw::huffman::entry_code_length;
using tovira_raw::huffman::entry_difference;
using tovira_raw::huffman::entry_symbol;
using tovira_raw::huffman::entry_total_length;
using Bytes = std::vector<std::uint8_t>;
using Counts = std::array<std::uint8_t, 16>;

// Builds a table that the test expects to be valid; counts[i] is the number of codes of length i +
// 1. A refusal is recorded as a test failure and an empty table returned, so the caller never
// dereferences an error.
tovira_raw::DhtTable dht(const Counts& counts, const Bytes& symbols) {
  auto t = tovira_raw::ljpeg::build_huffman_table(counts, symbols);
  EXPECT_TRUE(t.has_value()) << t.error().fmt();
  return t ? *t : tovira_raw::DhtTable{};
}

TEST(HuffmanTables, DhtLookupEntries) {
  // One 1-bit code for category 0: the upper half stays empty.
  const auto one = dht({1}, {0});
  // Symbol 0 is in the low byte and the code length 1 at bit 8. The 1 at bit 12 is absent from
  // entries that are not precomputed, such as 12 | 2 << 8 below.
  EXPECT_EQ(one.lookup[0], 0x1100u);
  EXPECT_EQ(one.lookup[2047], 0x1100u);
  EXPECT_EQ(one.lookup[2048], 0u);
  EXPECT_EQ(one.lookup[4095], 0u);

  // Codes 00 (category 3), 01 (category 12), 10 (category 11).
  const auto t = dht({0, 3}, {3, 12, 11});
  // Each index is a 2-bit code, three difference bits and seven bits that do not matter. In
  // category 3 a leading 0 bit means negative: 001 gives 1 - 7 = -6, while 110 gives 6.
  const std::uint32_t e001 = t.lookup[0b00'001 << 7], e110 = t.lookup[0b00'110 << 7];
  EXPECT_EQ(entry_total_length(e001), 5u);
  EXPECT_EQ(entry_difference(e001), -6);
  EXPECT_EQ(entry_difference(e110), 6);
  EXPECT_EQ(entry_code_length(e110), 2u);
  const std::uint32_t e12 = t.lookup[0b01 << 10], e11 = t.lookup[0b10 << 10];
  EXPECT_EQ(e12, 12u | 2u << 8);  // symbol and length only
  EXPECT_EQ(e11, 11u | 2u << 8);  // 2 + 11 > 12: not precomputed
  // The largest 2-bit code is 10, which is 2; a length without codes has -1. The entry at 17 is
  // above any 17-bit code, so a search by growing length ends there.
  EXPECT_EQ(t.maxcode[2], 2);
  EXPECT_EQ(t.maxcode[1], -1);
  EXPECT_EQ(t.maxcode[17], 0x7FFFFFFF);
}

// The cases are no codes at all, two codes with one symbol, three 1-bit codes, and three 2-bit
// codes where the 1-bit code leaves room for two.
TEST(HuffmanTables, DhtRefusals) {
  const struct {
    Counts counts;
    Bytes symbols;
    const char* text;
  } cases[] = {
      {{}, {}, "bad Huffman table"},
      {{2}, {0}, "bad Huffman table"},
      {{3}, {0, 1, 2}, "over-subscribed Huffman table"},
      {{1, 3}, {0, 1, 2, 3}, "over-subscribed Huffman table"},
  };
  for (const auto& c : cases) {
    auto t = tovira_raw::ljpeg::build_huffman_table(c.counts, c.symbols);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error(), tovira_raw::ljpeg::corrupt(c.text));
  }
  // Two 1-bit codes use the all-ones code and are accepted.
  EXPECT_TRUE(tovira_raw::ljpeg::build_huffman_table(Counts{2}, Bytes{0, 1}).has_value());
}

TEST(HuffmanTables, ExplicitCodes) {
  using Code = tovira_raw::huffman::HuffmanTable::Code;
  // Symbol 0: code 0 (1 bit); symbol 1: code 10; symbol 2: code 10 again (overlaps, loses).
  const std::vector<Code> codes = {{0x000, 1}, {0x800, 2}, {0x800, 2}, {0, 0}, {0xC00, 2}};
  auto t = tovira_raw::huffman::HuffmanTable::build(codes);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->lookup[0], 0x1100u);
  EXPECT_EQ(entry_symbol(t->lookup[0x800]), 1u);
  EXPECT_EQ(entry_difference(t->lookup[0x800]), -1);  // bit 0 after the code
  EXPECT_EQ(entry_difference(t->lookup[0xA00]), 1);
  EXPECT_EQ(entry_symbol(t->lookup[0xC00]), 4u);
  EXPECT_EQ(entry_total_length(t->lookup[0xC00]), 6u);

  auto long_code = tovira_raw::huffman::HuffmanTable::build(std::vector<Code>{{0, 13}});
  ASSERT_FALSE(long_code.has_value());
  EXPECT_EQ(long_code.error(), RawError::unsupported("PEF Huffman code of length 13"));
  // The text names length 3, but what sets this list apart is its code at position 17, one past
  // the highest category, 16.
  std::vector<Code> eighteen(18);
  eighteen[17] = {0, 3};
  auto many = tovira_raw::huffman::HuffmanTable::build(eighteen);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error(), RawError::unsupported("PEF Huffman code of length 3"));
}

TEST(HuffmanTables, LongCodes) {
  // Lengths 1 (symbol 0), then one code each of 13, 14, 15 and 16 bits and the rest filling.
  Counts counts{};
  // With one code for each length up to 15 and two of 16 bits, symbol k has k + 1 bits up to
  // symbol 15, and the 17 codes fill the code space exactly.
  counts[0] = 1;                        // 0
  for (int l = 2; l <= 12; ++l) counts[l - 1] = 1;  // 10, 110, ... 11111111110
  counts[12] = 1;                       // 1111111111110 (13 bits)
  counts[13] = 1;                       // 11111111111110
  counts[14] = 1;
  counts[15] = 2;
  Bytes symbols;
  for (int i = 0; i < 17; ++i) symbols.push_back(std::uint8_t(i));
  const auto t = dht(counts, symbols);
  // Bytes: 13-bit code 1111111111110, then 14-bit 11111111111110, padded with zeros.
  // 1111 1111 1111 0 | 111 1111 1111 1110 | 00..., each 0xFF stuffed.
  const Bytes data = {0xFF, 0x00, 0xF7, 0xFF, 0x00, 0xC0, 0x00};
  tovira_raw::ljpeg::BitReader reader(data);
  // One refill loads 64 bits, enough for both codes, 13 + 14 = 27 bits.
  reader.refill();
  auto s13 = reader.decode_long_code(t);
  ASSERT_TRUE(s13.has_value()) << s13.error().fmt();
  EXPECT_EQ(*s13, 12);
  auto s14 = reader.decode_long_code(t);
  ASSERT_TRUE(s14.has_value());
  EXPECT_EQ(*s14, 13);

  // A table with one code of length 1: a 1 bit has no code.
  const auto one = dht(Counts{1}, Bytes{0});
  const Bytes one_bit = {0x80, 0, 0};
  tovira_raw::ljpeg::BitReader bad(one_bit);
  auto r = bad.decode_diff(one, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), tovira_raw::ljpeg::corrupt("invalid Huffman code"));
}

TEST(BitReader, StuffingMarkersAndPadding) {
  {
    const Bytes data = {0xFF, 0x00, 0x12};
    tovira_raw::ljpeg::BitReader r(data);
    EXPECT_EQ(r.get_bits(16), 0xFF12u);
    EXPECT_FALSE(r.marker_seen);
    EXPECT_EQ(r.padding_bits, 48u);  // the rest of the 64-bit refill
  }
  {
    // The marker ends the data: zeros follow 0x12 and position stays on the 0xFF. After
    // skip_to_restart() the next bits must be 0x34, not the zeros already buffered.
    const Bytes data = {0x12, 0xFF, 0xD0, 0x34};
    tovira_raw::ljpeg::BitReader r(data);
    EXPECT_EQ(r.get_bits(16), 0x1200u);
    EXPECT_TRUE(r.marker_seen);
    EXPECT_EQ(r.marker, 0xD0);
    EXPECT_EQ(r.position, 1u);
    EXPECT_TRUE(r.skip_to_restart());
    EXPECT_EQ(r.get_bits(8), 0x34u);
  }
  {
    // A 0xFF as the very last byte has nothing after it to make it a marker, so it counts as data.
    const Bytes data = {0x12, 0xFF};
    tovira_raw::ljpeg::BitReader r(data);
    EXPECT_EQ(r.get_bits(16), 0x12FFu);
    EXPECT_EQ(r.padding_bits, 48u);
    // 16 + 48 bits empty the buffer, so the next refill is padding alone and adds all 64 bits to
    // the running count.
    r.consume(48);
    r.refill();
    EXPECT_EQ(r.padding_bits, 48u + 64u);
  }
}

// Category 16 has no difference bits and means 32768. Category 17 passes only when not strict;
// sixteen zero bits then give 0 - 65535.
TEST(BitReader, Differences) {
  // Categories 0..3 and 16, 17 with 3-bit codes: 000 0, 001 1, 010 2, 011 3, 100 16, 101 17.
  const auto t = dht(Counts{0, 0, 6}, Bytes{0, 1, 2, 3, 16, 17});
  struct Case {
    Bytes data;
    bool strict;
    std::int32_t diff;
    std::uint32_t consumed;
  } cases[] = {
      {{0b011'011'00}, false, -4, 6},
      {{0b011'100'00}, false, 4, 6},
      {{0b000'00000}, false, 0, 3},
      {{0b100'00000}, false, 32768, 3},
      // Category 17 without strict: 16 difference bits.
      {{0b101'10000, 0x00, 0x00}, false, 32768, 19},
      {{0b101'00000, 0x00, 0x00}, false, -65535, 19},
  };
  for (const auto& c : cases) {
    tovira_raw::ljpeg::BitReader r(c.data);
    auto d = r.decode_diff(t, c.strict);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, c.diff);
    // Holds because a new reader loads 64 bits once and one difference takes at most 19 of them.
    EXPECT_EQ(64u - r.bit_count, c.consumed);
  }
  const Bytes seventeen = {0b101'00000};
  tovira_raw::ljpeg::BitReader strict(seventeen);
  auto d = strict.decode_diff(t, true);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), tovira_raw::ljpeg::corrupt("invalid difference category"));
}

}  // namespace
