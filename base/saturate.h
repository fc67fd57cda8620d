// Float-to-integer conversion with saturation: a value beyond the target type's range gives its
// nearest end and NaN gives 0, where a plain cast would be undefined. Finite values inside the
// range are truncated toward zero, as a cast does.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>

namespace base {

template <std::integral T>
constexpr T saturate_cast(double v) {
  // 2^digits is the first value past the type's largest, exact in a double.
  constexpr double past_max = [] {
    double p = 1.0;
    for (int i = 0; i < std::numeric_limits<T>::digits; ++i) p *= 2.0;
    return p;
  }();
  if (v != v) return T{0};
  if (v >= past_max) return std::numeric_limits<T>::max();
  if constexpr (std::is_signed_v<T>) {
    if (v <= -past_max) return std::numeric_limits<T>::min();
  } else {
    if (v <= 0.0) return T{0};
  }
  return static_cast<T>(v);
}

// A product or sum of two u64 that stops at the largest value instead of wrapping: the size
// arithmetic of readers that must not trust the numbers in a file.
constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a
             ? std::numeric_limits<std::uint64_t>::max()
             : a * b;
}
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace base
