// A fitted camera look put to work on linear Rec.2020 pixels. The look's hue/saturation/value
// table lives in linear ProPhoto RGB; the transform carries the table with the two matrices into
// and out of that space, and apply_look sends one pixel through it, keeping the pixel's
// luminance and fading the change out where the table would darken a colour strongly.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "sandrel/color/color.h"
#include "sandrel/raw/hsv.h"

namespace rawload::camera_preview {

using sandrel_raw::HsvTable;
using Pixel = std::array<float, 3>;

// Borrows the look's table: a transform never outlives the look that owns it.
struct LookTransform {
  const HsvTable* table = nullptr;
  std::array<float, 9> to_prophoto{};    // linear Rec.2020 (D65) to linear ProPhoto RGB (D50)
  std::array<float, 9> from_prophoto{};  // the inverse
};

// The transform of a table; none when the Rec.2020 to ProPhoto product is singular.
std::optional<LookTransform> prophoto_to_rec2020(const HsvTable& table);

// One pixel through the look at the input's Rec.2020 luminance; the input comes back unchanged
// where the look cannot apply (a non-finite table result, a non-positive luminance on either
// side, a luminance ratio of 0.15 or less) and the change fades in between ratios 0.15 and 0.25.
Pixel apply_look(const LookTransform& look, const Pixel& p);

// m x v for a row-major 3 x 3 matrix, each output summed left to right.
inline Pixel mul3(const std::array<float, 9>& m, float r, float g, float b) {
  return {m[0] * r + m[1] * g + m[2] * b, m[3] * r + m[4] * g + m[5] * b,
          m[6] * r + m[7] * g + m[8] * b};
}

// apply_look's ending: p against y, the table's result back in Rec.2020. The output bands'
// banded form calls it too, so that both forms give the same bits.
inline Pixel blend_look(const Pixel& p, const Pixel& y) {
  if (!std::isfinite(y[0]) || !std::isfinite(y[1]) || !std::isfinite(y[2])) return p;
  const float lin = sandrel_color::luminance_2020(p[0], p[1], p[2]);
  const float lout = sandrel_color::luminance_2020(y[0], y[1], y[2]);
  if (!(lin > 0.0f) || !(lout > 0.0f)) return p;
  const float ratio = lout / lin;
  if (!std::isfinite(ratio)) return p;
  const float t = std::clamp((ratio - 0.15f) / 0.099999994f, 0.0f, 1.0f);
  const float w = t * t * (3.0f - 2.0f * t);
  if (w <= 0.0f) return p;
  Pixel matched{};
  for (int c = 0; c < 3; ++c) matched[c] = (y[c] * lin) / lout;
  if (w >= 1.0f) return matched;
  Pixel out{};
  for (int c = 0; c < 3; ++c) out[c] = p[c] + w * (matched[c] - p[c]);
  return out;
}

}  // namespace rawload::camera_preview
