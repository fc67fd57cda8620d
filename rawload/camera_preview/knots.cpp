/*
 * Starts from all 32 knots and repeatedly drops the inner knot whose loss bends the gamma-encoded
 * curve least, giving up when even the best removal exceeds the tolerance.
 */
#include "rawload/camera_preview/knots.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace rawload::camera_preview {
namespace {

float encoded(float v) { return std::pow(std::fmax(v, 0.0f), 0.45454544f); }

}  // namespace

std::optional<std::pair<std::uint64_t, std::vector<CameraTone::Knot>>> reduce_tone_knots(
    const Knots& knots, std::uint64_t n) {
  std::vector<std::size_t> kept(32);
  for (std::size_t i = 0; i < 32; ++i) kept[i] = i;
  // With n of 31 or more the target is below the two end knots, which cannot be removed, so the
  // result is none.
  const std::size_t target = n >= 32 ? 0 : static_cast<std::size_t>(32 - n);
  do {
    std::size_t best = 0;
    float best_error = std::numeric_limits<float>::infinity();
    for (std::size_t p = 1; p + 1 < kept.size(); ++p) {
      const auto& a = knots[kept[p - 1]];
      const auto& b = knots[kept[p + 1]];
      float error = 0.0f;
      // Checks every original knot in the gap, including those already removed, so small errors
      // cannot add up unseen over successive removals.
      for (std::size_t j = kept[p - 1] + 1; j < kept[p + 1]; ++j) {
        const float line =
            a[0] < b[0] ? a[1] + (b[1] - a[1]) * (knots[j][0] - a[0]) / (b[0] - a[0]) : a[1];
        const float term = std::abs(encoded(line) - encoded(knots[j][1]));
        if (term > error) error = term;  // a NaN term never wins
      }
      if (best == 0 || error < best_error) {
        best = p;
        best_error = error;
      }
    }
    if (best == 0 || !(best_error <= 0.003921569f)) return std::nullopt;
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(best));
  } while (kept.size() > target);
  std::vector<CameraTone::Knot> out;
  out.reserve(kept.size());
  for (const std::size_t i : kept) out.push_back(knots[i]);
  return std::make_pair(n, std::move(out));
}

}  // namespace rawload::camera_preview
