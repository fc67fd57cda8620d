// The CPU vignette pass of client presets: a Camera Raw post-crop vignette given to an 8-bit
// sRGB photo as a gain in stops that depends on the distance from the frame's centre and on the
// pixel's own brightness, read from grids taken at a few slider values. Works in place on packed
// RGBA8; alpha is never touched; invalid sizes or a zero amount leave the buffer unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace engine::vig_lr {

// 17 x 9 gains in stops, row-major: row = normalised radius x 16 (16 at the corners), column =
// the pixel's sRGB-encoded luminance x 8.
struct VignetteGrid {
  float value = 0.0f;
  std::array<float, 17 * 9> gains{};
};

std::span<const VignetteGrid> built_in();

// The grid for an amount (clamped to -100..100): interpolated between the nearest records of its
// sign, scaled from the nearest one beyond them, zeros without any.
std::array<float, 17 * 9> grid_for(std::span<const VignetteGrid> table, float amount);

// A grid's gain at radius position rho (0..16) and brightness position beta (0..8).
float gain_at(const std::array<float, 17 * 9>& grid, float rho, float beta);

void apply(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, float amount);
void apply_with(std::span<const VignetteGrid> table, std::span<std::uint8_t> pixels, std::uint32_t width,
                std::uint32_t height, float amount);

}  // namespace engine::vig_lr
