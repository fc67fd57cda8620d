/*
 * Runs the helpers of shared_read.h on small byte arrays and on TIFF files built in memory by the
 * dng_writer.h fixtures. Each case builds its own input, so the order of the cases does not
 * matter. Readers that can fail answer with an empty optional, which is distinct from a valid
 * empty list.
 */
#include "tovira/raw/shared_read.h"

#include <cmath>
#include <gtest/gtest.h>

#include "tovira/raw/tests/dng_writer.h"

namespace {

using tovira_raw::ByteCursor;

// Word 0 of the list lies at byte 12 and the last two arguments are a half-open range, so words 0
// to 2 need 16 bytes and fail on 15. An empty range succeeds even on 3 bytes. In 64 bits the huge
// end would wrap, 12 + 2 x (2^64 - 1) giving 10, which a plain end check would accept.
TEST(SharedRead, U16ListInsideTheBlock) {
  raw_test::Bytes block(16);
  block[12] = 1;
  block[13] = 2;
  block[14] = 3;
  block[15] = 4;
  EXPECT_EQ(tovira_raw::read_u16_list(block, true, 0, 2), (std::vector<std::uint16_t>{0x0102, 0x0304}));
  EXPECT_EQ(tovira_raw::read_u16_list(block, false, 1, 2), (std::vector<std::uint16_t>{0x0403}));
  EXPECT_FALSE(tovira_raw::read_u16_list(raw_test::Bytes(15), true, 0, 2));
  EXPECT_EQ(tovira_raw::read_u16_list(raw_test::Bytes(3), true, 5, 5), std::vector<std::uint16_t>{});
  EXPECT_FALSE(tovira_raw::read_u16_list(block, true, 0, ~0ull));
}

TEST(SharedRead, BigEndianRuns) {
  const raw_test::Bytes data{0, 0, 0, 1, 0, 0, 0, 2, 0xAB, 0xCD};
  ByteCursor c{data, 0};
  // A failed run does not put the cursor back: two of the three numbers fit, and the position
  // stays behind them.
  EXPECT_FALSE(tovira_raw::read_be_u32_run(c, 3));
  EXPECT_EQ(c.pos, 8u);  // after the two numbers read
  ByteCursor d{data, 0};
  EXPECT_EQ(tovira_raw::read_be_u32_run(d, 2), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(tovira_raw::read_be_u16_run(d, 1), (std::vector<std::uint16_t>{0xABCD}));
  EXPECT_EQ(tovira_raw::read_be_u16_run(d, 0), std::vector<std::uint16_t>{});
  EXPECT_FALSE(tovira_raw::read_be_u16_run(d, 1));
}

// The file has to parse and hold a directory. The result is a copy, since the parsed file is a
// temporary.
tovira_tiff::Ifd first_ifd_of(const raw_test::Bytes& file) { return tovira_tiff::Tiff::parse(file)->ifds[0]; }

TEST(SharedRead, FlatRgbImage) {
  auto rgb = [](raw_test::Bytes data, bool with_compression) {
    raw_test::IfdBuilder ifd = raw_test::strip_ifd(4, 2, std::move(data));
    ifd.set(262, raw_test::shorts({2})).set(277, raw_test::shorts({3})).set(258, raw_test::shorts({8, 8, 8}));
    if (with_compression) ifd.set(259, raw_test::shorts({1}));
    return raw_test::write({ifd});
  };
  const raw_test::Bytes full = rgb(raw_test::Bytes(24, 7), true);
  const auto image = tovira_raw::flat_rgb8_image(full, first_ifd_of(full));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 4u);
  EXPECT_EQ(image->height, 2u);
  EXPECT_GE(image->bytes.size(), 24u);
  EXPECT_EQ(image->bytes[0], 7);

  const raw_test::Bytes no_compression = rgb(raw_test::Bytes(24, 7), false);
  EXPECT_TRUE(tovira_raw::flat_rgb8_image(no_compression, first_ifd_of(no_compression)));
  const raw_test::Bytes short_strip = rgb(raw_test::Bytes(23, 7), true);
  EXPECT_FALSE(tovira_raw::flat_rgb8_image(short_strip, first_ifd_of(short_strip)));

  // Each strip alone holds more than the 4 x 2 x 3 = 24 bytes needed, so the refusal cannot come
  // from a lack of data.
  raw_test::IfdBuilder two = raw_test::strip_ifd(4, 2, raw_test::Bytes(24));
  two.image_data = tovira_tiff::writer::ImageData{
      tovira_tiff::writer::ImageData::Strips{1, {raw_test::Bytes(400), raw_test::Bytes(400)}}};
  two.set(262, raw_test::shorts({2})).set(277, raw_test::shorts({3})).set(258, raw_test::shorts({8, 8, 8}));
  const raw_test::Bytes two_strips = raw_test::write({two});
  EXPECT_FALSE(tovira_raw::flat_rgb8_image(two_strips, first_ifd_of(two_strips)));
}

TEST(SharedRead, FirstIfdOfBlock) {
  const raw_test::Bytes tiff = raw_test::write({raw_test::strip_ifd(2, 2, raw_test::Bytes(4)), raw_test::strip_ifd(3, 3, raw_test::Bytes(9))});
  const raw_test::Bytes junk{1, 2, 3};
  const std::optional<std::span<const std::uint8_t>> blocks[] = {tiff, std::nullopt, junk};
  const auto first = tovira_raw::first_ifd_of_block(blocks, 0);
  ASSERT_TRUE(first);
  // Width 2 tells the first directory from the second, which has width 3.
  EXPECT_EQ(first->get_u64(256), 2u);
  EXPECT_FALSE(tovira_raw::first_ifd_of_block(blocks, 1));
  EXPECT_FALSE(tovira_raw::first_ifd_of_block(blocks, 2));
  EXPECT_FALSE(tovira_raw::first_ifd_of_block(blocks, 3));
}

TEST(SharedRead, BisectRadius) {
  const auto square = [](const void*, double r) { return r * r; };
  // The square reaches 2.0 x 0.5 = 1 at radius 1. The next call would need radius 10 to reach 100,
  // so the search runs up to its bound of 2.0 and must not pass it.
  EXPECT_NEAR(tovira_raw::bisect_radius(square, nullptr, 2.0, 2.0, 0.5), 1.0, 1e-12);
  const double top = tovira_raw::bisect_radius(square, nullptr, 2.0, 1.0, 100.0);
  EXPECT_LE(top, 2.0);
  EXPECT_NEAR(top, 2.0, 1e-12);
}

}  // namespace
