/*
 * Checks the text form of doubles and floats in two ways: tables pin the exact spelling, and a
 * pseudo-random run confirms that the text parses back to the same bits. The tables go through
 * float_text, which yields a comparable string, and the random run through float_text_to, which
 * fills a caller's buffer and returns the end of the text.
 */
#include "base/float_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <cstring>

namespace base {
namespace {

TEST(FloatText, DoubleTable) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { double v; const char* text; };
  // The pairs around 1e-4 and 1e16 pin where the notation switches: 0.0001 stays plain but 9.9e-5
  // takes an exponent, and 9999999999999998.0 stays plain but 1e16 does not. Plain whole numbers
  // keep a ".0".
  const Case cases[] = {
      {0.0, "0.0"}, {-0.0, "-0.0"}, {1.0, "1.0"}, {6500.0, "6500.0"}, {100.0, "100.0"},
      {0.25, "0.25"}, {1.5, "1.5"}, {-2.5, "-2.5"}, {0.1, "0.1"}, {0.3, "0.3"},
      {1.0 / 3, "0.3333333333333333"}, {123.456, "123.456"},
      {1e-4, "0.0001"}, {0.00012, "0.00012"}, {9.9e-5, "9.9e-5"}, {1e-5, "1e-5"},
      {-6.1035156e-5, "-6.1035156e-5"}, {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"}, {2.5e16, "2.5e16"}, {1.7976931348623157e308, "1.7976931348623157e308"},
      {4.9406564584124654e-324, "5e-324"}, {-2.0000000000000004, "-2.0000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"}, {inf, "inf"}, {-inf, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.v), c.text) << c.text;
}

// Widening to double first would lengthen the text: 0.1f would come out as 0.10000000149011612.
TEST(FloatText, FloatUsesItsOwnShortestDigits) {
  struct Case { float v; const char* text; };
  const Case cases[] = {
      {0.1f, "0.1"}, {0.55f, "0.55"}, {-14.0f, "-14.0"}, {1.0f / 3, "0.33333334"},
      {6.1035156e-5f, "6.1035156e-5"}, {8.57e-5f, "8.57e-5"}, {1e16f, "1e16"},
      {16777216.0f, "16777216.0"}, {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.v), c.text) << c.text;
}

TEST(FloatText, ReadsBackToTheSameValue) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN text carries no payload bits, so the bitwise comparison below could not hold.
    if (!std::isfinite(v)) continue;
    char buf[kFloatTextMax];
    char* end = float_text_to(buf, v);
    ASSERT_LE(end - buf, static_cast<std::ptrdiff_t>(kFloatTextMax));
    double back = 0;
    std::from_chars(buf, end, back);
    // Comparing bytes also tells -0.0 from 0.0, which == treats as equal.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << std::string(buf, end);

    float f;
    const std::uint32_t fbits = static_cast<std::uint32_t>(bits);
    std::memcpy(&f, &fbits, sizeof f);
    if (!std::isfinite(f)) continue;
    end = float_text_to(buf, f);
    float fback = 0;
    std::from_chars(buf, end, fback);
    ASSERT_EQ(std::memcmp(&fback, &f, sizeof f), 0) << std::string(buf, end);
  }
}

}  // namespace
}  // namespace base
