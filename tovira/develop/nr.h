// The two simpler noise reductions of the develop kernels, in place on a linear Rec.2020 image:
// the luminance one smooths the log luminance edge-aware and rescales each pixel to it; the
// chroma-blur one pulls each pixel's chromaticity towards a blur of the chromaticity while
// keeping its luminance.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sandrel/raster/image.h"
#include "tovira/develop/settings.h"

namespace tovira_develop::nr {

using sandrel_raster::Rgb32f;

// The colour half of the parameters; with colour_on 0 the other fields are not read.
struct NrColour {
  std::uint32_t colour_on = 0;
  float colour_sigma = 0.0f;
  float colour_blend = 0.0f;
};

struct NrParams {
  std::uint32_t luminance_on = 0;
  float luminance_radius = 0.0f;    // of the edge-aware smoothing, at least 1
  float luminance_eps = 0.0f;       // its regularisation, at least 1e-7
  float luminance_strength = 0.0f;  // exponent factor of the rescale
  std::uint32_t colour_on = 0;
  float colour_sigma = 0.0f;  // blur of the chromaticity, at least 1
  float colour_blend = 0.0f;  // blend towards the blurred chromaticity

  NrColour colour() const { return {colour_on, colour_sigma, colour_blend}; }
};

// A noise-reduction amount (as a fraction) at or below this is off.
inline constexpr double kAmountOff = 0x1p-150;

// A settings percentage as a fraction, divided in double precision; NaN reads as the default.
inline double fraction(double percent, double fallback) {
  return (percent != percent ? fallback : percent) / 100.0;
}

// scale: the working size relative to the full-resolution photo.
NrParams params(const KernelSettings& settings, float scale);

// One level of the joint colour filter: its window radius, its blur width, its edge term and
// its fixed 0.2.
struct LumaLevel {
  std::uint32_t radius = 1;
  float sigma = 0.0f;
  float edge = 0.0f;
  float rate = 0.2f;
  friend bool operator==(const LumaLevel&, const LumaLevel&) = default;
};

// The joint colour filter's levels, finest first, and its constant.
struct LumaParams {
  std::vector<LumaLevel> levels;
  float constant = 0.003f;
  friend bool operator==(const LumaParams&, const LumaParams&) = default;
};

// The joint filter's levels at this scale (clamped to 0.05..1, 1 when not finite); none when
// the colour noise reduction is off.
std::optional<LumaParams> luma_params(const KernelSettings& settings, float scale);

// The luminance half when on, then the colour half given (the params' own, or one switched off
// when another colour filter follows).
void apply(Rgb32f& image, const NrParams& params, const NrColour& colour);

}  // namespace tovira_develop::nr
