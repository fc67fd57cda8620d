#include "base/cube_root.h"
#include "base/fminmax.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
bool signalling(float x) { return x != x && (bits(x) & 0x00400000u) == 0; }
float quieted(float x) { return std::bit_cast<float>(bits(x) | 0x00400000u); }

// The inline forms stand in for the library calls in per-pixel loops whose results must not
// move by a bit: every pair of a table of awkward operands (both zeros, quiet and signalling
// NaNs of both signs and other payloads, infinities, a subnormal) gives the library's very bits,
// save the three kinds of pair the header names, where each side gives what it says; the select
// forms give the inline forms' bits for every pair.
TEST(FMinMax, TheLibrarysBitsSaveWhereTheHeaderSaysOtherwise) {
  using Pick = float (*)(float, float);
  // Called through volatile pointers, so the compiler neither folds the calls nor swaps their
  // arguments (it takes std::fmax(a, b) for fmaxf(b, a) where it optimises).
  Pick volatile library_max = ::fmaxf;
  Pick volatile library_min = ::fminf;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.5f, nan, -nan,
                          std::bit_cast<float>(0x7FC00001u), std::bit_cast<float>(0x7FA00000u),
                          std::bit_cast<float>(0xFF800001u), inf, -inf, 1e-40f, -3.0e38f, 3e38f};
  struct Form {
    const char* name;
    Pick library, inline_form, select;
  };
  const Form forms[] = {
      {"max", library_max, [](float a, float b) { return base::fmax(a, b); },
       [](float a, float b) { return base::fmax_select(a, b); }},
      {"min", library_min, [](float a, float b) { return base::fmin(a, b); },
       [](float a, float b) { return base::fmin_select(a, b); }},
  };
  int zeros = 0, nan_pairs = 0, signalling_pairs = 0;
  for (const Form& form : forms) {
    for (const float a : values) {
      for (const float b : values) {
        const std::uint32_t got = bits(form.inline_form(a, b)), library = bits(form.library(a, b));
        SCOPED_TRACE(::testing::Message() << form.name << " of " << std::hex << bits(a) << ", " << bits(b));
        EXPECT_EQ(bits(form.select(a, b)), got);
        if (a == 0.0f && b == 0.0f && bits(a) != bits(b)) {
          ++zeros;
          EXPECT_EQ(got, bits(a));
          EXPECT_EQ(library, bits(b));
        } else if (a != a && b != b) {
          ++nan_pairs;
          EXPECT_EQ(got, bits(b));
          EXPECT_EQ(library, bits(quieted(a)));
        } else if (signalling(a) || signalling(b)) {
          ++signalling_pairs;
          EXPECT_EQ(got, bits(signalling(a) ? b : a));
          EXPECT_EQ(library, bits(quieted(signalling(a) ? a : b)));
        } else {
          EXPECT_EQ(got, library);
        }
      }
    }
  }
  EXPECT_EQ(zeros, 4);
  EXPECT_EQ(nan_pairs, 2 * 25);
  EXPECT_EQ(signalling_pairs, 2 * 2 * 2 * 11);
}

// Every 251st float bit pattern (all signs, zeros, subnormals, infinities and NaNs among them),
// the ends of the inline range and every exponent's first and last mantissa (every remainder of
// the exponent by 3, both signs of the exponent): the library's bits. (Every pattern was
// compared once.)
TEST(CubeRoot, GivesTheLibrarysBits) {
  std::uint64_t differ = 0;
  const auto check = [&](float x) {
    volatile float vx = x;
    const float want = std::cbrt(static_cast<float>(vx));
    if (std::bit_cast<std::uint32_t>(base::cube_root(x)) != std::bit_cast<std::uint32_t>(want)) {
      if (++differ < 5) ADD_FAILURE() << x;
    }
  };
  for (std::uint64_t u = 0; u <= 0xFFFFFFFFu; u += 251)
    check(std::bit_cast<float>(static_cast<std::uint32_t>(u)));
  for (const float x :
       {1.17549435e-38f, 1.8446744e19f, std::nextafter(1.8446744e19f, 0.0f), 0.008856f, 1.0f, 8.0f})
    check(x);
  for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
    check(std::bit_cast<float>(exponent << 23));
    check(std::bit_cast<float>((exponent << 23) | 0x007FFFFFu));
  }
  EXPECT_EQ(differ, 0u);
}

}  // namespace
