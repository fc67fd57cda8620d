// The CPU white-balance pass of client presets: a Camera Raw preset's temperature and tint
// sliders given to an 8-bit sRGB photo as three per-channel tone curves taken at a few slider
// values and interpolated between them. Works in place on packed RGBA8; alpha is never touched.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace engine::wb_lr {

// Red, green and blue curves of 33 knots (0..1); knot j is the output for the input j / 32.
struct ChannelCurves {
  std::array<std::array<float, 33>, 3> c{};
};

struct ChannelCurveSample {
  float value = 0.0f;
  ChannelCurves curves;
};

struct WbGridSample {
  float temperature = 0.0f;
  float tint = 0.0f;
  ChannelCurves curves;
};

// The built-in tables. The combined temperature-and-tint grid and the two local tables are
// empty in this build.
std::span<const ChannelCurveSample> temperature_table();
std::span<const ChannelCurveSample> tint_table();
std::span<const WbGridSample> grid_table();
std::span<const ChannelCurveSample> local_temperature_table();
std::span<const ChannelCurveSample> local_tint_table();

ChannelCurves identity();

// The curves for one slider value: interpolated between the nearest records of x's sign,
// scaled (by at most 1.5) from the nearest one beyond them, then clamped to 0..1 and made
// non-decreasing.
ChannelCurves curves_for(std::span<const ChannelCurveSample> table, float x);

// The curves at a grid point (temperature in -50, -23, 0, 25, 50; tint in -50, -18, 0, 25, 50);
// the identity when a value is no knot or the grid has no record for the pair.
ChannelCurves grid_curves(std::span<const ChannelCurveSample> temperature,
                          std::span<const ChannelCurveSample> tint, std::span<const WbGridSample> grid,
                          float t, float n);

// Temperature and tint. With one slider at 0 (or when the combined grid is empty) this is
// apply_pair over the temperature and tint tables; with both non-zero and a grid, the grid path.
void apply(std::span<std::uint8_t> pixels, float temperature, float tint);

// The same over given tables.
void apply_with(std::span<std::uint8_t> pixels, float temperature, float tint,
                std::span<const ChannelCurveSample> temperature_tab, std::span<const ChannelCurveSample> tint_tab,
                std::span<const WbGridSample> grid);

// The red, green and blue byte tables `apply_pair` maps the pixels through; none when both
// sliders are 0 (the pass changes nothing).
using ByteTables = std::array<std::array<std::uint8_t, 256>, 3>;
std::optional<ByteTables> pair_tables(float a, float b, std::span<const ChannelCurveSample> table_a,
                                      std::span<const ChannelCurveSample> table_b);

// Two sliders, a looked up in table_a and b in table_b; with both non-zero a acts first.
void apply_pair(std::span<std::uint8_t> pixels, float a, float b, std::span<const ChannelCurveSample> table_a,
                std::span<const ChannelCurveSample> table_b);

}  // namespace engine::wb_lr
