// std::fmax and std::fmin that the compiler can inline and vectorise: the library calls are not
// inlined without relaxed floating-point rules, and in a per-pixel loop the calls cost more than
// the work. Each gives the larger (smaller) of two numbers and the number when the other is a
// NaN, and of two equal ones (so of -0 and +0) the first: the library's very bits for every pair,
// zeros of both signs and NaN pairs among them, as base's tests check.
#pragma once

#include <bit>
#include <cstdint>

namespace base {

inline float fmax(float a, float b) { return (a >= b || (b != b && a == a)) ? a : b; }
inline float fmin(float a, float b) { return (a <= b || (b != b && a == a)) ? a : b; }

// a where c holds, else b, as a mask over the bits: g++ folds chains of ?: into a many-way branch
// that it does not vectorise, and these stay selects.
[[gnu::always_inline]] inline float bit_select(bool c, float a, float b) {
  const std::uint32_t m = 0u - static_cast<std::uint32_t>(c);
  return std::bit_cast<float>((std::bit_cast<std::uint32_t>(a) & m) |
                              (std::bit_cast<std::uint32_t>(b) & ~m));
}
[[gnu::always_inline]] inline double bit_select(bool c, double a, double b) {
  const std::uint64_t m = 0u - static_cast<std::uint64_t>(c);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & m) |
                               (std::bit_cast<std::uint64_t>(b) & ~m));
}

// fmax and fmin as bit selects, for loops that must vectorise: the same results.
[[gnu::always_inline]] inline float fmax_select(float a, float b) {
  return bit_select((a >= b) | ((b != b) & (a == a)), a, b);
}
[[gnu::always_inline]] inline float fmin_select(float a, float b) {
  return bit_select((a <= b) | ((b != b) & (a == a)), a, b);
}

}  // namespace base
