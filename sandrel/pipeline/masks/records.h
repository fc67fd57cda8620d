// Mask records the render and the mask code share.
#pragma once

#include <array>
#include <cstddef>

#include "sandrel/develop/masks.h"

namespace sandrel_pipeline::masks {

// The adjustment terms one mask adds per pixel, weighted by its coverage: 17 summed terms
// (0 exposure in stops, 1 temperature, 2 tint, 3 contrast, 4 highlights, 5 shadows, 6 whites,
// 7 blacks, 8 texture, 9 clarity, 10 dehaze, 11 saturation, 12 hue shift in radians,
// 13 sharpness, 14 noise, 15 moire, 16 defringe), then the colour tint: on flag, direction
// (cosine, sine of its OkLab hue) and amount.
struct MaskTerms {
  static constexpr std::size_t kTerms = 21;
  static constexpr std::size_t kSums = 17;
  std::array<float, kTerms> words{};

  // The terms of one mask's local adjustments (its amount and lens blur fields stay out), each
  // slider held to its range: exposure and the sliders with a global twin to the twin's range in
  // the registry, the others to -100..100, the colour tint's saturation to at most 100.
  static MaskTerms from_adjust(const sandrel_develop::LocalAdjustments& adjust);
  friend bool operator==(const MaskTerms&, const MaskTerms&) = default;
};

// The strength of a whole mask in percent, as imports and preset blending bound it.
inline constexpr double kMaskAmountMax = 200.0;
// The amount within 0..kMaskAmountMax; not a number counts as 0.
double mask_amount(double amount);

}  // namespace sandrel_pipeline::masks
