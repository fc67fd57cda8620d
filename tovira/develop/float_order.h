// The total order of floats as a signed integer key: -NaN < -inf < ... < -0 < +0 < ... < +inf <
// NaN, each bit pattern its own key.
#pragma once

#include <bit>
#include <cstdint>

namespace tovira_develop {

inline std::int32_t total_order_key(float v) {
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace tovira_develop
