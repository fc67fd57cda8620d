/*
 * Maps a spot's stroke through the affine, bounds the mapped points, widens that box by the radius
 * plus a pad and clips it to the image. A box with nothing left ends in nullopt; otherwise the
 * radius, the full-strength radius and the opacity are brought into range and returned with it.
 */
#include "sandrel/pipeline/spots/prepare.h"

#include <algorithm>
#include <cmath>

#include "base/saturate.h"

namespace sandrel_pipeline::spots {

std::optional<SpotK> prepare_spot(const sandrel_develop::Spot& spot,
                                  const sandrel_develop::Affine& a, std::uint64_t width,
                                  std::uint64_t height, double scale) {
  using sandrel_develop::SpotMode;
  if (spot.points.empty()) return std::nullopt;
  SpotK k;
  k.points.reserve(spot.points.size());
  for (const auto& p : spot.points) {
    k.points.push_back({static_cast<float>(a[0] * p.x + a[2] * p.y + a[4]),
                        static_cast<float>(a[1] * p.x + a[3] * p.y + a[5])});
  }
  k.fill = spot.mode == SpotMode::Fill;
  k.heal = spot.mode == SpotMode::Remove || spot.mode == SpotMode::Heal;
  if (k.fill) {
    k.has_offset = true;
  } else if (spot.source_offset) {
    // The linear part only: the image of the offset less the image of the origin.
    const auto& o = *spot.source_offset;
    k.has_offset = true;
    // The translation cancels: with a = {200, 0, 0, 100, 5, 0} an offset of (0.1, -0.2) becomes
    // (20, -20), not (25, -20).
    k.off = {static_cast<float>((a[0] * o.x + a[2] * o.y + a[4]) - a[4]),
             static_cast<float>((a[1] * o.x + a[3] * o.y + a[5]) - a[5])};
  }
  // Settings that are not numbers count as their floor (size 0, feather 0, opacity 0).
  const double size = std::isnan(spot.size) ? 0.0 : std::min(spot.size, 2.0);
  const double r = std::fmax(size * scale, 1.0);
  k.r = static_cast<float>(r);

  const double pad = k.fill ? 2.0 * r : r;
  double min_x = k.points[0][0], max_x = min_x;
  double min_y = k.points[0][1], max_y = min_y;
  for (const auto& p : k.points) {
    min_x = std::min(min_x, double(p[0]));
    max_x = std::max(max_x, double(p[0]));
    min_y = std::min(min_y, double(p[1]));
    max_y = std::max(max_y, double(p[1]));
  }
  // A box wholly left of or above the image saturates to 0 at both edges, so the test below drops
  // it, as it does when width or height is 0.
  const auto left = base::saturate_cast<std::uint64_t>(std::floor(min_x - r - pad));
  const auto top = base::saturate_cast<std::uint64_t>(std::floor(min_y - r - pad));
  const auto right =
      std::min(base::saturate_cast<std::uint64_t>(std::ceil(max_x + r + pad)), width);
  const auto bottom =
      std::min(base::saturate_cast<std::uint64_t>(std::ceil(max_y + r + pad)), height);
  if (left >= right || top >= bottom) return std::nullopt;
  k.bx = left;
  k.by = top;
  k.bw = right - left;
  k.bh = bottom - top;

  const float f = static_cast<float>(std::fmax(spot.feather / 100.0, 0.0));
  // Feather 50 with r = 10 gives 10 * (1 - 0.4) = 6; above 100 it counts as 100, which keeps a
  // fifth of the radius at full strength.
  k.inner = f > 1.0f ? k.r * (1.0f - 0.8f) : k.r * (1.0f - 0.8f * f);
  const double opacity = std::fmax(spot.opacity / 100.0, 0.0);
  k.opacity = opacity > 1.0 ? 1.0f : static_cast<float>(opacity);
  return k;
}

}  // namespace sandrel_pipeline::spots
