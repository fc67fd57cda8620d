// Float to integer conversions that saturate instead of overflowing (a plain cast of an
// out-of-range float is undefined): NaN gives 0, values past the type's range its end.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace tovira_develop {

inline std::int64_t saturate_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

inline std::uint64_t saturate_u64(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

inline std::int32_t saturate_i32(double v) {
  const std::int64_t w = saturate_i64(v);
  if (w > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (w < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(w);
}

}  // namespace tovira_develop
