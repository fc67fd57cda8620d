// The fast engine's colour program "Motor de cor" as built into the executable: one WGSL text
// holding the parametric develop and the grid develop. Its first four lines declare the blur
// widths with "{}" in place of their values; the GPU engine fills them when it opens, and every
// pipeline is made from one of the fourteen entry points named here.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace shaders {

// The entry points, in the order the GPU engine keeps its pipelines.
inline constexpr std::array<std::string_view, 15> kEntryPoints = {
    "k_prep",     "k_down",      "k_blur_h_m",   "k_blur_v_m",  "k_blur_h_l",
    "k_blur_v_l", "k_blur_h_md", "k_blur_v_md",  "k_blur_h_ld", "k_blur_v_ld",
    "k_final",    "k_grid",      "k_grid_night", "k_ydown",     "k_grid_columns"};

// The whole program with its header placeholders still open: four lines
// "const SIGMA_M: f32 = {};", SIGMA_L, SIGMA_M_D and SIGMA_L_D, then the fixed body.
const std::string& program_text();

// The program ready to compile: SIGMA_M and SIGMA_L set to the two widths, SIGMA_M_D and
// SIGMA_L_D to a quarter of them, each in the shortest decimal form that reads back as the same
// 32-bit float.
std::string program_with_blur_widths(float sigma_m, float sigma_l);

}  // namespace shaders
