// The parameter block of the colour program's parametric develop: a Recipe turned, on the CPU
// and once per render, into the uniform block `Params` that k_prep and k_final read. The
// recipe's sliders pass through in the units the shader scales itself; the colour-grading tints,
// the calibration matrix, the background correction and the 256-entry tone table (the parametric
// curve, the master point curve and the three channel curves composed) are derived here. The
// caller adds the photo size and the sixteen strength coefficients; a client preset first gets
// its automatic tone (preset_recipe). Nothing here touches the GPU.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/recipe.h"

namespace engine::gpu {

using Vec4 = std::array<float, 4>;

// The uniform block, laid out exactly as the shader reads it (4,544 bytes): 28 vectors of four
// floats, then the tone table.
struct Params {
  Vec4 dims{};                // width, height, temperature, tint
  Vec4 tone{};                // exposure (EV), contrast, highlights, shadows
  Vec4 tone2{};               // whites, blacks, clarity, texture
  Vec4 misc{};                // dehaze, vibrance, saturation, vignette amount
  Vec4 vig{};                 // vignette midpoint, feather, black-and-white flag, balance
  std::array<Vec4, 2> hue{};  // per colour band, red .. magenta
  std::array<Vec4, 2> sat{};
  std::array<Vec4, 2> lum{};
  std::array<Vec4, 2> gray{};
  std::array<Vec4, 4> k{};  // strength coefficients K0..K15
  Vec4 cg_sh{};             // grading tint r, g, b; luminance term
  Vec4 cg_mid{};
  Vec4 cg_hi{};
  Vec4 cg_glob{};
  Vec4 cal_r{};  // calibration row for red; shadow tint
  Vec4 cal_g{};
  Vec4 cal_b{};
  Vec4 mask_subj{};  // on flag, exposure, clarity, shadows
  Vec4 mask_bg{};
  Vec4 sharp{};         // amount, photo pixels per delivered pixel, orientation, 0
  Vec4 mask_bg_tone{};  // background highlights, whites, blacks, contrast
  std::array<Vec4, 256> tone_lut{};
};
static_assert(sizeof(Params) == 4544, "Params must match the shader's uniform block");

// The block's bytes, as the parameter buffer is filled with them.
inline std::span<const std::byte> bytes(const Params& p) {
  return std::as_bytes(std::span<const Params, 1>(&p, 1));
}

// The sixteen strength coefficients K0..K15.
using Strengths = std::array<float, 16>;

// Client presets rendered through the parametric develop.
inline constexpr Strengths kPresetStrengths = {0.14f, 0.25f, 0.14f,   0.24f,  0.18f, 0.55f,
                                               0.13f, 1.0f,  0.55f,   30.0f,  0.7f,  0.65f,
                                               0.65f, 0.85f, 0.0255f, 1.4582f};
// The delta render of a shadow change or a differential look.
inline constexpr Strengths kDeltaStrengths = {0.1099f, 0.4f,    0.0185f, 0.2301f, 0.1692f, 0.0383f,
                                              0.101f,  7.8116f, 1.3356f, 30.0f,   0.6334f, 0.6525f,
                                              0.0612f, 0.6971f, 0.0255f, 1.4582f};

// The filled block of a recipe for a photo of width x height pixels.
Params build_params(const Recipe& recipe, std::uint32_t width, std::uint32_t height,
                    const Strengths& strengths);

// The tone table: red, green and blue outputs (0..1) for input i / 255, fourth component 0.
std::array<Vec4, 256> tone_table(const Recipe& recipe);

// The recipe a client preset is rendered with: automatic exposure asks for the photo's measure
// (packed RGBA8, width x 4 bytes a row) when the preset wants automatic tone and leaves one of the
// eight basic sliders unset; automatic tone then fills the recipe from it.
Recipe preset_recipe(const Recipe& preset, std::span<const std::uint8_t> rgba, std::uint32_t width,
                     std::uint32_t height);

}  // namespace engine::gpu

namespace engine::xmp {

// A point curve (0..255 scale) as a 256-entry table of outputs 0..1 for inputs i / 255, by
// monotone cubic interpolation (Fritsch-Carlson).
std::array<float, 256> curve_table(std::span<const CurvePoint> points);

}  // namespace engine::xmp
