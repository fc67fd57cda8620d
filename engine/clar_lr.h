// The CPU clarity pass of client presets: local contrast around an edge-preserving base layer,
// the change per pixel read from grids taken at a few slider values. Works in place on packed
// RGBA8; alpha is never touched; invalid sizes or a zero amount leave the buffer unchanged.
// This build carries no clarity grids, so the built-in pass changes nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace engine::clar_lr {

// 24 x 24 deltas, row-major: row = the pixel's own sRGB-encoded luminance x 23, column = the
// base layer's value x 23; a delta is added to the pixel's encoded luminance (0..1).
struct ClarityGrid {
  float value = 0.0f;
  std::array<float, 24 * 24> deltas{};
};

std::span<const ClarityGrid> built_in();

// The grid for an amount: interpolated between the nearest records of its sign, scaled from the
// nearest one beyond them, zeros without any.
std::array<float, 24 * 24> grid_for(std::span<const ClarityGrid> table, float amount);

// The working image's scale (photo pixels per working pixel), size and box radius.
struct Layout {
  std::uint32_t scale = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t radius = 1;
};
Layout layout(std::uint32_t width, std::uint32_t height);

// Separable mean filter of radius r (rows, then columns), edges repeated, in place.
void box_blur(std::vector<float>& values, std::size_t width, std::size_t height, std::size_t radius);

void apply(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, float amount);
void apply_with(std::span<const ClarityGrid> table, std::span<std::uint8_t> pixels, std::uint32_t width,
                std::uint32_t height, float amount);

}  // namespace engine::clar_lr
