/*
 * Picks a high quantile by partial selection rather than a full sort, comparing floats through
 * integer keys so that NaN samples still give a strict ordering.
 */
#include "tovira/develop/stats.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "base/saturate.h"

namespace tovira_develop::stats {
namespace {

// A key whose signed order is the IEEE total order of the float.
std::int32_t total_order_key(float v) {
  const auto bits = std::bit_cast<std::int32_t>(v);
  // For a negative float the mask is 0x7fffffff, which reverses the order of magnitudes: -0.0
  // becomes -1, just below +0.0 at 0.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace

float quantile_995(std::vector<float> samples) {
  if (samples.empty()) return 1.0f;
  const std::size_t n = samples.size();
  const std::size_t k =
      std::min<std::size_t>(base::saturate_cast<std::uint64_t>(static_cast<float>(n) * 0.995f), n - 1);
  const auto nth = samples.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(samples.begin(), nth, samples.end(), [](float a, float b) {
    return total_order_key(a) < total_order_key(b);
  });
  return *nth > 0.05f ? *nth : 0.05f;
}

}  // namespace tovira_develop::stats
