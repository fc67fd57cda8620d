/*
 * Converts linear working-space RGB to OkLab and back, and derives hue angles and 3x3 colour
 * matrices from that pair. Going in, a matrix, a cube root and a second matrix are applied; coming
 * back, the inverse matrices and a cube run in reverse order. Both directions read one shared
 * matrix set, built on first use. The calibration matrix moves the three primaries in OkLab, then
 * rescales its columns to hold white in place.
 */
#include "tovira/develop/color.h"

#include <algorithm>
#include <cmath>

#include "sandrel/color/color.h"
#include "base/cube_root.h"
#include "base/saturate.h"

namespace tovira_develop::color {
namespace {

Rgb mul(const Matrix& m, const Rgb& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

Matrix narrow(const tovira_cms::Mat3& m) {
  Matrix r{};
  for (std::size_t i = 0; i < 9; ++i) r[i] = static_cast<float>(m.m[i]);
  return r;
}

float srgb_decode(float v) {
  return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

}  // namespace

const WorkingOklab& working_oklab() {
  static const WorkingOklab matrices = [] {
    const auto lms = tovira_cms::OklabMatrices::for_space(kRec2020);
    const auto& lab = sandrel_color::oklab_matrices();
    return WorkingOklab{lms.forward, lms.inverse, lab.to_lab, lab.from_lab};
  }();
  return matrices;
}

Lab to_oklab(const Rgb& rgb) {
  const WorkingOklab& w = working_oklab();
  Rgb lms = mul(w.to_lms, rgb);
  // The library's cube root, bit for bit, without its calls: this runs for every pixel that a
  // saturation or tint touches.
  for (float& v : lms) v = base::cube_root(v);
  const Rgb lab = mul(w.to_lab, lms);
  return {lab[0], lab[1], lab[2]};
}

Rgb from_oklab(const Lab& lab) {
  const WorkingOklab& w = working_oklab();
  Rgb lms = mul(w.from_lab, {lab.l, lab.a, lab.b});
  // Cubing undoes the cube root and keeps the sign, so negative LMS values survive the round trip.
  for (float& v : lms) v = v * v * v;
  return mul(w.from_lms, lms);
}

float hue_to_rgb(double hue_degrees) {
  static const Matrix srgb_to_working = narrow(tovira_cms::rgb_to_rgb_matrix(kSrgb, kRec2020));
  float h = std::fmod(static_cast<float>(hue_degrees), 360.0f);
  // fmod keeps the sign of its input: -30 stays -30 and becomes 330 here.
  if (h < 0.0f) h += 360.0f;
  const float s = h / 60.0f;
  const float x = 1.0f - std::fabs(std::fmod(s, 2.0f) - 1.0f);
  Rgb rgb;
  // The integer part of s picks the sector and x is the partly lit channel: 90 degrees gives s =
  // 1.5, x = 0.5 and (0.5, 1, 0). The default also takes s = 6, reached when a tiny negative hue
  // rounds up to 360; x is then 0, which is red again.
  switch (base::saturate_cast<std::uint64_t>(s)) {
    case 0: rgb = {1.0f, x, 0.0f}; break;
    case 1: rgb = {x, 1.0f, 0.0f}; break;
    case 2: rgb = {0.0f, 1.0f, x}; break;
    case 3: rgb = {0.0f, x, 1.0f}; break;
    case 4: rgb = {x, 0.0f, 1.0f}; break;
    default: rgb = {1.0f, 0.0f, x}; break;
  }
  // The matrix below holds for linear light, so the wheel colour is decoded first.
  for (float& v : rgb) v = srgb_decode(v);
  const Lab lab = to_oklab(mul(srgb_to_working, rgb));
  return std::atan2(lab.b, lab.a);
}

std::pair<Matrix, Matrix> fixed_matrix_f32() {
  const tovira_cms::Mat3 f = tovira_cms::rgb_to_rgb_matrix(kRec2020, kProPhoto);
  const tovira_cms::Mat3 g = f.inverse().value_or(tovira_cms::Mat3::identity());
  return {narrow(f), narrow(g)};
}

}  // namespace tovira_develop::color

namespace tovira_develop {

std::optional<std::array<float, 9>> Calibration::matrix() const {
  const double hue[3] = {red_hue, green_hue, blue_hue};
  const double sat[3] = {red_sat, green_sat, blue_sat};
  if (std::all_of(hue, hue + 3, [](double v) { return v == 0.0; }) &&
      std::all_of(sat, sat + 3, [](double v) { return v == 0.0; })) {
    return std::nullopt;
  }
  tovira_cms::Mat3 p;
  for (std::size_t i = 0; i < 3; ++i) {
    const double dh = std::clamp(hue[i], -100.0, 100.0) / 100.0;
    const double ds = std::clamp(sat[i], -100.0, 100.0) / 100.0;
    color::Rgb unit{};
    unit[i] = 1.0f;
    const color::Lab lab = color::to_oklab(unit);
    const double c = std::hypot(static_cast<double>(lab.a), static_cast<double>(lab.b));
    const double h = std::atan2(static_cast<double>(lab.b), static_cast<double>(lab.a));
    // A full hue slider turns the primary by 0.5 radian; a full saturation slider scales its
    // chroma by 1.6 or 0.4.
    const double h2 = h + 0.5 * dh;
    const double c2 = c * (1.0 + 0.6 * ds);
    const color::Rgb col = color::from_oklab(
        {lab.l, static_cast<float>(c2 * std::cos(h2)), static_cast<float>(c2 * std::sin(h2))});
    for (std::size_t r = 0; r < 3; ++r) p.m[r * 3 + i] = col[r];
  }
  const auto q = p.inverse();
  if (!q) return std::nullopt;
  // Solves p * s = (1, 1, 1). Scaling column c by s[c] makes the rows sum to 1, so neutral input
  // stays neutral however the primaries moved.
  const tovira_cms::Vec3 s = q->apply({1.0, 1.0, 1.0});
  std::array<float, 9> out{};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) out[r * 3 + c] = static_cast<float>(p.m[r * 3 + c] * s[c]);
  }
  return out;
}

}  // namespace tovira_develop
