/*
 * Checks the CR2 helpers directly, without building a file: reading the slice tag, turning it into
 * column widths and a row count, putting decoded samples back into image order, and choosing the
 * as-shot white balance. The slice helpers build on one another in that order, while the
 * white-balance tests work on a hand-made maker-note directory.
 */
#include "tovira/raw/cr2.h"

#include <gtest/gtest.h>

#include "tovira/raw/tests/dng_writer.h"

namespace {

using tovira_raw::AsShotWb;
using tovira_raw::RawError;
namespace cr2 = tovira_raw::cr2;
using Values = std::vector<std::uint64_t>;
using Widths = std::vector<std::size_t>;

TEST(Cr2Slices, LayoutTagAndWidths) {
  EXPECT_EQ(cr2::slice_layout(Values{0, 1728, 1920}), (Values{0, 1728, 1920}));
  // Either width being zero voids the layout, but a count of zero is valid, as the first case
  // shows.
  EXPECT_FALSE(cr2::slice_layout(Values{2, 0, 1728}).has_value());
  EXPECT_FALSE(cr2::slice_layout(Values{2, 1728, 0}).has_value());
  EXPECT_FALSE(cr2::slice_layout(Values{2, 1728, 1920, 4}).has_value());
  EXPECT_FALSE(cr2::slice_layout(std::nullopt).has_value());

  EXPECT_EQ(cr2::mosaic_slice_widths(Values{0, 1728, 1920}, 99), (Widths{1920}));
  EXPECT_EQ(cr2::mosaic_slice_widths(Values{2, 1728, 1920}, 99), (Widths{1728, 1728, 1920}));
  EXPECT_EQ(cr2::mosaic_slice_widths(std::nullopt, 99), (Widths{99}));
  // The repeat count of 100 is capped at 64, and the last slice is still added, which makes 65.
  const Widths many = cr2::mosaic_slice_widths(Values{100, 8, 4}, 99);
  ASSERT_EQ(many.size(), 65u);
  EXPECT_EQ(many[63], 8u);
  EXPECT_EQ(many[64], 4u);
}

TEST(Cr2Slices, RowsAndTheDivisionError) {
  EXPECT_EQ(cr2::slice_rows(Widths{4, 2}, 12), 2u);
  auto r = cr2::slice_rows(Widths{100, 100, 100}, 1000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), RawError::corrupt("CR2 slices (300) do not divide the frame (1000 samples)"));
  // No slices means a row of zero samples, which must be refused before it is used as a divisor.
  EXPECT_FALSE(cr2::slice_rows(Widths{}, 10).has_value());
}

TEST(Cr2Slices, UnsliceFillsEachSliceColumnsRowByRow) {
  // Slices of widths 2 and 1 over 2 rows: the first slice's rows, then the second's.
  const std::vector<std::uint16_t> decoded = {1, 2, 4, 5, 3, 6};
  // The first slice takes 1, 2 and 4, 5 as its two rows; the second takes 3 and 6.
  EXPECT_EQ(cr2::unslice(decoded, Widths{2, 1}, 2), (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6}));
  // Short data leaves zeros and never reads past the end.
  EXPECT_EQ(cr2::unslice(std::vector<std::uint16_t>{1, 2, 4}, Widths{2, 1}, 2),
            (std::vector<std::uint16_t>{1, 2, 0, 4, 0, 0}));
}

// Tag 41's bytes with one record G1, R, B, G2 at `offset`.
raw_test::Bytes wb_table(std::size_t offset, std::int32_t g1, std::int32_t r, std::int32_t b,
                         std::int32_t g2, bool big_endian) {
  raw_test::Bytes bytes(320, 0);
  const std::int32_t v[4] = {g1, r, b, g2};
  for (std::size_t k = 0; k < 4; ++k)
    for (std::size_t i = 0; i < 4; ++i) {
      // The cast to unsigned keeps the bit pattern of a negative value and makes the shifts well
      // defined.
      const auto u = std::uint32_t(v[k]);
      bytes[offset + 4 * k + i] = std::uint8_t(big_endian ? u >> (24 - 8 * i) : u >> (8 * i));
    }
  return bytes;
}

tovira_tiff::Ifd wb_maker(std::uint16_t index, raw_test::Bytes table) {
  tovira_tiff::Ifd maker;
  // The index sits at position 7 of tag 4.
  maker.entries.push_back({raw_test::shorts({0, 0, 0, 0, 0, 0, 0, index}), 0, 4});
  maker.entries.push_back({raw_test::undefined(std::move(table)), 0, 41});
  return maker;
}

TEST(Cr2WhiteBalance, ColorDataFirstThenTheTableRecordOfTheIndex) {
  const AsShotWb color{2.0f, 1.0f, 0.5f};
  // The table gives blue 1536 / 1024 = 1.5 and ColorData 0.5, so the result shows which source was
  // used.
  const auto maker = wb_maker(17, wb_table(232, 1024, 2048, 1536, 1024, false));
  EXPECT_EQ(cr2::as_shot_wb(color, &maker, false), color);
  EXPECT_EQ(cr2::as_shot_wb(std::nullopt, &maker, false), (AsShotWb{2.0f, 1.0f, 1.5f}));
  const auto big = wb_maker(5, wb_table(200, 1024, 512, 1024, 1024, true));
  EXPECT_EQ(cr2::as_shot_wb(std::nullopt, &big, true), (AsShotWb{0.5f, 1.0f, 1.0f}));
  struct Case {
    const char* name;
    tovira_tiff::Ifd maker;
  };
  // The first case has the same record at byte 232 that index 17 finds above, so only the index
  // can be the reason for its refusal.
  const Case none[] = {
      {"index 6", wb_maker(6, wb_table(232, 1024, 2048, 1536, 1024, false))},
      {"record past the table", wb_maker(16, raw_test::Bytes(310, 0))},
      {"greens apart", wb_maker(0, wb_table(8, 1000, 2048, 1536, 1060, false))},
      {"negative red", wb_maker(0, wb_table(8, 1024, -2048, 1536, 1024, false))},
  };
  for (const Case& c : none) EXPECT_FALSE(cr2::as_shot_wb(std::nullopt, &c.maker, false)) << c.name;
  EXPECT_FALSE(cr2::as_shot_wb(std::nullopt, nullptr, false));
}

}  // namespace
