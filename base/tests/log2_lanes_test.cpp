#include "base/log2_lanes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using base::log2_lanes::log2_run;
using base::log2_lanes::log_luminance_run;

bool same_bits(float got, float want) {
  return std::isnan(want) ? std::isnan(got)
                          : std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(want);
}

bool lanes_here() {
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
}

// Lanes left NaN are the caller's to take from the library; every other lane must be the
// library's bits. The runs' lengths vary so that every tail length of the eight lanes occurs.
TEST(Log2Lanes, Log2IsTheLibrarysBitForBit) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float min = std::numeric_limits<float>::min();
  const float max = std::numeric_limits<float>::max();
  std::vector<float> x{0.0f, -0.0f, 1e-45f, -1e-45f, std::nextafter(min, 0.0f), min,
                       std::nextafter(min, 1.0f), 1.0f, std::nextafter(1.0f, 0.0f),
                       std::nextafter(1.0f, 2.0f), 0.5f, 2.0f, 0.18f, max, -max, inf, -inf, nan,
                       -nan, -1.0f,
                       // The edges of the library's intervals: 0x1.66p-1 and its neighbours.
                       std::bit_cast<float>(0x3f330000u), std::bit_cast<float>(0x3f32ffffu),
                       std::bit_cast<float>(0x3fb30000u), std::bit_cast<float>(0x3fb2ffffu)};
  for (std::uint32_t bits = 0; bits < 0x7f800000u; bits += 997) {
    x.push_back(std::bit_cast<float>(bits));
    x.push_back(-std::bit_cast<float>(bits));
  }
  std::vector<float> out(x.size());
  for (std::size_t i = 0, step = 1; i < x.size(); i += step, step = step % 67 + 1) {
    log2_run(x.data() + i, std::min(step, x.size() - i), out.data() + i);
  }
  std::size_t wrong = 0, handed = 0, normal = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const bool in_lanes = x[i] >= min && x[i] <= max;
    normal += in_lanes ? 1 : 0;
    handed += in_lanes && out[i] != out[i] ? 1 : 0;
    const float got = out[i] != out[i] ? std::log2(x[i]) : out[i];
    const float want = std::log2(x[i]);
    if (!same_bits(got, want) && ++wrong < 5) {
      ADD_FAILURE() << std::hexfloat << x[i] << ": " << got << " against " << want;
    }
  }
  EXPECT_EQ(wrong, 0u);
  // A processor with AVX2 and FMA takes the lanes for every positive normal float (else the
  // check of the library's bits refused them).
  if (lanes_here()) {
    EXPECT_EQ(base::log2_lanes::usable(), true);
    EXPECT_EQ(handed, 0u) << "of " << normal;
  }
}

// Every value complete and the scalar formula's bits, for colours whose luminance is NaN,
// infinite (whose log the library takes), negative, zero, at the floor, subnormal or huge, and
// every tail length.
TEST(Log2Lanes, LogLuminanceIsTheScalarFormulasBitForBit) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::array<float, 3>> fixed{
      {0.18f, 0.18f, 0.18f},  {0.0f, 0.0f, 0.0f},
      {-1.0f, 0.5f, 0.2f},    {nan, 0.3f, 0.3f},
      {inf, 0.0f, 0.0f},      {inf, -inf, 0.0f},
      {1e-38f, 1e-39f, 0.0f}, {3e38f, 3e38f, 3e38f},
      {1e-7f, 1e-7f, 1e-7f},  {1e-7f / 0.2627f, 0.0f, 0.0f},
      {0.7f, 0.01f, 5.0f},    {-0.0f, -0.0f, -0.0f}};
  std::vector<float> rgb;
  for (std::size_t i = 0; i < 600; ++i) {
    const auto& c = fixed[i % fixed.size()];
    const float v = std::exp2(-30.0f + 40.0f * static_cast<float>(i) / 600.0f);
    for (std::size_t k = 0; k < 3; ++k) rgb.push_back(i % 4 == 0 ? c[k] : v * (1.0f + 0.3f * k));
  }
  const std::size_t n = rgb.size() / 3;
  std::vector<float> out(n, -1.0f);
  for (std::size_t i = 0, step = 1; i < n; i += step, step = step % 19 + 1) {
    log_luminance_run(rgb.data() + 3 * i, std::min(step, n - i), out.data() + i);
  }
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float* p = rgb.data() + 3 * i;
    float lum = 0.0593f * p[2] + (0.678f * p[1] + 0.2627f * p[0]);
    if (std::isnan(lum)) lum = 1e-7f;
    const float want = std::log2(std::max(lum, 1e-7f) / 0.18f);
    if (!same_bits(out[i], want) && ++wrong < 5) {
      ADD_FAILURE() << "pixel " << i << std::hexfloat << ": " << out[i] << " against " << want;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
