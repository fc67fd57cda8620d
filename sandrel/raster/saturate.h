// Float to integer conversions that saturate instead of overflowing (a plain cast of an
// out-of-range float is undefined): NaN gives 0, values past the type's range its end.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace sandrel_raster {

inline std::int64_t saturate_i64(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.223372e18f) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.223372e18f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

inline std::uint64_t saturate_u64(float v) {
  if (std::isnan(v) || v <= 0.0f) return 0;
  if (v >= 1.8446744e19f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

inline std::int32_t saturate_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace sandrel_raster
