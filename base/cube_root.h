// The cube root of a float as the system's library computes it, bit for bit, inline: the library
// call (with its own calls to split and rebuild the exponent) costs more than the demosaic's
// per-pixel work around it. The mantissa m in [0.5, 1) of x = m * 2^e gets a quadratic first
// guess, one Halley step in double precision, and the factor 2^((e mod 3) / 3); the exponent
// e / 3 is added exactly. Outside the positive normal floats below 2^64 the library is called.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace base {

// cube_root's terms, for its forms in vector lanes: the first guess a0 + (a1 - a2 m) m of the
// mantissa m, and the factors 2^(k/3) for k = -2 .. 2.
inline constexpr double kCubeRootGuess[3] = {0.492659620528969547, 0.697570460207922770, 0.191502161678719066};
inline constexpr double kCubeRootFactor[5] = {1.0 / 1.5874010519681994748, 1.0 / 1.2599210498948731648, 1.0,
                                              1.2599210498948731648, 1.5874010519681994748};

inline float cube_root(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  const auto biased = static_cast<int>(bits >> 23);  // the sign bit is 0 on this road
  if (!(x >= 1.17549435e-38f && x < 1.8446744e19f)) return std::cbrt(x);
  const int e = biased - 126;
  const float m = std::bit_cast<float>((bits & 0x007FFFFFu) | 0x3F000000u);
  const float u = static_cast<float>(kCubeRootGuess[0] + (kCubeRootGuess[1] - kCubeRootGuess[2] * m) * m);
  const float t = u * u * u;
  const auto y = static_cast<float>(u * (t + 2.0 * m) / (2.0 * t + m) * kCubeRootFactor[2 + e % 3]);
  return y * std::bit_cast<float>(static_cast<std::uint32_t>(e / 3 + 127) << 23);
}

}  // namespace base
