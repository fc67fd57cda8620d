/*
 * Checks the Canon helpers that turn maker-note lists and sensor data into white balance, CFA
 * pattern, dark columns and crop rectangles. Most tests work on plain value lists instead of
 * files: color_data_list fills a list at the positions a preset table names, and the tests then
 * spoil single values to see which rule rejects them. A preset table pairs the position of four
 * levels with the position of their colour temperature, and the reader must choose the table that
 * matches the version in value 0.
 */
#include "tovira/raw/canon.h"

#include <gtest/gtest.h>

#include "tovira/raw/tests/dng_writer.h"

namespace {

using tovira_raw::AsShotWb;
using tovira_raw::RawRect;
namespace canon = tovira_raw::canon;
namespace cr2 = tovira_raw::cr2;
using Values = std::vector<std::uint64_t>;

// Writes four neighbouring values in the order R, G1, G2, B. There is no bounds check, so pos + 3
// must lie inside the list.
void put_levels(Values& v, std::size_t pos, std::uint64_t r, std::uint64_t g1, std::uint64_t g2,
                std::uint64_t b) {
  v[pos] = r;
  v[pos + 1] = g1;
  v[pos + 2] = g2;
  v[pos + 3] = b;
}

// A ColorData list of `n` values of `version` with three presets: 3200 K, 5200 K and 7000 K.
Values color_data_list(std::int16_t version, std::size_t n, const tovira_raw::WbPresetTable& table) {
  Values v(n, 0);
  // The cast keeps a negative version within 16 bits, as a list of SHORTs would hold it: -4
  // becomes 65532.
  v[0] = std::uint16_t(version);
  // The temperatures are out of order on purpose, so that a reader which does not sort returns
  // 5200 K first. By rising temperature, red grows (1500, 2000, 2400) and blue falls (2200, 1600,
  // 1300).
  const std::uint64_t kelvin[3] = {5200, 3200, 7000};
  const std::uint64_t red[3] = {2000, 1500, 2400}, blue[3] = {1600, 2200, 1300};
  for (std::size_t i = 0; i < 3; ++i) {
    put_levels(v, table[i].first, red[i], 1024, 1024, blue[i]);
    v[table[i].second] = kelvin[i];
  }
  return v;
}

TEST(CanonColorData, ReadsByteEntriesInTheMakerNotesOrder) {
  // Five bytes give two 16-bit values; the odd last byte is dropped.
  tovira_tiff::TiffEntry entry{raw_test::undefined({0x12, 0x34, 0x56, 0x78, 0x9A}), 0, 16385};
  EXPECT_EQ(tovira_raw::entry_u16_values(entry, true), (Values{0x1234, 0x5678}));
  EXPECT_EQ(tovira_raw::entry_u16_values(entry, false), (Values{0x3412, 0x7856}));
  tovira_tiff::Ifd maker;
  maker.entries.push_back({raw_test::shorts({10, 20}), 0, 16385});
  EXPECT_EQ(canon::color_data(maker, false), (Values{10, 20}));
  EXPECT_FALSE(canon::color_data(tovira_tiff::Ifd{}, false).has_value());
  EXPECT_FALSE(tovira_raw::entry_u16_values({raw_test::ascii("x"), 0, 1}, false).has_value());
}

TEST(CanonColorData, PresetTablesByVersion) {
  const tovira_raw::WbPresetTable v2{{{83, 87}, {88, 92}, {93, 97}, {98, 102}, {113, 117}}};
  const tovira_raw::WbPresetTable v10a{{{103, 107}, {108, 112}, {113, 117}, {118, 122}, {133, 137}}};
  const tovira_raw::WbPresetTable v10b{{{128, 132}, {133, 137}, {138, 142}, {143, 147}, {158, 162}}};
  const tovira_raw::WbPresetTable vm4{{{95, 102}, {111, 118}, {119, 126}, {127, 134}, {151, 158}}};
  auto presets = cr2::color_data_wb_presets(color_data_list(5, 200, v2));
  ASSERT_TRUE(presets.has_value());
  ASSERT_EQ(presets->presets.size(), 3u);
  EXPECT_EQ(presets->presets[0].temperature, 3200);  // sorted by temperature
  EXPECT_FLOAT_EQ(presets->presets[0].red, 1500.0f / 1024);
  EXPECT_FLOAT_EQ(presets->presets[2].blue, 1300.0f / 1024);
  EXPECT_TRUE(cr2::color_data_wb_presets(color_data_list(-4, 200, vm4)).has_value());

  // Version 10: value 107 = 5200 picks the first layout even when 132 is also 5200.
  Values both = color_data_list(10, 200, v10a);
  // The second layout would find only zeros at its level positions from 128 on, so getting three
  // presets proves that the first one was read.
  both[132] = 5200;
  presets = cr2::color_data_wb_presets(both);
  ASSERT_TRUE(presets.has_value());
  EXPECT_EQ(presets->presets.size(), 3u);
  EXPECT_TRUE(cr2::color_data_wb_presets(color_data_list(10, 200, v10b)).has_value());
  // Value 107 is 0 and position 132 lies past the 120 values, so neither layout of version 10 can
  // be recognised.
  Values neither(120, 0);
  neither[0] = 10;
  EXPECT_FALSE(cr2::color_data_wb_presets(neither).has_value());
  for (const std::int16_t version : {0, 16, 17, -3})
    EXPECT_FALSE(cr2::color_data_wb_presets(color_data_list(version, 200, v2)).has_value()) << version;
  EXPECT_FALSE(cr2::color_data_wb_presets({}).has_value());
  // Positions beyond the list: nothing.
  EXPECT_FALSE(cr2::color_data_wb_presets(color_data_list(5, 116, v2)).has_value());
}

// Each case spoils one of three presets. The two that remain are too few, so the whole result is
// empty rather than a shorter table.
TEST(CanonColorData, PresetsFailingTheLevelTestsOrTheRunAreDropped) {
  const tovira_raw::WbPresetTable v2{{{83, 87}, {88, 92}, {93, 97}, {98, 102}, {113, 117}}};
  struct Case {
    const char* name;
    void (*spoil)(Values&);
  };
  // The last case breaks the trend instead of a single preset's levels: red at 5200 K becomes 1400
  // / 1024, below the 1500 / 1024 at 3200 K.
  const Case cases[] = {
      {"greens 5 % apart", [](Values& v) { put_levels(v, 83, 2000, 1000, 1060, 1600); }},
      {"21000 K", [](Values& v) { v[87] = 21000; }},
      {"5200 K red below 3200 K", [](Values& v) { v[83] = 1400; }},
  };
  for (const Case& c : cases) {
    Values v = color_data_list(5, 200, v2);
    c.spoil(v);
    EXPECT_FALSE(cr2::color_data_wb_presets(v).has_value()) << c.name;  // two presets left
  }
}

TEST(CanonColorData, AsShotLevelsByPosition) {
  Values v(120, 0);
  put_levels(v, 25, 1000, 1024, 1024, 1000);
  // Both positions hold valid levels, and 63 is preferred: 2048 / 1024 and 512 / 1024. Once it is
  // zeroed below, position 25 supplies the result.
  put_levels(v, 63, 2048, 1024, 1024, 512);
  EXPECT_EQ(canon::as_shot_wb(v), (AsShotWb{2.0f, 1.0f, 0.5f}));
  put_levels(v, 63, 0, 0, 0, 0);
  EXPECT_EQ(canon::as_shot_wb(v), (AsShotWb{1000.0f / 1024, 1.0f, 1000.0f / 1024}));
  // 74 values: 63, 25, 24 and 34 fail and 71 lies beyond, so the valid levels at 69 are never
  // reached.
  Values short_list(74, 0);
  put_levels(short_list, 69, 1000, 1024, 1024, 1000);
  EXPECT_FALSE(canon::as_shot_wb(short_list).has_value());
  // Levels at 63 need index 66, but the list ends at 65. The result is empty although positions 25
  // to 28 hold four equal levels.
  EXPECT_FALSE(canon::as_shot_wb(Values(66, 1000)).has_value());
}

TEST(CanonSensor, CfaFromModelId) {
  // GBRG needs both the flag and this model id; changing either one alone gives RGGB.
  EXPECT_EQ(cr2::cfa_pattern(true, 0x80000250).first, tovira_raw::CfaPattern::from_name("GBRG"));
  EXPECT_EQ(cr2::cfa_pattern(false, 0x80000250).first, tovira_raw::CfaPattern::from_name("RGGB"));
  EXPECT_EQ(cr2::cfa_pattern(true, 0x80000001).first, tovira_raw::CfaPattern::from_name("RGGB"));
  EXPECT_TRUE(cr2::cfa_pattern(false, 0).second);
}

TEST(CanonSensor, DarkColumnsOfTheLeftBorder) {
  // Columns 0 to 7 are dark at 512 and columns 8 to 19 bright at 3000, so the dark border ends at
  // column 8.
  const std::size_t stride = 20, rows = 10;
  std::vector<std::uint16_t> samples(stride * rows, 512);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 8; c < stride; ++c) samples[r * stride + c] = 3000;
  EXPECT_EQ(tovira_raw::strided_sample_means(samples, stride, 12, 0, rows, 16383),
            (std::pair<std::size_t, std::size_t>{2, 6}));
  // Five columns are too few to measure, even though all of them are dark.
  EXPECT_EQ(tovira_raw::strided_sample_means(samples, stride, 5, 0, rows, 16383),
            (std::pair<std::size_t, std::size_t>{0, 0}));
  EXPECT_EQ(tovira_raw::strided_sample_means(samples, stride, 8, 0, rows, 16383),
            (std::pair<std::size_t, std::size_t>{2, 6}));  // all dark: one past the last column
  EXPECT_EQ(tovira_raw::strided_sample_means(samples, stride, 12, rows, 4, 16383),
            (std::pair<std::size_t, std::size_t>{0, 0}));  // no rows in the samples
}

TEST(CanonSensor, RectanglesFromEdgesAndAspect) {
  // The edges are left, top, right, bottom, with right and bottom inclusive: 101 - 2 + 1 = 100
  // wide and 53 - 4 + 1 = 50 high.
  EXPECT_EQ(canon::rect_from_edges({2, 4, 101, 53}, 200, 100), (RawRect{2, 4, 100, 50}));
  // Edges past the 200 x 100 image are cut to it: 200 - 2 = 198 and 100 - 4 = 96.
  EXPECT_EQ(canon::rect_from_edges({2, 4, 500, 500}, 200, 100), (RawRect{2, 4, 198, 96}));
  EXPECT_FALSE(canon::rect_from_edges({10, 4, 9, 53}, 200, 100).has_value());
  EXPECT_FALSE(canon::rect_from_edges({200, 4, 300, 53}, 200, 100).has_value());

  tovira_tiff::Ifd maker;
  // After the first value come width, height, left and top. Left and top count from the given
  // rectangle, so the crop starts at 2 + 10 = 12 and 4 + 5 = 9. A rectangle 89 wide fails because
  // 10 + 80 = 90.
  maker.entries.push_back({raw_test::longs({0, 80, 40, 10, 5}), 0, 154});
  EXPECT_EQ(canon::aspect_crop(&maker, {2, 4, 100, 50}), (RawRect{12, 9, 80, 40}));
  EXPECT_FALSE(canon::aspect_crop(&maker, {2, 4, 89, 50}).has_value());  // wider than the rectangle
  EXPECT_FALSE(canon::aspect_crop(nullptr, {2, 4, 100, 50}).has_value());
  maker.entries[0] = {raw_test::longs({0, 1, 40, 10, 5}), 0, 154};
  EXPECT_FALSE(canon::aspect_crop(&maker, {2, 4, 100, 50}).has_value());
  EXPECT_EQ(cr2::bad_frame_size_error(), tovira_raw::RawError::corrupt("bad CR2 frame size"));
}

}  // namespace
