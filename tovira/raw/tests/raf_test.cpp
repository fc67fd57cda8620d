/*
 * Builds a 200-byte RAF header by hand and checks how parse_header resolves its three offset and
 * length pairs: clipped, absent, or limited to the directory entries that fit. The test then
 * alters the same buffer in place, so the later expectations depend on the earlier writes.
 */
#include "tovira/raw/raf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
}

TEST(RafHeader, RegionsAndDirectory) {
  Bytes file(200, 0);
  std::memcpy(file.data(), "FUJIFILMCCD-RAW", 15);
  put_be32(file, 84, 150);  // JPEG: 150.. cut at the end of the file
  put_be32(file, 88, 100);
  put_be32(file, 92, 120);  // directory of three entries, the third cut short
  put_be32(file, 96, 24);
  put_be32(file, 100, 0);   // no raw region
  put_be32(file, 104, 10);
  // Count 3, then tag, size and data per entry. These 18 bytes leave 6 of the 24 declared, fewer
  // than the 9 the third entry claims, so two tags survive.
  const Bytes dir = {0, 0, 0, 3, 0x01, 0x30, 0, 2, 0xAA, 0xBB, 0x01, 0x31, 0, 0, 0x96, 0x50, 0, 9};
  std::memcpy(file.data() + 120, dir.data(), dir.size());
  auto header = tovira_raw::raf::parse_header(file);
  ASSERT_TRUE(header.has_value());
  ASSERT_TRUE(header->jpeg.has_value());
  EXPECT_EQ(header->jpeg->data(), file.data() + 150);
  EXPECT_EQ(header->jpeg->size(), 50u);
  EXPECT_FALSE(header->raw.has_value());
  ASSERT_EQ(header->tags.size(), 2u);
  EXPECT_EQ(header->tags[0].tag, 0x0130);
  EXPECT_EQ(header->tags[0].data.size(), 2u);
  EXPECT_EQ(header->tags[1].tag, 0x0131);
  EXPECT_TRUE(header->tags[1].data.empty());

  put_be32(file, 84, 500);  // beyond the file: no JPEG
  EXPECT_FALSE(tovira_raw::raf::parse_header(file)->jpeg.has_value());
  file[3] = 'X';
  EXPECT_TRUE(tovira_raw::raf::parse_header(file).error().is_not_recognised());
  EXPECT_TRUE(tovira_raw::raf::parse_header(Bytes(107, 0)).error().is_not_recognised());
}

}  // namespace
