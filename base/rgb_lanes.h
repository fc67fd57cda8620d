// Eight interleaved RGB pixels (24 floats) as three vectors of eight lanes, one a colour, and
// back: the shuffles of the row kernels that work on interleaved float images.
#pragma once

#include <cstring>

namespace base {

using RgbLanes = float __attribute__((vector_size(32)));

// The vectors go by reference: the kernels that use these are built twice (AVX2 and the x86-64
// baseline), and a 32-byte vector passed by value from the baseline clone would change the
// calling convention.

// Pixels p[0..8) (p[3i], p[3i + 1], p[3i + 2]) into r, g and b.
[[gnu::always_inline]] inline void split_rgb8(const float* p, RgbLanes& r, RgbLanes& g, RgbLanes& b) {
  RgbLanes v0, v1, v2;
  std::memcpy(&v0, p, sizeof v0);
  std::memcpy(&v1, p + 8, sizeof v1);
  std::memcpy(&v2, p + 16, sizeof v2);
  const RgbLanes r01 = __builtin_shufflevector(v0, v1, 0, 3, 6, 9, 12, 15, 0, 0);
  const RgbLanes g01 = __builtin_shufflevector(v0, v1, 1, 4, 7, 10, 13, 0, 0, 0);
  const RgbLanes b01 = __builtin_shufflevector(v0, v1, 2, 5, 8, 11, 14, 0, 0, 0);
  r = __builtin_shufflevector(r01, v2, 0, 1, 2, 3, 4, 5, 10, 13);
  g = __builtin_shufflevector(g01, v2, 0, 1, 2, 3, 4, 8, 11, 14);
  b = __builtin_shufflevector(b01, v2, 0, 1, 2, 3, 4, 9, 12, 15);
}

// Three vectors of eight values written as eight interleaved pixels at out.
[[gnu::always_inline]] inline void join_rgb8(const RgbLanes& r, const RgbLanes& g, const RgbLanes& b, float* out) {
  const RgbLanes t0 = __builtin_shufflevector(r, g, 0, 8, 0, 1, 9, 1, 2, 10);
  const RgbLanes t1 = __builtin_shufflevector(r, g, 0, 3, 11, 0, 4, 12, 0, 5);
  const RgbLanes t2 = __builtin_shufflevector(r, g, 13, 0, 6, 14, 0, 7, 15, 0);
  const RgbLanes o0 = __builtin_shufflevector(t0, b, 0, 1, 8, 3, 4, 9, 6, 7);
  const RgbLanes o1 = __builtin_shufflevector(t1, b, 10, 1, 2, 11, 4, 5, 12, 7);
  const RgbLanes o2 = __builtin_shufflevector(t2, b, 0, 13, 2, 3, 14, 5, 6, 15);
  std::memcpy(out, &o0, sizeof o0);
  std::memcpy(out + 8, &o1, sizeof o1);
  std::memcpy(out + 16, &o2, sizeof o2);
}

}  // namespace base
