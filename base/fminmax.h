// std::fmax and std::fmin that the compiler can inline and vectorise: the library calls are not
// inlined without relaxed floating-point rules, and in a per-pixel loop the calls cost more than
// the work. Each gives the larger (smaller) of two numbers and the number when the other is a
// quiet NaN, the very bits of this system's library (glibc on x86-64) there. Three kinds of pair
// come out otherwise, and the program's results are made with these forms as they are:
// - of +0 and -0 (two equal numbers) these give the first, the library the second;
// - of two NaNs these give the second as it stands, the library the first made quiet;
// - of a signalling NaN and a number these give the number, the library the NaN made quiet.
// base's tests hold both sides to these words.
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
