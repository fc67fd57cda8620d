/*
 * Tests the reading of an enciphered SR2 block: the key stream, finding and deciphering the block,
 * its tag values and the black levels taken from them. sr2_directory() writes a plain directory;
 * sr2_file() enciphers it and places it behind a locator directory that tag 50740 points to. The
 * plain directory holds file offsets, so it must be built for kBlock, the position at which
 * sr2_file() later puts it. An Sr2Cell keeps its first outcome, so a case that wants a new result
 * needs a new cell.
 */
#include "tovira/raw/sr2.h"

#include <gtest/gtest.h>

namespace {

namespace arw = tovira_raw::arw;
using Bytes = std::vector<std::uint8_t>;

// Writes the low n bytes of v, highest first when be is set, and grows the buffer with zeros as
// needed: 0x0102 in two bytes gives 01 02, or 02 01 without be.
void put(Bytes& b, std::size_t at, std::uint64_t v, std::size_t n, bool be) {
  if (b.size() < at + n) b.resize(at + n, 0);
  for (std::size_t i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * (be ? n - 1 - i : i)));
}

struct Sr2Tag {
  std::uint16_t tag;
  std::uint16_t type;  // 3 SHORT or 8 SSHORT
  std::vector<std::uint16_t> values;
};

// A plain SR2 directory stored at file offset `base`: values of more than two words follow the
// entries, addressed by file offset.
Bytes sr2_directory(const std::vector<Sr2Tag>& tags, std::uint64_t base, bool be, std::uint16_t count_override = 0) {
  Bytes b;
  put(b, 0, count_override ? count_override : tags.size(), 2, be);
  // Longer values begin behind the count, the 12-byte entries and the 4-byte next-directory
  // offset: for two tags at 2 + 24 + 4 = 30.
  std::size_t data = 2 + 12 * tags.size() + 4;
  for (std::size_t k = 0; k < tags.size(); ++k) {
    const std::size_t at = 2 + 12 * k;
    const Sr2Tag& t = tags[k];
    put(b, at, t.tag, 2, be);
    put(b, at + 2, t.type, 2, be);
    put(b, at + 4, t.values.size(), 4, be);
    // Two 16-bit words fill the 4-byte value field of an entry, so up to two are stored in place.
    if (t.values.size() <= 2) {
      for (std::size_t i = 0; i < t.values.size(); ++i) put(b, at + 8 + 2 * i, t.values[i], 2, be);
    } else {
      put(b, at + 8, base + data, 4, be);
      for (std::size_t i = 0; i < t.values.size(); ++i) put(b, data + 2 * i, t.values[i], 2, be);
      data += 2 * t.values.size();
    }
  }
  b.resize(std::max(b.size(), data), 0);
  return b;
}

// A file holding the locator directory at 16 and the enciphered block behind it, and the raw
// directory whose tag 50740 points at the locator.
struct Sr2File {
  Bytes file;
  tovira_tiff::Ifd ifd;
};

// A length_override of 0 means the true block length. With key_type 3 the key is stored in two
// bytes instead of four.
Sr2File sr2_file(const Bytes& plain_block, std::uint32_t key, bool be, std::uint64_t length_override = 0,
                 std::uint16_t key_type = 4) {
  Sr2File f;
  f.file.assign(16, 0xAA);
  const std::size_t dir = 16, block = dir + 2 + 3 * 12 + 4;
  put(f.file, dir, 3, 2, be);
  const std::uint64_t length = length_override ? length_override : plain_block.size();
  const std::array<std::array<std::uint64_t, 3>, 3> entries{{{29184, 4, block}, {29185, 4, length}, {29217, key_type, key}}};
  for (std::size_t k = 0; k < 3; ++k) {
    put(f.file, dir + 2 + 12 * k, entries[k][0], 2, be);
    put(f.file, dir + 4 + 12 * k, entries[k][1], 2, be);
    put(f.file, dir + 6 + 12 * k, 1, 4, be);
    put(f.file, dir + 10 + 12 * k, entries[k][2], entries[k][1] == 3 ? 2 : 4, be);
  }
  // The cipher undoes itself, so deciphering the plain block yields its stored form.
  const auto stored = arw::sr2_decipher(plain_block, block, be, key).bytes;
  // The block has to start exactly at the offset written in the locator; the resize also adds the
  // closing offset field of that directory as zeros.
  f.file.resize(block);
  f.file.insert(f.file.end(), stored.begin(), stored.end());
  Bytes pointer;
  put(pointer, 0, dir, 4, be);
  tovira_tiff::TiffEntry e;
  e.tag = 50740;
  e.value = tovira_tiff::TiffValue::Byte{pointer};
  f.ifd.entries.push_back(e);
  return f;
}

// Has to equal block in sr2_file(): 16 filler bytes, the count, three 12-byte entries and the
// closing offset, 58 in all.
constexpr std::uint64_t kBlock = 16 + 2 + 36 + 4;

TEST(Sr2, KeyStreamCheckValues) {
  EXPECT_EQ(arw::sr2_key_stream(0, 6),
            (std::vector<std::uint32_t>{0x729318FF, 0x5E5A83AE, 0x99E2FCD0, 0x8C6DAD1F, 0xD6E3C85F, 0xA46E5D62}));
  EXPECT_EQ(arw::sr2_key_stream(0x12345678, 6),
            (std::vector<std::uint32_t>{0x14C5E9BB, 0xA232DC7D, 0x9139894E, 0xA0F2C8AF, 0x0BF8C1EA, 0x058029A5}));
  // Data words are read big-endian whatever the file's order; the bytes past the last word stay.
  for (bool be : {false, true}) {
    const auto d = arw::sr2_decipher(Bytes{0, 0, 0, 0, 7, 8}, 100, be, 0x12345678);
    // Zero data comes out as the key stream itself, here the first word 0x14C5E9BB of the run
    // checked above.
    EXPECT_EQ(d.bytes, (Bytes{0x14, 0xC5, 0xE9, 0xBB, 7, 8}));
    EXPECT_EQ(d.base, 100u);
    EXPECT_EQ(d.big_endian, be);
  }
  // Long streams: the state wraps around its 128 words; enciphering twice gives the input.
  Bytes data(4 * 1000 + 3);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  const auto once = arw::sr2_decipher(data, 0, false, 0xCAFEF00D);
  // Rules out a cipher that changes nothing, which would pass the round trip below.
  EXPECT_NE(once.bytes, data);
  EXPECT_EQ(arw::sr2_decipher(once.bytes, 0, false, 0xCAFEF00D).bytes, data);
}

TEST(Sr2, LocatedDecipheredAndRead) {
  for (bool be : {false, true}) {
    const Bytes plain = sr2_directory({{0x7310, 3, {512, 512, 512, 520}}, {0x7313, 8, {0xFFFF, 2}}}, kBlock, be);
    auto f = sr2_file(plain, 0x12345678, be);
    // The key is the four value bytes in the file's order.
    EXPECT_EQ(f.file[16 + 2 + 24 + 8], be ? 0x12 : 0x78);
    const auto sr2 = arw::read_sr2_private(f.file, f.ifd, be);
    ASSERT_TRUE(sr2);
    EXPECT_EQ(sr2->bytes, plain);
    EXPECT_EQ(sr2->base, kBlock);
    EXPECT_EQ(arw::sr2_tag_values(*sr2, 0x7310), (std::vector<double>{512, 512, 512, 520}));
    EXPECT_EQ(arw::sr2_tag_values(*sr2, 0x7313), (std::vector<double>{-1, 2}));
    EXPECT_FALSE(arw::sr2_tag_values(*sr2, 0x7300));
    arw::Sr2Cell cell;
    // The mean of the four values: (3 x 512 + 520) / 4 = 514.
    EXPECT_EQ(arw::sr2_black_levels(cell, f.file, f.ifd, be), 514.0f);
    // The cell keeps its first result for the rest of the decode.
    const auto* first = arw::sr2_private_ifd(cell, f.file, f.ifd, be);
    ASSERT_NE(first, nullptr);
    // No file or directory is given here, so the pointer can only come from the cell.
    EXPECT_EQ(arw::sr2_private_ifd(cell, {}, tovira_tiff::Ifd{}, be), first);
    arw::Sr2Cell empty;
    EXPECT_EQ(arw::sr2_private_ifd(empty, {}, tovira_tiff::Ifd{}, be), nullptr);
    // A failed first look is kept as well: the good file no longer helps.
    EXPECT_EQ(arw::sr2_private_ifd(empty, f.file, f.ifd, be), nullptr);
  }
}

TEST(Sr2, MissingOrDamagedBlocks) {
  const Bytes plain = sr2_directory({{0x7310, 3, {512, 512, 512, 512}}}, kBlock, false);
  auto short_pointer = sr2_file(plain, 1, false);
  short_pointer.ifd.entries[0].value = tovira_tiff::TiffValue::Byte{{16, 0, 0}};
  EXPECT_FALSE(arw::read_sr2_private(short_pointer.file, short_pointer.ifd, false));
  auto oversized = sr2_file(plain, 1, false, (1u << 20) + 1);
  // The file is made long enough, so that the limit of 1 MiB and not the end of the file causes
  // the refusal.
  oversized.file.resize(kBlock + (1u << 20) + 1);
  EXPECT_FALSE(arw::read_sr2_private(oversized.file, oversized.ifd, false));
  auto at_limit = sr2_file(plain, 1, false, 1u << 20);
  at_limit.file.resize(kBlock + (1u << 20));
  EXPECT_TRUE(arw::read_sr2_private(at_limit.file, at_limit.ifd, false));
  auto past_end = sr2_file(plain, 1, false, plain.size() + 1);
  EXPECT_FALSE(arw::read_sr2_private(past_end.file, past_end.ifd, false));
  auto two_byte_key = sr2_file(plain, 1, false, 0, 3);
  EXPECT_FALSE(arw::read_sr2_private(two_byte_key.file, two_byte_key.ifd, false));
  auto zero_count = sr2_file(plain, 1, false);
  // Byte 16 starts the entry count of the locator; at zero its three intact entries no longer
  // count.
  put(zero_count.file, 16, 0, 2, false);
  EXPECT_FALSE(arw::read_sr2_private(zero_count.file, zero_count.ifd, false));
}

TEST(Sr2, BlackLevels) {
  struct Case {
    std::vector<Sr2Tag> tags;
    std::optional<float> black;
  };
  // Tag 0x7310 comes first, and 0x7300 stands in when it is absent or of another type, but not
  // when it is SSHORT. The levels need four values that lie close together, the smallest not below
  // 64 or above 4096. The result is their mean, as in (3 x 4096 + 4100) / 4 = 4097.
  const std::vector<Case> cases = {
      {{{0x7310, 3, {512, 512, 512, 512}}}, 512.0f},
      {{{0x7310, 3, {512, 512, 512, 600}}}, std::nullopt},  // spread 88
      {{{0x7310, 3, {60, 60, 60, 60}}}, std::nullopt},      // below 64
      {{{0x7310, 3, {4096, 4100, 4096, 4096}}}, 4097.0f},   // the smallest is what must be at most 4096
      {{{0x7310, 3, {512, 512, 512}}}, std::nullopt},
      {{{0x7300, 3, {512, 512, 512, 512}}, {0x7310, 8, {512, 512, 512, 512}}}, std::nullopt},  // SSHORT: no fallback
      {{{0x7300, 3, {500, 500, 500, 500}}}, 500.0f},
      {{{0x7300, 3, {500, 500, 500, 500}}, {0x7310, 4, {1, 1}}}, 500.0f},  // another type: fallback
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto f = sr2_file(sr2_directory(cases[i].tags, kBlock, false), 77, false);
    arw::Sr2Cell cell;
    EXPECT_EQ(arw::sr2_black_levels(cell, f.file, f.ifd, false), cases[i].black) << i;
  }
}

TEST(Sr2, ScanStopsAtTheLastWholeEntry) {
  // An entry count far beyond the data: the entries that fit are still found.
  arw::Sr2Private sr2{sr2_directory({{0x7001, 3, {5}}, {0x7002, 3, {6, 7, 8}}}, 1000, false, 500), 1000, false};
  // The data is 36 bytes long: two entries end at 26 and a third would need 38, so the scan stops
  // there despite the count of 500.
  EXPECT_EQ(arw::sr2_tag_values(sr2, 0x7002), (std::vector<double>{6, 7, 8}));
  // A value offset outside the data, or below the base.
  auto broken = sr2;
  // Byte 22 holds the value offset of the second entry, and 999 is one below the base of 1000.
  put(broken.bytes, 2 + 12 + 8, 999, 4, false);
  EXPECT_FALSE(arw::sr2_tag_values(broken, 0x7002));
  // Leaves four bytes up to the end, where the three values need six.
  put(broken.bytes, 2 + 12 + 8, 1000 + broken.bytes.size() - 4, 4, false);
  EXPECT_FALSE(arw::sr2_tag_values(broken, 0x7002));
  EXPECT_FALSE(arw::sr2_tag_values(arw::Sr2Private{{1}, 0, false}, 0x7001));
}

TEST(Sr2, EntryFirstValueAndCellScaling) {
  Bytes file{0xFF, 0xFF, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  // The braces give tag, type, count and offset. A negative value is refused, while the same two
  // bytes read as SHORT give 65535.
  EXPECT_FALSE(arw::entry_first_value(file, {1, 8, 1, 0}, false));  // SSHORT -1
  EXPECT_EQ(arw::entry_first_value(file, {1, 3, 1, 0}, false), 0xFFFFu);
  EXPECT_EQ(arw::entry_first_value(file, {1, 16, 1, 4}, false), 0x0807060504030201u);
  EXPECT_EQ(arw::entry_first_value(file, {1, 16, 1, 4}, true), 0x0102030405060708u);
  EXPECT_FALSE(arw::entry_first_value(file, {1, 16, 1, 5}, false));  // runs past the file
  EXPECT_FALSE(arw::entry_first_value(file, {1, 5, 1, 0}, false));   // RATIONAL
  const std::vector<float> levels{512, 512, 512, 512};
  EXPECT_EQ(arw::scale_cell_levels(levels, 2.0f), (std::vector<float>{1024, 1024, 1024, 1024}));
}

}  // namespace
