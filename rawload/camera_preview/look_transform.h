// A look's hue/saturation table put to work on linear Rec.2020 pixels: the matrices into
// linear ProPhoto RGB (D50) and back, and one pixel through the table with its luminance kept
// and a fade-out where the table would darken a colour strongly.
#pragma once

#include <array>
#include <optional>

#include "sandrel/raw/hsv.h"

namespace rawload::camera_preview {

// Borrows the look's table; never outlives it.
struct LookTransform {
  const sandrel_raw::HsvTable* table = nullptr;
  std::array<float, 9> to_prophoto{};
  std::array<float, 9> from_prophoto{};
};

// None when the Rec.2020-to-ProPhoto matrix is singular.
std::optional<LookTransform> prophoto_to_rec2020(const sandrel_raw::HsvTable& table);

// The pixel through the table at its own luminance; the input itself where that cannot be
// done (non-finite result, non-positive luminance on either side) or the table darkens the
// colour to 15 % or less.
std::array<float, 3> apply_look(const LookTransform& look, const std::array<float, 3>& p);

}  // namespace rawload::camera_preview
