/*
 * Checks a code-to-value curve at fixed points, for order and for being shared between accessors,
 * then compares a lens distortion lookup with results worked out by hand, including input past the
 * table's end.
 */
#include "tovira/raw/curves.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tovira/raw/sony_lens_curves.h"

namespace {

TEST(RawCurves, Arw6CodeCurve) {
  const auto& curve = tovira_raw::arw::arw6_code_curve();
  const struct {
    int code;
    int value;
  } cases[] = {{0, 0}, {1408, 1408}, {1409, 1409}, {1531, 1535}, {1532, 1536}, {4095, 39077}};
  for (const auto& c : cases) EXPECT_EQ(curve[std::size_t(c.code)], c.value) << c.code;
  for (std::size_t i = 1; i < curve.size(); ++i) ASSERT_GE(curve[i], curve[i - 1]) << i;
  // Addresses are compared, so both accessors must return the very same table and an equal copy
  // would fail.
  EXPECT_EQ(&tovira_raw::llvc::output_curve(), &curve);
  EXPECT_EQ(&tovira_raw::llvc::tone_expansion_table(), &curve);
}

TEST(RawCurves, SonyTableDistortion) {
  namespace lens = tovira_raw::arw_lens;
  const std::vector<double> table = {0.0, 10.0, 30.0};  // d = 0.5, h = 100, b = 2
  EXPECT_EQ(lens::table_distortion(table, 0.5, 100, 2, 0.0), 0.0);
  // x = 1.5: c = 0.75, e = 1.5, g = 20: 0.75 x 1.2.
  EXPECT_DOUBLE_EQ(lens::table_distortion(table, 0.5, 100, 2, 1.5), 0.75 * 1.2);
  // Beyond the table: e = 4, k capped at 1, g = 10 + 3 x 20 = 70.
  EXPECT_DOUBLE_EQ(lens::table_distortion(table, 0.5, 100, 2, 4.0), 2.0 * 1.7);
  // A one-entry table must give NaN, which needs isnan because NaN never equals itself.
  EXPECT_TRUE(std::isnan(lens::table_distortion(std::vector<double>{1.0}, 0.5, 100, 2, 1.0)));
  EXPECT_DOUBLE_EQ(lens::normalised_curve([](double r) { return r * r; }, 4.0, 0.5), 1.0);
}

}  // namespace
