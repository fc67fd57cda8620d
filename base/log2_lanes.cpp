/*
 * Runs the eight-lane kernel over whole arrays and decides, once per process, whether its results
 * may be used. Both public runs ask usable() first, and its first call tests the lanes against the
 * C library bit by bit; if that fails, every call takes the scalar branch. The kernel answers NaN
 * for inputs it leaves out: log2_run passes these on to its caller, while log_luminance_run
 * replaces each with a library call.
 */
#include "base/log2_lanes.h"

#include "base/cpu.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "base/rgb_lanes.h"

namespace base::log2_lanes {

namespace {

// `out` may be `in`: each eight lanes are read before they are written.
[[gnu::target("avx2,fma")]] void log2_eights(const float* in, std::size_t n, float* out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, eight(_mm256_loadu_ps(in + i)));
  if (i == n) return;
  // The last one to seven values go through a zero-padded block, so nothing is read or written
  // beyond n. The padding's results are NaN and are not copied out.
  alignas(32) float tail[8] = {};
  std::copy(in + i, in + n, tail);
  _mm256_store_ps(tail, eight(_mm256_load_ps(tail)));
  std::copy(tail, tail + (n - i), out + i);
}

bool check() {
  // This must come first: running the AVX2 code below on a processor without it would be an
  // illegal instruction.
  if (!base::cpu::has_avx2_fma()) return false;
  constexpr std::uint32_t kNotNearest[] = {
      0x0fae39fdu, 0x26bb01f3u, 0x3289f1d3u, 0x38c3cd76u, 0x3c0afb9du, 0x3da8aad5u, 0x3e8be2c6u,
      0x3f0400ccu, 0x3f333970u, 0x3f53802au, 0x3f6adadfu, 0x3f76096eu, 0x3f7b1e18u, 0x3f7be376u,
      0x3f7e4469u, 0x3f7f5d0cu, 0x3f802a90u, 0x3f81bc16u, 0x3f82a497u, 0x3f83f70cu, 0x3f894fd5u,
      0x3f8c2284u, 0x3f9a7a93u, 0x3fb2fedbu, 0x3ffa64b1u, 0x40659a56u, 0x41407321u, 0x42f2cd18u,
      0x462c43b6u, 0x4c8a21dau, 0x5851d1deu, 0x6fa4b739u};
  constexpr std::size_t kSweep = 4096;
  // The step is 0x7f000, so the sweep runs from 0x00800000, the smallest normal float, to
  // 0x7f781000, still finite. A NaN from the lanes would therefore be a mismatch.
  constexpr std::uint32_t kStep = (0x7f800000u - 0x00800000u) / kSweep;
  constexpr std::size_t kCount = std::size(kNotNearest) + kSweep;
  std::array<float, kCount> x{};
  for (std::size_t i = 0; i < std::size(kNotNearest); ++i)
    x[i] = std::bit_cast<float>(kNotNearest[i]);
  for (std::size_t i = 0; i < kSweep; ++i) {
    x[std::size(kNotNearest) + i] =
        std::bit_cast<float>(0x00800000u + static_cast<std::uint32_t>(i) * kStep);
  }
  std::array<float, kCount> got{};
  log2_eights(x.data(), kCount, got.data());
  // The library's own function, called at run time (the compiler would fold std::log2 of a
  // constant to the correctly rounded value).
  float (*volatile library)(float) = &::log2f;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(library(x[i]))) {
      return false;
    }
  }
  return true;
}

float log_luminance(const float* p) {
  const float y = (0.2627f * p[0] + 0.678f * p[1]) + 0.0593f * p[2];
  // The floor keeps the logarithm finite for zero and negative luminance. A luminance of 0.36
  // gives about 1, black about -20.8.
  return std::log2((y > 1e-7f ? y : 1e-7f) / 0.18f);
}

// Eight pixels' values, NaN where the library is to take them.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256 luminance_eight(const float* p) {
  RgbLanes r, g, b;
  split_rgb8(p, r, g, b);
  const RgbLanes y = (0.2627f * r + 0.678f * g) + 0.0593f * b;
  const __m256 yv = y;
  const __m256 floor = _mm256_set1_ps(1e-7f);
  // NaN fails the comparison and takes the floor, as y > 1e-7f ? y : 1e-7f does.
  const __m256 held = _mm256_blendv_ps(floor, yv, _mm256_cmp_ps(yv, floor, _CMP_GT_OQ));
  return eight(_mm256_div_ps(held, _mm256_set1_ps(0.18f)));
}

[[gnu::target("avx2,fma")]] void luminance_eights(const float* rgb, std::size_t n, float* out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = luminance_eight(rgb + 3 * i);
    _mm256_storeu_ps(out + i, v);
    // Since the held luminance is at least 1e-7, a NaN here means that it, or its quotient by
    // 0.18, is infinite. Each such lane sets one bit: for lanes 1 and 4 the mask is 0b10010, and
    // the loop redoes pixels i + 1 and i + 4.
    unsigned left = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)));
    for (; left != 0; left &= left - 1) {
      const std::size_t j = i + static_cast<std::size_t>(std::countr_zero(left));
      // Reads the pixel again after out was written, so out must not overlap rgb.
      out[j] = log_luminance(rgb + 3 * j);
    }
  }
  if (i == n) return;
  alignas(32) float tail[24] = {};
  std::copy(rgb + 3 * i, rgb + 3 * n, tail);
  alignas(32) float v[8];
  _mm256_store_ps(v, luminance_eight(tail));
  for (std::size_t j = i; j < n; ++j) {
    const float f = v[j - i];
    // f == f is false only for NaN.
    out[j] = f == f ? f : log_luminance(rgb + 3 * j);
  }
}

}  // namespace

bool usable() {
  static const bool lanes = check();
  return lanes;
}

void log2_run(const float* x, std::size_t n, float* out) {
  if (usable()) {
    log2_eights(x, n, out);
  } else {
    std::fill(out, out + n, std::numeric_limits<float>::quiet_NaN());
  }
}

void log_luminance_run(const float* rgb, std::size_t n, float* out) {
  if (usable()) {
    luminance_eights(rgb, n, out);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = log_luminance(rgb + 3 * i);
  }
}

}  // namespace base::log2_lanes
