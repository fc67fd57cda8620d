/*
 * Holds the shared import cache of recipes and the arithmetic behind the fast engine's automatic
 * contrast and grid develop. The cache guards its value with a mutex, while the other functions
 * depend only on their arguments and constant tables. The lightness spread reads the decode table,
 * which is built on first use.
 */
#include "engine/recipe.h"

#include <cmath>

namespace engine {

std::shared_ptr<const void> ImportCache::get_or_fill(
    const std::function<std::shared_ptr<const void>()>& make) {
  // The lock is held while `make` runs, so other threads wait for the one import. `make` must
  // therefore not call back into the same cache. A null result counts as filled, but an exception
  // leaves the cache unfilled and the next call tries again.
  std::lock_guard lock(mutex_);
  if (!filled_) {
    value_ = make();
    filled_ = true;
  }
  return value_;
}

std::shared_ptr<const void> ImportCache::peek() const {
  std::lock_guard lock(mutex_);
  return value_;
}

namespace recipe {

const std::array<float, 256>& srgb_decode_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) {
      const float v = static_cast<float>(i) / 255.0f;
      // Codes 0 to 10 take the straight part, since 10/255 is about 0.0392; 11 and above take the
      // power curve.
      t[static_cast<std::size_t>(i)] =
          v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
    }
    return t;
  }();
  return table;
}

float lstar_spread(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  const auto& lin = srgb_decode_table();
  double count = 0, sum = 0, sum_sq = 0;
  for (std::uint64_t y = 0; y < height; y += 16) {
    for (std::uint64_t x = 0; x < width; x += 16) {
      const std::uint64_t at = (y * width + x) * 4;
      // Skips samples beyond a short buffer; only three bytes are needed, as alpha is not read.
      if (at + 3 > rgba.size()) continue;
      const float r = lin[rgba[at]], g = lin[rgba[at + 1]], b = lin[rgba[at + 2]];
      const float yl = 0.2126729f * r + 0.7151522f * g + 0.072175f * b;
      const float f = yl > 0.008856452f ? std::cbrt(yl) : (903.2963f * yl + 16.0f) / 116.0f;
      const float l = 116.0f * f - 16.0f;
      count += 1;
      sum += l;
      sum_sq += static_cast<double>(l) * l;
    }
  }
  if (count < 2) return 0;
  const double mean = sum / count;
  double variance = sum_sq / count - mean * mean;
  // Rounding can push the variance of a flat image just below zero, and its square root would then
  // be NaN.
  if (variance < 0) variance = 0;
  return static_cast<float>(std::sqrt(variance));
}

}  // namespace recipe
}  // namespace engine

namespace engine::recipe {

// Both parts blend from identity: a = 0 gives the straight line and s = 0 gives offset 0 with gain
// 1. With a = 0.5 the second point is 5 + 0.5 * (4.962 - 5) = 4.981.
std::array<float, 53> model_vector(float a, float s) {
  static constexpr float kCurve[21] = {0.0f,   4.962f,  10.556f, 15.847f, 21.006f, 26.041f, 31.031f,
                                       35.990f, 40.947f, 46.029f, 51.209f, 56.108f, 60.794f, 65.554f,
                                       70.351f, 76.532f, 82.446f, 86.475f, 89.730f, 93.819f, 100.0f};
  static constexpr float kPairs[16][2] = {
      {3.009f, 1.0108f},   {5.458f, 1.0522f},  {6.131f, 1.0102f},   {4.232f, 0.9655f},
      {3.150f, 0.9425f},   {0.056f, 1.0031f},  {-1.656f, 1.0035f},  {-4.745f, 1.1067f},
      {-3.275f, 1.1772f},  {-3.715f, 1.1157f}, {-11.171f, 1.1360f}, {0.864f, 0.9434f},
      {-1.080f, 0.9292f},  {-0.404f, 0.9400f}, {2.976f, 0.9152f},   {6.606f, 0.9711f}};
  std::array<float, 53> v{};
  for (int i = 0; i < 21; ++i) {
    const float x = 5.0f * static_cast<float>(i);
    v[static_cast<std::size_t>(i)] = x + a * (kCurve[i] - x);
  }
  for (int k = 0; k < 16; ++k) {
    // Offsets and gains alternate from index 21, so the last pair fills 51 and 52.
    v[21 + 2 * static_cast<std::size_t>(k)] = kPairs[k][0] * s;
    v[22 + 2 * static_cast<std::size_t>(k)] = (kPairs[k][1] - 1.0f) * s + 1.0f;
  }
  return v;
}

}  // namespace engine::recipe
