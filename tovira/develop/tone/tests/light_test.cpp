#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tovira/develop/tone/tone.h"

namespace tovira_develop::tone {
namespace {

void expect_monotone(const Operator& op) {
  ASSERT_EQ(op.table.size(), kCurveTableSize);
  EXPECT_GE(op.table[0], 0.0f);
  for (std::size_t i = 1; i < op.table.size(); ++i) EXPECT_GE(op.table[i], op.table[i - 1]) << i;
}

TEST(OperatorTable, AmountsAndModes) {
  for (double a : {0.0, -0.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(operator_table(contrast_set(), a).has_value()) << a;
  }
  const auto c100 = operator_table(contrast_set(), 100);
  ASSERT_TRUE(c100.has_value());
  EXPECT_EQ(operator_table(contrast_set(), 250)->table, c100->table);
  EXPECT_EQ(operator_table(contrast_set(), -250)->table, operator_table(contrast_set(), -100)->table);
  EXPECT_EQ(c100->mode, 0);
  EXPECT_EQ(c100->weight, 1.0f);
  // Zero ends: black stays black; the curve ends at 0 offset, so white stays white.
  EXPECT_EQ(c100->table[0], 0.0f);
  EXPECT_FLOAT_EQ(c100->table[1023], 1.0f);
  // Positive contrast lowers the darks (the stored offsets there are negative).
  EXPECT_LT(c100->table[100], std::pow((100 / 1023.0 + 0.055) / 1.055, 2.4));

  // At full amount the response is 1: the table is the sRGB decoding of t +- the offset curve,
  // read here between the breakpoints 0.5 and 0.65 of the positive and negative halves.
  auto decode = [](double f) { return std::pow((f + 0.055) / 1.055, 2.4); };
  const double t = 512.0 / 1023.0;
  const double f = (t - 0.5) / 0.15;
  const double up = -0.007856500339789655 + (0.08463087858854193 + 0.007856500339789655) * f;
  const double down = -0.00906946010144 + (0.056653920573147026 + 0.00906946010144) * f;
  EXPECT_FLOAT_EQ(c100->table[512], static_cast<float>(decode(t + up)));
  EXPECT_FLOAT_EQ(operator_table(contrast_set(), -100)->table[512],
                  static_cast<float>(decode(t - down)));

  for (double a : {-100.0, -30.0, 5.0, 60.0}) {
    expect_monotone(*operator_table(contrast_set(), a));
    const auto b = operator_table(blacks_set(), a);
    expect_monotone(*b);
    EXPECT_EQ(b->mode, 2);
    const double logit = a > 0 ? 0.6007994346537187 : 22.053184691621333;
    EXPECT_FLOAT_EQ(b->weight, static_cast<float>(1.0 / (1.0 + std::exp(-logit))));
  }

  // A set of the wrong length gives nothing.
  const double short_values[25] = {};
  EXPECT_FALSE(operator_table(OperatorSet{0, true, short_values}, 50).has_value());
  const double kind1[26] = {};
  const auto lum = operator_table(OperatorSet{1, false, kind1}, 50);
  ASSERT_TRUE(lum.has_value());
  EXPECT_EQ(lum->mode, 1);
  EXPECT_EQ(lum->weight, 0.0f);
}

TEST(AmountTables, WhenTheyApply) {
  KernelSettings s;
  s.light.contrast = 20;
  s.light.blacks = -15;
  EXPECT_FALSE(amount_tables(s, false, true).has_value());
  EXPECT_FALSE(amount_tables(s, true, false).has_value());
  s.process = 3;
  EXPECT_FALSE(amount_tables(s, true, true).has_value());
  s.process = 4;
  const auto both = amount_tables(s, true, true);
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->operators.size(), 2u);
  EXPECT_EQ(both->operators[0].mode, 0);  // Contrast first
  EXPECT_EQ(both->operators[1].mode, 2);

  s.light.contrast = 0;
  const auto blacks = amount_tables(s, true, true);
  ASSERT_TRUE(blacks.has_value());
  ASSERT_EQ(blacks->operators.size(), 1u);
  EXPECT_EQ(blacks->operators[0].mode, 2);
  s.light.blacks = 0;
  EXPECT_FALSE(amount_tables(s, true, true).has_value());

  // Working white maps to ProPhoto white and back.
  const auto& m = both->to_prophoto;
  const auto& inv = both->from_prophoto;
  for (int r = 0; r < 3; ++r) {
    EXPECT_NEAR(m[r * 3] + m[r * 3 + 1] + m[r * 3 + 2], 1.0f, 1e-6f);
    for (int c = 0; c < 3; ++c) {
      float v = 0.0f;
      for (int k = 0; k < 3; ++k) v += m[r * 3 + k] * inv[k * 3 + c];
      EXPECT_NEAR(v, r == c ? 1.0f : 0.0f, 1e-6f);
    }
  }
}

}  // namespace
}  // namespace tovira_develop::tone
