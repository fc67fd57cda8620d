// The geometry of the sample stage: whether the oriented source is first reduced, and which
// resample (a copy, the crop affine or the full warp) takes it to the output size.
#pragma once

#include <cstdint>

#include "sandrel/pipeline/geometry/frame.h"

namespace sandrel_pipeline::geometry {

enum class SampleKind : std::uint8_t { Copy = 0, Affine = 1, Warp = 2 };

struct SampleGeometry {
  bool pre_reduce = false;
  std::uint64_t pre_w = 0, pre_h = 0;  // the (reduced) base image
  SampleKind kind = SampleKind::Copy;
  // Affine: output pixels to base pixels; Warp: output pixels to transformed pixels.
  Affine affine{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
  std::uint64_t base_w = 0, base_h = 0;  // the oriented source size
  // Warp: oriented-source pixels to base pixels (1 without reduction).
  double sx = 1.0, sy = 1.0;
  friend bool operator==(const SampleGeometry&, const SampleGeometry&) = default;
};

// The sample geometry of a src_w x src_h source rendered through `frame` at w x h: a
// pre-reduction when one output pixel spans more than 1.25 crop pixels (1.0 with Lanczos3).
SampleGeometry geom_warp_params(const Frame& frame, std::uint64_t src_w, std::uint64_t src_h,
                                std::uint64_t w, std::uint64_t h);

}  // namespace sandrel_pipeline::geometry
