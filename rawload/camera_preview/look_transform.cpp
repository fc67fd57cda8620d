/*
 * Applies a hue/saturation table to linear Rec.2020 pixels by going to ProPhoto RGB and back.
 * prophoto_to_rec2020 builds both matrices once, and apply_look then uses them for each pixel. The
 * table may change a pixel's colour but not its luminance, and its effect fades out where it would
 * darken the pixel strongly.
 */
#include "rawload/camera_preview/look_transform.h"

#include <algorithm>
#include <cmath>

#include "sandrel/color/color.h"

namespace rawload::camera_preview {
namespace {

using sandrel_color::Mat3;

std::array<float, 3> transform_mul(const std::array<float, 9>& m, const std::array<float, 3>& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

float transform_luminance(const std::array<float, 3>& c) { return 0.2627f * c[0] + 0.678f * c[1] + 0.0593f * c[2]; }

}  // namespace

std::optional<LookTransform> prophoto_to_rec2020(const sandrel_raw::HsvTable& table) {
  using sandrel_color::RgbSpace;
  const Mat3 a = sandrel_color::xyz_to_rgb(RgbSpace::PROPHOTO);
  const Mat3 b = sandrel_color::bradford({0.3127, 0.329}, {0.3457, 0.3585});
  const Mat3 c = sandrel_color::rgb_to_xyz(RgbSpace::REC2020);
  // Read from right to left: Rec.2020 to XYZ, adaptation from the D65 to the D50 white, then XYZ
  // to ProPhoto.
  const Mat3 m = Mat3::mul(Mat3::mul(a, b), c);
  const auto& e = m.m;
  const double d = e[0] * (e[4] * e[8] - e[5] * e[7]) - e[1] * (e[3] * e[8] - e[5] * e[6]) +
                   e[2] * (e[3] * e[7] - e[4] * e[6]);
  // Written as a negated comparison so that a NaN determinant is refused as well.
  if (!(std::abs(d) >= 1e-300)) return std::nullopt;
  const Mat3 inv{{(e[4] * e[8] - e[5] * e[7]) / d, (e[2] * e[7] - e[1] * e[8]) / d,
                  (e[1] * e[5] - e[2] * e[4]) / d, (e[5] * e[6] - e[3] * e[8]) / d,
                  (e[0] * e[8] - e[2] * e[6]) / d, (e[2] * e[3] - e[0] * e[5]) / d,
                  (e[3] * e[7] - e[4] * e[6]) / d, (e[1] * e[6] - e[0] * e[7]) / d,
                  (e[0] * e[4] - e[1] * e[3]) / d}};
  // Only the table's address is kept, so the table must outlive the transform.
  return LookTransform{&table, m.to_f32(), inv.to_f32()};
}

std::array<float, 3> apply_look(const LookTransform& look, const std::array<float, 3>& p) {
  const auto q = transform_mul(look.to_prophoto, p);
  const auto h = sandrel_raw::hsv_apply(*look.table, q[0], q[1], q[2]);
  const auto y = transform_mul(look.from_prophoto, h);
  if (!(std::isfinite(y[0]) && std::isfinite(y[1]) && std::isfinite(y[2]))) return p;
  const float lin = transform_luminance(p), lout = transform_luminance(y);
  if (!(lin > 0.0f) || !(lout > 0.0f)) return p;
  const float r = lout / lin;
  if (!std::isfinite(r)) return p;
  // The ratio r of output to input luminance sets the weight: up to 0.15 the pixel stays as it
  // was, from about 0.25 the table acts fully. At r = 0.2, t and w are both 0.5 and the result
  // lies halfway.
  const float t = std::clamp((r - 0.15f) / 0.099999994f, 0.0f, 1.0f);
  const float w = t * t * (3.0f - 2.0f * t);
  // Scaling by lin / lout gives the table's colour the input's luminance; both are known to be
  // positive here.
  const std::array<float, 3> matched{y[0] * lin / lout, y[1] * lin / lout, y[2] * lin / lout};
  if (w >= 1.0f) return matched;
  if (w <= 0.0f) return p;
  return {p[0] + w * (matched[0] - p[0]), p[1] + w * (matched[1] - p[1]),
          p[2] + w * (matched[2] - p[2])};
}

}  // namespace rawload::camera_preview
