// std::fmax and std::fmin of floats as the C library computes them, inline: the per-pixel finish calls
// them tens of times a pixel, and without this the compiler calls the library for each. A NaN
// operand is passed over (two NaNs give the second); of two equal values, zeros of either sign
// among them, the first is returned.
#pragma once

namespace sandrel_pipeline::finish {

inline float fmax_of(float x, float y) {
  return x != x ? y : (y != y ? x : (x >= y ? x : y));
}

inline float fmin_of(float x, float y) {
  return x != x ? y : (y != y ? x : (x <= y ? x : y));
}

}  // namespace sandrel_pipeline::finish
