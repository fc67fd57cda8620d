/*
 * Checks the CFA pattern and black-level types: shifting, lookup, naming and the fallbacks for
 * incomplete data. Colours are coded 0 for R, 1 for G and 2 for B, and both lookups wrap
 * coordinates at the size of the repeating cell.
 */
#include "tovira/raw/cfa.h"

#include <gtest/gtest.h>

namespace {

using tovira_raw::CellLevels;
using tovira_raw::CfaPattern;
using tovira_raw::cfa_pattern_text;

TEST(CfaPattern, OffsetsRebaseThePattern) {
  const CfaPattern rggb = CfaPattern::from_name("RGGB");
  const struct {
    std::uint64_t dx, dy;
    const char* text;
  } cases[] = {{1, 0, "GRBG"}, {0, 1, "GBRG"}, {1, 1, "BGGR"}, {2, 2, "RGGB"}, {3, 5, "BGGR"}};
  for (const auto& c : cases) {
    // The shift goes into the colours and the origin stays 0. Offsets wrap at the cell size, so
    // (3, 5) acts like (1, 1).
    const CfaPattern p = rggb.offset_colors(c.dx, c.dy);
    EXPECT_EQ(cfa_pattern_text(p), c.text) << c.dx << "," << c.dy;
    EXPECT_EQ(p.origin_x, 0u);
    EXPECT_EQ(p.width, 2u);
  }
}

TEST(CfaPattern, OriginShiftsTheLookup) {
  CfaPattern p = CfaPattern::from_name("RGGB");
  p.origin_x = 1;
  EXPECT_EQ(p.color_at(0, 0), 1);
  EXPECT_EQ(p.color_at(1, 0), 0);
  EXPECT_EQ(cfa_pattern_text(p), "GRBG");
  // Moving a pattern defined at an area's origin (1, 1) back to the image origin.
  const CfaPattern at_area = CfaPattern::from_name("RGGB");
  // The shift back is the rest of the period: (2 - 1 % 2) % 2 = 1. Together with the area's own
  // offset of 1 it makes a full period of 2.
  const CfaPattern back = at_area.offset_colors((2 - 1 % 2) % 2, (2 - 1 % 2) % 2);
  EXPECT_EQ(back.offset_colors(1, 1), at_area);
}

TEST(CfaPattern, NamesParseOnlyFourCapitalLetters) {
  EXPECT_EQ(CfaPattern::from_name("GBRG").colors, (std::vector<std::uint8_t>{1, 2, 0, 1}));
  for (const char* bad : {"RGBX", "rggb", "RGB", "RGGBR", ""}) {
    EXPECT_FALSE(CfaPattern::parse_name(bad)) << bad;
    // parse_name reports a bad name, while from_name silently falls back to RGGB.
    EXPECT_EQ(CfaPattern::from_name(bad).colors, (std::vector<std::uint8_t>{0, 1, 1, 2})) << bad;
  }
}

TEST(CfaPattern, TextOfOddPatterns) {
  // An unknown colour code or a missing cell prints as "?", and a pattern with no width prints as
  // nothing.
  EXPECT_EQ(cfa_pattern_text(CfaPattern{{0, 1, 1, 3}, 2, 2, 0, 0}), "RGG?");
  EXPECT_EQ(cfa_pattern_text(CfaPattern{{}, 0, 2, 0, 0}), "");
  EXPECT_TRUE(CfaPattern({{}, 2, 0, 0, 0}).offset_colors(1, 1).colors.empty());
  EXPECT_EQ(cfa_pattern_text(CfaPattern{{0, 1}, 2, 2, 0, 0}), "RG??");
}

TEST(CfaPattern, StandardXTrans) {
  const CfaPattern x = CfaPattern::standard_xtrans();
  EXPECT_EQ(x.width, 6u);
  EXPECT_EQ(x.height, 6u);
  EXPECT_EQ(cfa_pattern_text(x), "GGRGGBGGBGGRBRGRBGGGBGGRGGRGGBRBGBRG");
  // Swapping x and y would give blue here instead of red, so these two lookups fix the argument
  // order.
  EXPECT_EQ(x.color_at(2, 0), 0);
  EXPECT_EQ(x.color_at(0, 2), 2);
}

TEST(CellLevels, UniformAndLookup) {
  const CellLevels u = CellLevels::uniform(512.0f);
  EXPECT_EQ(u.values, std::vector<float>{512.0f});
  EXPECT_TRUE(u.delta_h.empty() && u.delta_v.empty());
  EXPECT_EQ(u.repeat_width, 1u);
  EXPECT_EQ(u.repeat_height, 1u);
  EXPECT_EQ(CellLevels::zero(), CellLevels::uniform(0.0f));

  CellLevels l{{10, 20, 30, 40}, {1, 2}, {100}, 2, 2};
  // Cells repeat every 2 pixels, but deltas are indexed by the full column and row and count as 0
  // past their end.
  EXPECT_EQ(l.level_at(0, 0, 0, 1), 111.0f);  // cell 0 + delta_h[0] + delta_v[0]
  EXPECT_EQ(l.level_at(1, 1, 0, 1), 42.0f);   // cell 3 + delta_h[1]
  EXPECT_EQ(l.level_at(3, 2, 0, 1), 20.0f);   // cell 1, no deltas there
  EXPECT_EQ(l.level_at(0, 0, 5, 3), 111.0f);  // index out of range falls back to values[0]
}

}  // namespace
