// A spot prepared for one working image: what the CPU step, the region planner and the GPU
// kernels read.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sandrel_pipeline::spots {

// All pixel quantities in working-image pixels.
struct SpotK {
  std::vector<std::array<float, 2>> points;  // the stroke mapped into the image
  std::uint64_t bx = 0, by = 0, bw = 0, bh = 0;  // the box, inside the image, at least 1 x 1
  bool has_offset = false;
  std::array<float, 2> off{};  // source offset; (0, 0) when unknown
  float r = 1.0f;              // brush radius, at least 1
  float inner = 0.0f;          // radius of full strength
  float opacity = 1.0f;        // 0..1
  bool heal = false;           // remove or heal
  bool fill = false;
  friend bool operator==(const SpotK&, const SpotK&) = default;
};

}  // namespace sandrel_pipeline::spots
