// The grid applied to a photo on the CPU exactly as the GPU's grid develop applies it with guide
// radius 0, no delta, no detail, no calibration and a neutral look: each pixel's own Rec. 709
// luminance picks the luminance bins, the 12 coefficients are interpolated between cells and
// bins, and the 3 x 4 matrix is applied to the sRGB-encoded colour, clamped to 0..1. The
// trainer's loss lives here too: the mean squared difference from the target render, with its
// gradient on the grid.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tools {

// The RGBA8 result (alpha 255), rounded to the nearest code.
std::vector<std::uint8_t> slice_image(std::span<const float> grid,
                                      std::span<const std::uint8_t> photo, std::uint32_t width,
                                      std::uint32_t height);

// Mean over pixels and colour channels of (slice - target)^2, values on the 0..1 scale. When
// dgrid is not empty (24,576 values) d(loss)/d(grid) is added into it; a clamped output passes no
// gradient.
double slice_loss(std::span<const float> grid, std::span<const std::uint8_t> photo,
                  std::span<const std::uint8_t> target, std::uint32_t width,
                  std::uint32_t height, std::span<float> dgrid);

// The mean absolute difference of two RGBA8 images over red, green and blue, in 8-bit levels.
double mean_abs_levels(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace tools
