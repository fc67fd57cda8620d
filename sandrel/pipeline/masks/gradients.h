// The linear and radial gradient shapes of the local masks: a plane of the render's output size
// filled with the shape's coverage (1 inside, 0 outside, a smooth ramp between), each output
// pixel carried back to the photo through the frame's mask space.
#pragma once

#include <cstdint>
#include <span>

#include "sandrel/pipeline/geometry/frame.h"

namespace sandrel_pipeline::masks {

// Positions in long-edge units: normalised photo (u, v) scaled to (u ow, v oh) / max(ow, oh).
struct LinearParams {
  sandrel_develop::Point start;
  sandrel_develop::Point dir;  // end - start
  double len2 = 1e-12;         // |dir|^2, floored at 1e-12 by the caller
};

struct RadialParams {
  sandrel_develop::Point center;
  double cos_t = 1.0, sin_t = 0.0;  // of minus the ellipse's angle
  double rx = 1e-6, ry = 1e-6;      // floored at 1e-6 by the caller
  float feather = 0.0f;             // 0..1
  bool invert = false;
};

// Every value of `plane` (width x height) set to the coverage: 1 on and before the start line,
// 0 on and beyond the end line.
void linear_gradient(const geometry::Frame& frame, std::uint64_t width, std::uint64_t height,
                     std::span<float> plane, const LinearParams& p);

// Every value set to the coverage of the feathered ellipse (inverted when asked).
void radial_gradient(const geometry::Frame& frame, std::uint64_t width, std::uint64_t height,
                     std::span<float> plane, const RadialParams& p);

}  // namespace sandrel_pipeline::masks
