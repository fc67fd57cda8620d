#include "tovira/raw/levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace shared = tovira_raw::shared;
using U16s = std::vector<std::uint16_t>;

TEST(Levels, WhiteLevelFromTheClippingPeak) {
  U16s spike, smooth, dim;
  for (int i = 0; i < 90'000; ++i) {
    spike.push_back(std::uint16_t(i % 8000));
    smooth.push_back(std::uint16_t(i * 16000 / 90'000));
    dim.push_back(std::uint16_t(i % 7000));
  }
  for (int i = 0; i < 10'000; ++i) {
    spike.push_back(15'800);
    dim.push_back(8'000);
  }
  for (int i = 0; i < 5; ++i) spike.push_back(15'780);
  const struct {
    const char* name;
    const U16s& samples;
    std::uint32_t bits;
    std::pair<std::uint8_t, float> expected;
  } cases[] = {
      {"spike", spike, 14, {3, 15'739.0f}},
      {"smooth highlights", smooth, 14, {4, 16'383.0f}},
      {"peak in the lower half", dim, 14, {4, 16'383.0f}},
      {"no samples", U16s{}, 12, {4, 4095.0f}},
      {"zero bits", U16s{0, 1, 1}, 0, {4, 1.0f}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shared::estimate_white_level(c.samples, c.bits), c.expected) << c.name;
}

TEST(Levels, MaskedAreaMeansPerCell) {
  // 4 x 3 image: value = 10 * row + column.
  U16s s;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) s.push_back(std::uint16_t(10 * y + x));
  auto [levels, code] = shared::masked_area_levels(s, 4, 0, 4, 0, 9, 1, 0);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(levels.repeat_width, 2u);
  // Column origin 1: cell column 0 holds odd image columns. Rows 0 and 2 are cell row 0.
  EXPECT_EQ(levels.values, (std::vector<float>{12.0f, 11.0f, 12.0f, 11.0f}));
  auto [thin, thin_code] = shared::masked_area_levels(s, 4, 0, 2, 0, 1, 0, 0);
  EXPECT_EQ(thin_code, 4);
  EXPECT_EQ(thin, tovira_raw::CellLevels::zero());
}

TEST(Levels, DarkCellLevels) {
  U16s s(200 * 100);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool odd_col = i % 200 % 2, odd_row = i / 200 % 2;
    s[i] = std::uint16_t(100 + odd_col * 10 + odd_row * 20 + i % 7);
  }
  s[0] = 5000;  // clamped to 4095, never the darkest
  auto levels = shared::dark_cell_levels(s, 200);
  EXPECT_EQ(levels.values, (std::vector<float>{100.0f, 110.0f, 120.0f, 130.0f}));
  EXPECT_EQ(shared::dark_cell_levels(U16s{1, 2}, 2), tovira_raw::CellLevels::zero());
}

TEST(Levels, SampleRowsAndLowNibble) {
  U16s column(3000);
  for (std::size_t i = 0; i < column.size(); ++i) column[i] = std::uint16_t(i);
  for (auto [h, step] : {std::pair{2000u, 3u}, std::pair{1024u, 3u}, std::pair{100u, 1u}}) {
    auto rows = shared::sample_rows(column, 1, 0, 10, 1, h);
    ASSERT_EQ(rows.size(), (h + step - 1) / step) << h;
    EXPECT_EQ(rows[1], 10 + step);
  }
  // Rows running past the samples are left out; an overflowing rectangle gives nothing.
  const auto cut = shared::sample_rows(column, 1000, 990, 0, 20, 3);
  ASSERT_EQ(cut.size(), 40u);  // the third row would end at 3,010
  EXPECT_EQ(cut.back(), 2009);
  EXPECT_EQ(shared::sample_rows(column, 1000, 0, 2, 4, 5), (U16s{2000, 2001, 2002, 2003}));
  EXPECT_TRUE(shared::sample_rows(column, 1, 0, std::numeric_limits<std::size_t>::max(), 1, 2).empty());

  U16s nibbles(14, 0x10);
  nibbles[0] = 0x11;
  nibbles[3] = 0x13;  // not looked at
  nibbles[7] = 0x1F;
  EXPECT_EQ(shared::count_low_nibble(nibbles, 7), 2u);
}

TEST(Levels, CurveFits) {
  auto exact = shared::tabulate_curve(
      [](double r) { return 2.0 * r - 0.5 * r * r * r + 0.25 * std::pow(r, 7); }, 1e-9, 1.0);
  ASSERT_TRUE(exact.has_value());
  EXPECT_NEAR((*exact)[0], 2.0, 1e-9);
  EXPECT_NEAR((*exact)[1], -0.5, 1e-9);
  EXPECT_NEAR((*exact)[2], 0.0, 1e-9);
  EXPECT_NEAR((*exact)[3], 0.25, 1e-9);
  EXPECT_FALSE(shared::tabulate_curve(
                   [](double r) { return r == 0.5 ? std::nan("") : r; }, 1.0, 1.0)
                   .has_value());
  // An even curve cannot be fitted within a tight tolerance, but can be over a short radius
  // limit with a loose one.
  EXPECT_FALSE(shared::tabulate_curve([](double r) { return std::cos(6 * r); }, 1e-3, 1.0));

  auto identity = shared::tabulate_polynomial(0, 0, 0, 1.0, 1500.0);
  ASSERT_TRUE(identity.has_value());
  EXPECT_NEAR((*identity)[0], 1500.0, 1e-3);
  for (int i = 1; i < 4; ++i) EXPECT_NEAR((*identity)[std::size_t(i)], 0.0, 1e-3);
  // Barrel distortion that turns back before the target: none.
  EXPECT_FALSE(shared::tabulate_polynomial(-0.5, 0, 0, 1.0, 1.0).has_value());
  EXPECT_FALSE(shared::tabulate_polynomial(0.1, 0, 0, 1.0, -1.0).has_value());
  // A gentle pincushion inverts to a polynomial whose value at 1 is the target's preimage.
  auto mild = shared::tabulate_polynomial(0.05, 0, 0, 1.0, 1.0);
  ASSERT_TRUE(mild.has_value());
  const double t = (*mild)[0] + (*mild)[1] + (*mild)[2] + (*mild)[3];
  EXPECT_NEAR(t * (1 + 0.05 * t * t), 1.0, 2e-3);
}

}  // namespace
