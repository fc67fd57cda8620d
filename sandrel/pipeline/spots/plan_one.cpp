/*
 * Works out, one spot per call, the box a repair writes and the area its source may come from,
 * without touching pixels. Spots that prepare_spot rejects, or whose source area is not finite,
 * are passed over.
 */
#include "sandrel/pipeline/spots/plan_one.h"

#include <cmath>

#include "sandrel/pipeline/spots/prepare.h"

namespace sandrel_pipeline::spots {

PlanOne::PlanOne(std::span<const sandrel_develop::Spot> spots, const geometry::Frame& frame,
                 std::uint64_t width, std::uint64_t height, double scale, bool rounding)
    : spots_(spots),
      to_output_(frame.affine(static_cast<double>(width), static_cast<double>(height))),
      width_(width),
      height_(height),
      scale_(scale),
      rounding_(rounding) {}

std::optional<SpotRegion> PlanOne::next() {
  while (next_ < spots_.size()) {
    const std::optional<SpotK> k = prepare_spot(spots_[next_++], to_output_, width_, height_, scale_);
    if (!k) continue;
    SpotRegion r;
    r.dst_min = {static_cast<double>(k->bx), static_cast<double>(k->by)};
    r.dst_max = {r.dst_min.x + static_cast<double>(k->bw), r.dst_min.y + static_cast<double>(k->bh)};
    if (k->has_offset) {
      const float ox = k->off[0], oy = k->off[1];
      // Rounding gives the whole-pixel shift of a pinned apply. Otherwise the area widens to cover
      // fractions: 12.3 gives 12 on the low side and 13 on the high.
      const double lo_x = rounding_ ? std::round(ox) : std::floor(ox);
      const double lo_y = rounding_ ? std::round(oy) : std::floor(oy);
      const double hi_x = rounding_ ? std::round(ox) : std::ceil(ox);
      const double hi_y = rounding_ ? std::round(oy) : std::ceil(oy);
      r.src_min = {r.dst_min.x + lo_x, r.dst_min.y + lo_y};
      r.src_max = {r.dst_max.x + hi_x, r.dst_max.y + hi_y};
    } else {
      // The offset is still open, so the margin reaches the farthest search ring plus one pixel: r
      // = 10 gives 43. The area is not clipped to the image.
      const double m = 4.2 * static_cast<double>(k->r) + 1.0;
      r.src_min = {r.dst_min.x - m, r.dst_min.y - m};
      r.src_max = {r.dst_max.x + m, r.dst_max.y + m};
    }
    if (std::isfinite(r.src_min.x) && std::isfinite(r.src_min.y) && std::isfinite(r.src_max.x) &&
        std::isfinite(r.src_max.y)) {
      return r;
    }
  }
  return std::nullopt;
}

}  // namespace sandrel_pipeline::spots
