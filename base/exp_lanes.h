// The exponential's last steps for kernels that compute exp or exp2 of floats in double-precision
// vector lanes and must give the library's float bits: 2^(k / 64) e^r from k (held as k plus
// kShift, so that its low bits are k mod 64) and a reduced argument |r| <= ln 2 / 128. 2^(k / 64)
// is 2^((k - j) / 64) times the table's 2^(j / 64) for j = k mod 64, and e^r its Taylor series to
// r^5; in all, relative error below 2^-49. Rounded to float, that is the float nearest the exact
// value unless the double lies within 2^21 of its units (2^-31 relatively) of a point halfway
// between two floats; the library (error below 0.502 units of the float) gives the nearest float
// too unless the value lies that close. Those doubtful results come out NaN, and the caller takes
// the library for them.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace base::exp_lanes {

inline constexpr double kShift = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer

// 2^(j / 64) for j = 0 .. 63, from the library's exp2 (in error below 2^-52).
inline const std::array<double, 64>& sixty_fourths() {
  static const std::array<double, 64> table = [] {
    std::array<double, 64> t{};
    for (std::size_t j = 0; j < 64; ++j) t[j] = std::exp2(static_cast<double>(j) / 64.0);
    return t;
  }();
  return table;
}

// 2^(k / 64) e^r, or NaN where its float could differ from the library's; `shifted` is k + kShift
// and `table` is sixty_fourths().
[[gnu::always_inline]] inline double scaled(double shifted, double k, double r,
                                            const double* __restrict table) {
  const std::uint64_t shift_bits = std::bit_cast<std::uint64_t>(kShift);
  // j = k mod 64 from the integer's low bits, and (k - j) / 64 as an integer the same way.
  const std::uint64_t j = std::bit_cast<std::uint64_t>(shifted) & 63;
  const double jd = std::bit_cast<double>(shift_bits | j) - kShift;
  const double whole = (k - jd) * (1.0 / 64.0) + kShift;
  const std::uint64_t e = std::bit_cast<std::uint64_t>(whole) - shift_bits + 1023;
  const double p =
      1.0 + r * (1.0 + r * (1.0 / 2.0 + r * (1.0 / 6.0 + r * (1.0 / 24.0 + r * (1.0 / 120.0)))));
  const double v = (table[j] * p) * std::bit_cast<double>(e << 52);
  const std::uint64_t low = std::bit_cast<std::uint64_t>(v) & ((std::uint64_t{1} << 29) - 1);
  const std::uint64_t half = std::uint64_t{1} << 28;
  const std::uint64_t off = low > half ? low - half : half - low;
  return off >= (std::uint64_t{1} << 21) ? v : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace base::exp_lanes
