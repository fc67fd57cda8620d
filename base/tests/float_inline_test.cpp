#include "base/cube_root.h"
#include "base/fminmax.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// The inline forms stand in for the library calls in per-pixel loops whose results must not
// move by a bit, so every pair of a table of awkward operands (both zeros, NaNs of both signs,
// infinities, a subnormal) must give the library's very bits.
TEST(FMinMax, EveryPairGivesTheLibrarysBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {0.0f, -0.0f,  1.0f, -1.0f, 0.5f,     2.5f, nan,
                          -nan, inf,    -inf, 1e-40f, -3.0e38f, 3e38f};
  for (const float a : values) {
    for (const float b : values) {
      // Through volatile, so the compiler calls the library rather than folding the call.
      volatile float va = a, vb = b;
      const float want_max = std::fmax(va, vb), want_min = std::fmin(va, vb);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(base::fmax(a, b)),
                std::bit_cast<std::uint32_t>(want_max))
          << a << ", " << b;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(base::fmin(a, b)),
                std::bit_cast<std::uint32_t>(want_min))
          << a << ", " << b;
    }
  }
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
