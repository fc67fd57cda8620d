/*
 * Checks how DNG colour tags become colour data, mainly which values are dropped, limited or
 * replaced when they make no sense. Directories are assembled in memory and handed to
 * read_color_data as the main and the raw directory. The hue maps, tone curves and gain tables
 * also go straight to their own parsers, where wrong sizes and ranges are easier to provoke. A bad
 * value makes its own field absent or neutral and leaves the others readable.
 */
#include "tovira/raw/dng_color.h"

#include <bit>
#include <cmath>
#include <gtest/gtest.h>

#include "tovira/raw/tests/dng_writer.h"
#include "tovira/tiff/tiff.h"

namespace {

namespace rt = raw_test;
using tovira_tiff::Ifd;
using tovira_tiff::TiffEntry;
using tovira_tiff::TiffValue;

TiffEntry color_tag(std::uint16_t tag, TiffValue value) {
  TiffEntry e;
  e.tag = tag;
  e.value = std::move(value);
  return e;
}
// Doubles stand in for the rationals usual in these tags because they can also hold NaN, which the
// tests below rely on.
TiffValue doubles(std::vector<double> v) { return TiffValue::Double{std::move(v)}; }

// TIFF directories hold their entries in ascending tag order. Sorting here lets a test list tags
// by topic and still hand over a well-formed directory.
Ifd color_ifd(std::vector<TiffEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
  Ifd ifd;
  ifd.entries = std::move(entries);
  return ifd;
}

const std::vector<double> kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

TEST(DngColor, TagsAndChecks) {
  // Tags present in both directories are taken from the raw one. Those found only here, such as
  // the second matrix and the neutral colour, must still come through.
  const Ifd ifd0 = color_ifd({
      color_tag(50721, doubles({1, 0, 0, 0, 2, 0, 0, 0, 3})),  // shadowed by the raw directory's
      color_tag(50722, doubles(kIdentity)),
      color_tag(50778, TiffValue::Long{{70000}}),
      color_tag(50728, doubles({0.5, 1, 0.7})),
      color_tag(50730, doubles({-0.5})),
  });
  // The 50964 matrix is singular because its second row is twice its first, so it has no inverse.
  const Ifd raw = color_ifd({
      color_tag(50721, doubles({1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0})),  // four-colour: absent
      color_tag(50964, doubles({1, 2, 3, 2, 4, 6, 0, 0, 1})),           // singular: absent
      color_tag(50723, doubles({NAN, 0, 0, 0, 1, 0, 0, 0, 1})),
      color_tag(50727, doubles({0.5, 1, 0})),
      color_tag(50729, doubles({0.3457, 0.3585})),
      color_tag(51109, doubles({0.25})),
      color_tag(50732, doubles({16})),
      color_tag(50779, TiffValue::Ascii{"x"}),
  });
  const tovira_raw::RawColorData c = tovira_raw::dng::read_color_data(ifd0, raw, false);
  // The raw directory's matrix is refused for its 12 values, yet the usable one in the main
  // directory does not replace it: the choice of directory comes before the check.
  EXPECT_FALSE(c.color_matrix_1);
  ASSERT_TRUE(c.color_matrix_2);
  EXPECT_EQ((*c.color_matrix_2)[4], 1.0);
  EXPECT_FALSE(c.forward_matrix_1);
  EXPECT_FALSE(c.camera_calibration_1);
  EXPECT_FALSE(c.analog_balance);
  ASSERT_TRUE(c.as_shot_neutral);
  EXPECT_EQ((*c.as_shot_neutral)[2], 0.7);
  ASSERT_TRUE(c.as_shot_white_xy);
  // The exposure from one directory and the offset from the other are added: -0.5 + 0.25.
  EXPECT_DOUBLE_EQ(c.baseline_exposure, -0.25);
  EXPECT_EQ(c.baseline_sharpness, 16.0);
  // 70000 does not fit 16 bits and is held at the maximum instead of wrapping to 4464. The second
  // illuminant is text and reads as 0.
  EXPECT_EQ(c.calibration_illuminant_1, 65535);
  EXPECT_EQ(c.calibration_illuminant_2, 0);
  EXPECT_FALSE(c.wb_presets);

  // Each value fails differently: a white point with x = 1 leaves no room for y, NaN falls back to
  // the neutral exposure 0, and a sharpness of 16.5 lies just above the 16 accepted earlier.
  const Ifd odd = color_ifd({color_tag(50729, doubles({1.0, 0.35})), color_tag(50730, doubles({NAN})),
                             color_tag(50732, doubles({16.5}))});
  const auto d = tovira_raw::dng::read_color_data(Ifd{}, odd, false);
  EXPECT_FALSE(d.as_shot_white_xy);
  EXPECT_EQ(d.baseline_exposure, 0.0);
  EXPECT_FALSE(d.baseline_sharpness);
}

TEST(DngColor, HsvMapsAndToneCurve) {
  using tovira_raw::dng::build_hsv_map;
  // The count is right, 90 x 1 x 1 x 3 = 270, so it is the dimensions that are refused.
  EXPECT_FALSE(build_hsv_map(std::vector<std::uint64_t>{90, 1, 1}, std::vector<double>(270, 1.0), 0));
  std::vector<double> values(8100, 1.0);
  // Each entry is three numbers in a row, so index 1 is the second component of the first entry.
  values[1] = -2.0;
  const auto map = build_hsv_map(std::vector<std::uint64_t>{90, 30, 1}, values, 1);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->entries.size(), 2700u);
  EXPECT_EQ(map->entries[0][1], 0.0f);  // a negative scale is raised to 0
  EXPECT_FALSE(map->srgb_value);
  // The encoding argument is 1 here as in the 90 x 30 x 1 map, but it only takes effect when there
  // is more than one value division.
  EXPECT_TRUE(build_hsv_map(std::vector<std::uint64_t>{2, 2, 2}, std::vector<double>(24, 1.0), 1)->srgb_value);
  EXPECT_FALSE(build_hsv_map(std::vector<std::uint64_t>{90, 30, 1}, std::vector<double>(8099, 1.0), 0));

  using tovira_raw::dng::read_tone_curve;
  // The numbers are x, y pairs: three cannot be paired, two points may not share x = 0.5, and x =
  // 1.5 lies outside the curve's range.
  EXPECT_FALSE(read_tone_curve(std::vector<double>{0, 0, 1}));
  EXPECT_FALSE(read_tone_curve(std::vector<double>{0.5, 0, 0.5, 1}));
  EXPECT_FALSE(read_tone_curve(std::vector<double>{0, 0, 1.5, 1}));
  EXPECT_EQ(read_tone_curve(std::vector<double>{0, 0, 1, 1})->size(), 2u);
}

struct GainWriter {
  rt::Bytes b;
  bool be;
  void u32(std::uint32_t v) {
    // For the value 1 the bytes are 0, 0, 0, 1 when be is set and 1, 0, 0, 0 otherwise.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (be ? 8 * (3 - i) : 8 * i)));
  }
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  void f64(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(bits >> (be ? 8 * (7 - i) : 8 * i)));
  }
};

// Writes a grid of 2 x 1 points with 2 table entries each, hence 4 gains. A version 1 table is 64
// bytes of header and 4 floats, 80 bytes in all; version 2 puts 16 more header bytes before its
// 16-bit gains. The extra bytes come after a complete table.
rt::Bytes gain_table(bool be, bool v2, float gamma = 1.0f, std::size_t extra = 0) {
  GainWriter w{{}, be};
  w.u32(2);
  w.u32(1);
  w.f64(0.5);
  w.f64(1.0);
  w.f64(0.0);
  w.f64(0.0);
  w.u32(2);
  for (int i = 0; i < 5; ++i) w.f32(0.2f);
  if (v2) {
    w.u32(1);  // 16-bit values
    w.f32(gamma);
    // These are the lowest and the highest gain. A stored 0 becomes 1.0 and 65535 becomes 3.0,
    // with the others spread evenly between them.
    w.f32(1.0f);
    w.f32(3.0f);
    for (std::uint32_t v : {0u, 65535u, 32768u, 65535u}) {
      w.b.push_back(static_cast<std::uint8_t>(be ? v >> 8 : v));
      w.b.push_back(static_cast<std::uint8_t>(be ? v : v >> 8));
    }
  } else {
    for (float g : {1.0f, 1.5f, 2.0f, 2.5f}) w.f32(g);
  }
  w.b.resize(w.b.size() + extra);
  return w.b;
}

TEST(DngColor, GainTableMap) {
  using tovira_raw::dng::parse_gain_table_map;
  const auto v1 = parse_gain_table_map(gain_table(false, false), false, false);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->values, (std::vector<float>{1.0f, 1.5f, 2.0f, 2.5f}));
  EXPECT_EQ(v1->gamma, 1.0f);
  const auto v2 = parse_gain_table_map(gain_table(true, true), true, true);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->values[0], 1.0f);
  EXPECT_EQ(v2->values[1], 3.0f);
  // A single byte too many is refused, so the length must match the header's counts exactly.
  EXPECT_FALSE(parse_gain_table_map(gain_table(false, false, 1.0f, 1), false, false));
  EXPECT_FALSE(parse_gain_table_map(gain_table(false, true, 5.0f), false, true));

  // Through the tags: a big-endian table in a little-endian file is read on the retry; a
  // version-2 table with a bad gamma gives way to the version-1 tag.
  const Ifd retry = color_ifd({color_tag(52525, TiffValue::Undefined{gain_table(true, false)})});
  EXPECT_TRUE(tovira_raw::dng::read_color_data(Ifd{}, retry, false).profile.gain_table_map);
  const Ifd fallback = color_ifd({color_tag(52525, TiffValue::Undefined{gain_table(false, false)}),
                                  color_tag(52544, TiffValue::Undefined{gain_table(false, true, 5.0f)})});
  const auto c = tovira_raw::dng::read_color_data(fallback, fallback, false);
  ASSERT_TRUE(c.profile.gain_table_map);
  // The second gain tells the two tables apart: version 1 holds 1.5 there, version 2 would have
  // given 3.0.
  EXPECT_EQ(c.profile.gain_table_map->values[1], 1.5f);
}

}  // namespace
