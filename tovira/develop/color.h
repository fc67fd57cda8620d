// Colour maths of the develop finish, in the working space (linear Rec.2020, D65) and its OkLab:
// the OkLab conversions, the OkLab hue of a hue on the RGB colour wheel, the fixed matrices
// between the working space and ProPhoto RGB, and the finish's colour operations (colour mixer,
// point colours, vibrance and saturation, black-and-white mix, colour grading) with the
// parameter records built from the settings. The working matrices are built once per process;
// everything else is pure.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tovira/cms/maths.h"
#include "tovira/develop/settings.h"

namespace tovira_develop::color {

// The working space, and the two spaces the finish meets besides it.
inline constexpr tovira_cms::Primaries kRec2020{
    {0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.329}};
inline constexpr tovira_cms::Primaries kSrgb{{0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.329}};
inline constexpr tovira_cms::Primaries kProPhoto{
    {0.734699, 0.265301, 0.159597, 0.840403, 0.036598, 0.000105, 0.3457, 0.3585}};

using Rgb = std::array<float, 3>;
using Matrix = std::array<float, 9>;

struct Lab {
  float l = 0.0f;
  float a = 0.0f;
  float b = 0.0f;
};

// The working space's OkLab matrices: RGB to LMS and back, LMS' (cube roots) to Lab and back.
struct WorkingOklab {
  Matrix to_lms{};
  Matrix from_lms{};
  Matrix to_lab{};
  Matrix from_lab{};
};

const WorkingOklab& working_oklab();
Lab to_oklab(const Rgb& rgb);
Rgb from_oklab(const Lab& lab);

// The OkLab hue angle (radians) of the fully saturated colour of a hue in degrees on the
// six-sector RGB wheel, taken as sRGB and brought into the working space.
float hue_to_rgb(double hue_degrees);

// (Rec.2020 to ProPhoto RGB, ProPhoto RGB to Rec.2020), Bradford-adapted between the whites.
std::pair<Matrix, Matrix> fixed_matrix_f32();

// One point colour as the finish applies it: the sampled lightness, chroma and hue (radians),
// the hue shift, chroma gain, lightness shift, the variance factor and the three window widths.
struct PointK {
  float l = 0.0f;
  float c = 0.0f;
  float h = 0.0f;
  float hue_shift = 0.0f;
  float sat_scale = 0.0f;
  float lum_shift = 0.0f;
  float k = 0.0f;
  float hue_width = 0.0f;
  float chroma_width = 0.0f;
  float lum_width = 0.0f;

  static PointK make(const PointColor& p);
  // At most the first eight entries, leaving out those whose four shifts are all exactly 0.
  static std::vector<PointK> from_point_colors(std::span<const PointColor> colors);
  // How strongly a pixel of OkLCh (l, c, h) is selected: the hue, chroma and lightness weights
  // multiplied; 0 when the hue weight is not positive.
  float weight(float l, float c, float h) const;
  // Moves (l, c, h) of one pixel by this sample's weight.
  void apply(float& l, float& c, float& h) const;
};

struct ColorOps {
  std::vector<PointK> points;
  std::array<float, 8> mix_hue{};
  std::array<float, 8> mix_sat{};
  std::array<float, 8> mix_lum{};
  std::uint32_t mono = 0;
  std::array<float, 8> bw_mix{};
  std::uint32_t grading = 0;
  // Shadows, midtones, highlights, global: (a offset, b offset, L offset).
  std::array<std::array<float, 3>, 4> wheels{};
  float blending = 0.0f;
  float balance = 0.0f;
  float vibrance = 0.0f;
  float saturation = 0.0f;
  float skin_hue = 0.0f;
  std::uint8_t mixer = 0;

  static ColorOps from_settings(const KernelSettings& settings);
  // One linear working-space pixel with the mask's local saturation and hue; with every
  // operation off the pixel comes back unchanged, bit for bit.
  Rgb apply(const Rgb& rgb, float local_saturation, float local_hue) const;
  // The grading wheels on an OkLab colour, then back to linear working RGB.
  Rgb grade_to_rgb(const Lab& lab) const;
};

// The weights of the eight mixer bands at an OkLab hue: at most two are non-zero.
std::array<float, 8> band_weights(float h);

}  // namespace tovira_develop::color
