/*
 * Pins the edges of saturate_cast, sat_mul and sat_add, where plain conversion or arithmetic would
 * be undefined or wrap around.
 */
#include "base/saturate.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

TEST(Saturate, ClampsToTheTypeAndMapsNanToZero) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  using I64 = std::numeric_limits<std::int64_t>;
  using U64 = std::numeric_limits<std::uint64_t>;
  EXPECT_EQ(base::saturate_cast<std::int64_t>(kNan), 0);
  EXPECT_EQ(base::saturate_cast<std::int64_t>(kInf), I64::max());
  EXPECT_EQ(base::saturate_cast<std::int64_t>(-kInf), I64::min());
  // The largest int64 is about 9.22e18, so this finite value is already out of range.
  EXPECT_EQ(base::saturate_cast<std::int64_t>(9.3e18), I64::max());
  EXPECT_EQ(base::saturate_cast<std::int64_t>(-2.5), -2);
  EXPECT_EQ(base::saturate_cast<std::uint64_t>(kNan), 0u);
  EXPECT_EQ(base::saturate_cast<std::uint64_t>(-1.0), 0u);
  EXPECT_EQ(base::saturate_cast<std::uint64_t>(1.9e19), U64::max());
  // 2^63 fits uint64 but not int64; a conversion that passed through the signed type would fail
  // here.
  EXPECT_EQ(base::saturate_cast<std::uint64_t>(std::ldexp(1.0, 63)), std::uint64_t{1} << 63);
  EXPECT_EQ(base::saturate_cast<std::int32_t>(2147483648.0), 2147483647);
  // The fraction is cut off, not rounded, so 2147483647.9 is still in range.
  EXPECT_EQ(base::saturate_cast<std::int32_t>(2147483647.9), 2147483647);
  EXPECT_EQ(base::saturate_cast<std::int32_t>(-2147483649.0), -2147483647 - 1);
  EXPECT_EQ(base::saturate_cast<std::uint16_t>(65535.5), 65535);
  EXPECT_EQ(base::saturate_cast<std::uint16_t>(70000.0f), 65535);
}

TEST(Saturate, ProductsAndSumsStopAtTheLargestValue) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // A zero factor must give 0 without tripping the overflow check, and the call must work at
  // compile time.
  static_assert(base::sat_mul(0, kMax) == 0 && base::sat_mul(kMax, 0) == 0);
  EXPECT_EQ(base::sat_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 31), std::uint64_t{1} << 63);
  // 2^32 * 2^32 is 2^64, which would wrap to 0; the line before, at 2^63, still fits.
  EXPECT_EQ(base::sat_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 32), kMax);
  EXPECT_EQ(base::sat_mul(kMax, 1), kMax);
  EXPECT_EQ(base::sat_add(kMax - 1, 1), kMax);
  EXPECT_EQ(base::sat_add(kMax, 1), kMax);
  EXPECT_EQ(base::sat_add(2, 3), 5u);
}

}  // namespace
