/*
 * Builds the matrix pair around a hue/saturation table once, then sends single pixels through it:
 * into ProPhoto, through the table, back to Rec.2020 and into blend_look, which weighs the result
 * against the untouched input.
 */
#include "rawload/camera_preview.h"

#include <cmath>

namespace rawload::camera_preview {

std::optional<LookTransform> prophoto_to_rec2020(const HsvTable& table) {
  using sandrel_color::Mat3;
  using sandrel_color::RgbSpace;
  // Applied right to left: Rec.2020 to XYZ, white from D65 to D50, XYZ to ProPhoto. The factors do
  // not commute, so their order matters.
  const Mat3 m = Mat3::mul(
      sandrel_color::xyz_to_rgb(RgbSpace::PROPHOTO),
      Mat3::mul(sandrel_color::bradford({0.3127, 0.329}, {0.3457, 0.3585}),
                sandrel_color::rgb_to_xyz(RgbSpace::REC2020)));
  const auto a = [&](int r, int c) { return m.at(r, c); };
  const double det = a(0, 0) * (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) -
                     a(0, 1) * (a(1, 0) * a(2, 2) - a(1, 2) * a(2, 0)) +
                     a(0, 2) * (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0));
  // The negated comparison also rejects a NaN determinant, which a plain less-than test would let
  // through.
  if (!(std::fabs(det) >= 1e-300)) return std::nullopt;
  // Adjugate over determinant, kept in double until the final narrowing to float.
  const Mat3 inverse{{
      (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) / det,
      (a(0, 2) * a(2, 1) - a(0, 1) * a(2, 2)) / det,
      (a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1)) / det,
      (a(1, 2) * a(2, 0) - a(1, 0) * a(2, 2)) / det,
      (a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0)) / det,
      (a(0, 2) * a(1, 0) - a(0, 0) * a(1, 2)) / det,
      (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0)) / det,
      (a(0, 1) * a(2, 0) - a(0, 0) * a(2, 1)) / det,
      (a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0)) / det,
  }};
  return LookTransform{&table, m.to_f32(), inverse.to_f32()};
}

Pixel apply_look(const LookTransform& look, const Pixel& p) {
  const Pixel q = mul3(look.to_prophoto, p[0], p[1], p[2]);
  const auto h = sandrel_raw::hsv_apply(*look.table, q[0], q[1], q[2]);
  return blend_look(p, mul3(look.from_prophoto, h[0], h[1], h[2]));
}

}  // namespace rawload::camera_preview
