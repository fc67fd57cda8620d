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
  const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 2.5f, nan, -nan, inf, -inf, 1e-40f, 3e38f};
  for (const float a : values) {
    for (const float b : values) {
      // Through volatile, so the compiler calls the library rather than folding the call.
      volatile float va = a, vb = b;
      const float want_max = std::fmax(va, vb), want_min = std::fmin(va, vb);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(base::fmax(a, b)), std::bit_cast<std::uint32_t>(want_max))
          << a << ", " << b;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(base::fmin(a, b)), std::bit_cast<std::uint32_t>(want_min))
          << a << ", " << b;
    }
  }
}

}  // namespace
