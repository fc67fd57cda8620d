// The spots the spot step will really work on, walked in order with the box each changes and
// the area it may read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "sandrel/develop/retouch.h"
#include "sandrel/pipeline/geometry/frame.h"

namespace sandrel_pipeline::spots {

// In output pixels: the destination box [dst_min, dst_max) and the source rectangle.
struct SpotRegion {
  sandrel_develop::Point dst_min, dst_max;
  sandrel_develop::Point src_min, src_max;
  friend bool operator==(const SpotRegion&, const SpotRegion&) = default;
};

// Walks the spots through prepare_spot for a width x height output of `frame`: a known source
// offset moves the box (rounded to whole pixels with `rounding`, else floored and ceiled outward),
// an unknown one widens it by 4.2 r + 1. Spots that prepare to nothing or whose source is not
// finite are skipped. The spots and the frame must outlive the walk.
class PlanOne {
 public:
  PlanOne(std::span<const sandrel_develop::Spot> spots, const geometry::Frame& frame,
          std::uint64_t width, std::uint64_t height, double scale, bool rounding);
  std::optional<SpotRegion> next();

 private:
  std::span<const sandrel_develop::Spot> spots_;
  sandrel_develop::Affine to_output_;
  std::uint64_t width_, height_;
  double scale_;
  bool rounding_;
  std::size_t next_ = 0;
};

inline PlanOne plan_one(std::span<const sandrel_develop::Spot> spots, const geometry::Frame& frame,
                        std::uint64_t width, std::uint64_t height, double scale, bool rounding) {
  return PlanOne(spots, frame, width, height, scale, rounding);
}

}  // namespace sandrel_pipeline::spots
