#include "tovira/develop/sensor/opcode_lists.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace opcodes = tovira_develop::sensor::opcodes;
namespace op = tovira_raw::opcode;
using sandrel_raster::Rgb32f;
using tovira_raw::DngOpcode;
using tovira_raw::OpcodeArea;

OpcodeArea whole(std::uint32_t w, std::uint32_t h, std::uint32_t planes = 1) {
  return {0, 0, h, w, 0, planes, 1, 1};
}

// A table that adds one to the 16-bit value.
DngOpcode add_one_table(OpcodeArea area) {
  op::MapTable t;
  t.area = area;
  t.table.resize(65536);
  for (std::size_t i = 0; i < t.table.size(); ++i)
    t.table[i] = static_cast<std::uint16_t>(std::min<std::size_t>(i + 1, 65535));
  return {t};
}

DngOpcode scale_rows(OpcodeArea area, std::vector<float> scales) {
  op::ScalePerRow s;
  s.area = area;
  s.values = std::move(scales);
  return {s};
}

TEST(DngOpcodes, WorkBudgetSkipsWhatOverrunsIt) {
  std::vector<float> px(4, 100.0f);
  std::vector<DngOpcode> forty(40, add_one_table(whole(2, 2)));
  opcodes::apply_dng_opcodes(forty, px, 2, 2, 1, std::nullopt, 65535.0f);
  for (float v : px) EXPECT_FLOAT_EQ(v, 132.0f);

  // 31 passes leave room for 4 samples: a two-coefficient polynomial (8) is skipped, a table over
  // one sample still runs, and an area on a plane the buffer lacks costs and does nothing.
  std::vector<DngOpcode> list(31, add_one_table(whole(2, 2)));
  op::MapPolynomial poly;
  poly.area = whole(2, 2);
  poly.coefficients = {0.0, 2.0};
  list.push_back({poly});
  list.push_back(add_one_table({0, 0, 1, 4, 1, 1, 1, 1}));  // plane 1 of a one-plane buffer
  list.push_back(add_one_table({1, 1, 2, 2, 0, 1, 1, 1}));  // pixel (1, 1)
  std::vector<float> px2(4, 100.0f);
  opcodes::apply_dng_opcodes(list, px2, 2, 2, 1, std::nullopt, 65535.0f);
  const float expect[] = {131.0f, 131.0f, 131.0f, 132.0f};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(px2[i], expect[i]) << i;
}

TEST(DngOpcodes, MapTableAndPolynomialValues) {
  op::MapTable t;
  t.area = whole(5, 1);
  t.table = {7, 100, 200, 300, 400};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // White 65535: value i reads entry i; NaN and negative read entry 0, past the table the last.
  std::vector<float> px = {nan, -3.0f, 2.0f, 3.0f, 9000.0f};
  opcodes::apply_dng_opcodes(std::vector<DngOpcode>{{t}}, px, 5, 1, 1, std::nullopt, 65535.0f);
  const float expect[] = {7.0f, 7.0f, 200.0f, 300.0f, 400.0f};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(px[i], expect[i]) << i;

  // Levelled samples (white 1): 0.5 -> 1 + 2 x 0.5 + 4 x 0.25 = 3.
  op::MapPolynomial poly;
  poly.area = whole(1, 1);
  poly.coefficients = {1.0, 2.0, 4.0};
  std::vector<float> one = {0.5f};
  opcodes::apply_dng_opcodes(std::vector<DngOpcode>{{poly}}, one, 1, 1, 1, std::nullopt, 1.0f);
  EXPECT_FLOAT_EQ(one[0], 3.0f);
}

TEST(DngOpcodes, GainMapSpacingAndOrigin) {
  op::GainMap g;
  g.area = whole(4, 2);
  g.points_v = g.points_h = 2;
  g.map_planes = 1;
  g.gains = {2, 3, 5, 7};
  g.spacing_v = 0.0;  // every row reads map row 0
  g.spacing_h = 1.0;
  g.origin_h = 0.5;   // columns 0 to 2 lie left of the origin: map column 0
  std::vector<float> px(8, 1.0f);
  opcodes::apply_dng_opcodes(std::vector<DngOpcode>{{g}}, px, 4, 2, 1, std::nullopt, 1.0f);
  EXPECT_EQ(px, (std::vector<float>{2, 2, 2, 2.25f, 2, 2, 2, 2.25f}));
  g.spacing_v = -1.0;
  std::vector<float> px2(8, 1.0f);
  opcodes::apply_dng_opcodes(std::vector<DngOpcode>{{g}}, px2, 4, 2, 1, std::nullopt, 1.0f);
  EXPECT_EQ(px2, px);
}

TEST(DngOpcodes, PerRowPitchAndTableEnd) {
  // Rows 1 and 3 of four, plane 1 of two: row 1 reads scale 0, row 3 lies past the table.
  std::vector<float> px(8, 1.0f);
  const std::vector<DngOpcode> list = {scale_rows({1, 0, 4, 1, 1, 1, 2, 1}, {3.0f})};
  opcodes::apply_dng_opcodes(list, px, 1, 4, 2, std::nullopt, 1.0f);
  EXPECT_EQ(px, (std::vector<float>{1, 1, 1, 3, 1, 1, 1, 1}));

  op::DeltaPerColumn d;
  d.area = {0, 0, 1, 4, 0, 1, 1, 2};  // columns 0 and 2
  d.values = {0.5f, 0.25f};
  std::vector<float> row(4, 0.0f);
  opcodes::apply_dng_opcodes(std::vector<DngOpcode>{{d}}, row, 4, 1, 1, std::nullopt, 2.0f);
  EXPECT_EQ(row, (std::vector<float>{1.0f, 0.0f, 0.5f, 0.0f}));  // delta times white
}

TEST(DngOpcodes, VignetteNormalisesByTheFarthestCorner) {
  op::FixVignetteRadial v;
  v.k0 = 1.0;
  v.cx = -1.0;  // centre at (-2, 0) on a 2 x 1 buffer: farthest corner (2, 1), r^2 = 17
  v.cy = 0.0;
  std::vector<float> px = {1.0f, 1.0f, 2.0f, 2.0f};  // two planes
  opcodes::apply_dng_opcodes(std::vector<DngOpcode>{{v}}, px, 2, 1, 2, std::nullopt, 1.0f);
  const float g0 = static_cast<float>(1.0 + (2.5 * 2.5 + 0.25) / 17.0);
  const float g1 = static_cast<float>(1.0 + (3.5 * 3.5 + 0.25) / 17.0);
  const float expect[] = {g0, g0, 2.0f * g1, 2.0f * g1};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(px[i], expect[i]) << i;
}

TEST(DngOpcodes, BadPixels) {
  // A constant-valued photosite on a 5 x 5 mosaic with a 2 x 2 pattern is the mean of the
  // same-colour neighbours two positions away.
  std::vector<float> px(25);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<float>(i);
  px[12] = 0.0f;
  px[0] = 1.0f;
  const auto cfa = tovira_raw::CfaPattern::from_name("RGGB");
  const std::vector<DngOpcode> fix = {{op::FixBadPixelsConstant{0, 0}}};
  opcodes::apply_dng_opcodes(fix, px, 5, 5, 1, cfa, 65535.0f);
  EXPECT_FLOAT_EQ(px[12], (10 + 14 + 2 + 22 + 1 + 24 + 20 + 4) / 8.0f);

  // Three planes: the constant opcode finds nothing.
  std::vector<float> rgb(12, 0.0f);
  rgb[0] = 5.0f;
  const auto before = rgb;
  opcodes::apply_dng_opcodes(fix, rgb, 2, 2, 3, std::nullopt, 65535.0f);
  EXPECT_EQ(rgb, before);

  // A corner averages only its inside, unlisted candidates; one whose candidates are all listed
  // or outside keeps its value; the rectangle is clipped to the buffer.
  std::vector<float> grid = {1, 2, 3,  //
                             4, 5, 6,  //
                             7, 8, 9};
  op::FixBadPixelsList list;
  list.points = {{0, 0}, {9, 9}};
  list.rects = {{1, 1, 9, 9}};  // (1, 1) to (2, 2)
  opcodes::apply_dng_opcodes(std::vector<DngOpcode>{{list}}, grid, 3, 3, 1, std::nullopt, 1.0f);
  EXPECT_FLOAT_EQ(grid[0], (2.0f + 4.0f) / 2.0f);  // (1, 1) is listed
  EXPECT_FLOAT_EQ(grid[4], (4 + 2 + 7 + 3) / 4.0f);
  EXPECT_FLOAT_EQ(grid[5], (3 + 2) / 2.0f);
  EXPECT_FLOAT_EQ(grid[8], 9.0f);  // every candidate listed or outside

  std::vector<float> lone = {3.0f, 4.0f};
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> both = {{0, 0}, {1, 0}};
  opcodes::repair_bad_pixels(lone, 2, 1, 1, std::nullopt, both);
  EXPECT_EQ(lone, (std::vector<float>{3.0f, 4.0f}));
}

Rgb32f ramp(std::size_t w, std::size_t h) {
  Rgb32f im{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (std::size_t i = 0; i < im.data.size(); ++i) im.data[i] = static_cast<float>(i % 17) * 0.1f;
  return im;
}

DngOpcode warp2(bool optional_flag) {
  op::WarpRectilinear2 w;
  tovira_raw::Polynomial p;
  p.kr[0] = 1.0;
  w.planes = {p};
  w.optional = optional_flag;
  return {w};
}

DngOpcode magnify() {
  op::WarpRectilinear w;
  w.planes = {{0.5, 0, 0, 0, 0, 0}};
  return {w};
}

TEST(RgbOpcodes, EightAppliedAtMost) {
  Rgb32f im{sandrel_raster::FloatBuffer(3 * 2 * 2, 1.0f), 2, 2};
  std::vector<DngOpcode> list;
  for (int i = 0; i < 9; ++i) {
    list.push_back(scale_rows(whole(2, 2, 3), {2.0f, 2.0f}));
    list.push_back({op::Opaque{99, 0, {}}});  // not counted
  }
  opcodes::apply_rgb_opcodes(list, im);
  for (float v : im.data) EXPECT_FLOAT_EQ(v, 256.0f);
}

TEST(RgbOpcodes, WarpAfterAnOptionalWarpIsSkipped) {
  const Rgb32f src = ramp(9, 7);
  Rgb32f kept = src;
  opcodes::apply_rgb_opcodes(std::vector<DngOpcode>{warp2(true), magnify()}, kept);
  EXPECT_EQ(kept, src);  // the identity warp samples every pixel's own centre

  Rgb32f warped = src;
  opcodes::apply_rgb_opcodes(std::vector<DngOpcode>{warp2(false), magnify()}, warped);
  Rgb32f direct = src;
  opcodes::apply_rgb_opcodes(std::vector<DngOpcode>{magnify()}, direct);
  EXPECT_NE(warped, src);
  EXPECT_EQ(warped, direct);

  // Only the opcode right after the optional warp is skipped.
  Rgb32f later = src;
  opcodes::apply_rgb_opcodes(
      std::vector<DngOpcode>{warp2(true), scale_rows(whole(9, 7, 3), {}), magnify()}, later);
  EXPECT_EQ(later, direct);
}

TEST(RgbOpcodes, PixelOpcodesActOnAllThreePlanes) {
  // A bad-pixel list on the RGB image uses neighbours at distance 1.
  Rgb32f im = ramp(3, 3);
  op::FixBadPixelsList list;
  list.points = {{1, 1}};
  Rgb32f expect = im;
  for (std::size_t c = 0; c < 3; ++c) {
    float sum = 0;
    for (std::size_t i : {3u, 5u, 1u, 7u, 0u, 8u, 6u, 2u}) sum += im.data[3 * i + c];
    expect.data[3 * 4 + c] = sum / 8.0f;
  }
  opcodes::apply_rgb_opcodes(std::vector<DngOpcode>{{list}}, im);
  EXPECT_EQ(im, expect);
}

}  // namespace
