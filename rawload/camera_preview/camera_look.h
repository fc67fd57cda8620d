// The records the camera look fits pass around: the fitted look (colour matrix, optional
// hue/saturation table, tone curve), the colour model a caller may hand a fit, and the bright
// check pairs by which a narrow tone curve is judged; with the small shared numeric helpers
// of the fits (the Rec.2020 luminance of a double triple, 3x3 products, the fall-back tone
// table) and the one writer of their "[profile] " diagnostics.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "rawload/camera_preview/pairs.h"
#include "sandrel/color/color.h"
#include "sandrel/raw/hsv.h"
#include "tovira/develop/tone/tone.h"

namespace rawload::camera_preview {

using sandrel_color::Mat3;
using sandrel_raw::HsvTable;
using tovira_develop::tone::CameraTone;
using tovira_develop::tone::ToneLut;
using Rgb = std::array<double, 3>;

// A camera look: the matrix applies to linear Rec.2020 raw values, the table to linear
// ProPhoto RGB, the tone to the result's luminance.
struct CameraLook {
  Mat3 matrix = Mat3::identity();
  std::optional<HsvTable> hue_sat;
  CameraTone tone;
};

// A colour model handed to a tone fit: mapped = matrix x raw, then the table.
struct ColourModel {
  Mat3 matrix = Mat3::identity();
  std::optional<HsvTable> hue_sat;
};

// What a fitted tone curve is checked against: the photo's bright pixels, whether the curve is
// judged after the lowering for Sony's Dynamic Range Optimizer, and whether luminances rather
// than the three channels are compared.
struct ToneCheck {
  std::vector<SamplePair> check_pairs;
  bool dro_off = false;
  bool luminance_only = false;
};

inline double luminance(const Rgb& c) { return 0.2627 * c[0] + 0.678 * c[1] + 0.0593 * c[2]; }

inline Rgb multiply(const Mat3& m, const Rgb& v) {
  return {m.m[0] * v[0] + m.m[1] * v[1] + m.m[2] * v[2],
          m.m[3] * v[0] + m.m[4] * v[1] + m.m[5] * v[2],
          m.m[6] * v[0] + m.m[7] * v[1] + m.m[8] * v[2]};
}

inline float luminance_f32(const float* p) { return 0.2627f * p[0] + 0.678f * p[1] + 0.0593f * p[2]; }

inline std::array<float, 3> multiply_f32(const std::array<float, 9>& m, const std::array<float, 3>& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

inline Rgb clamp_negative(const Rgb& c) {
  return {c[0] > 0.0 ? c[0] : 0.0, c[1] > 0.0 ? c[1] : 0.0, c[2] > 0.0 ? c[2] : 0.0};
}

// The exponent 1/2.2 of the gamma-encoded scores.
inline constexpr double kDisplayGamma = 0.45454545454545453;

// max(v, 0)^(1/2.2).
double display_encode(double v);

// The table of a tone at neutral shaping (0, 0, 0, headroom 1).
ToneLut tone_table(const CameraTone& tone);
// The default filmic rendering the fits must beat: no shaping, headroom 1, no shoulder.
const ToneLut& fallback_table();

// Whether SANDREL_PROFILE is set (read once per process).
bool profiling();
// Writes one whole diagnostic line to standard error when profiling; a failed write is dropped.
void profile_line(std::string_view line);

}  // namespace rawload::camera_preview
