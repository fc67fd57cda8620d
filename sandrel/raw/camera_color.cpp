/*
 * Copies a raw's colour tags into the DNG camera colour record and works out the white of the shot
 * from it. Both profile white lookups go through shot_white, which sets the order of the sources:
 * one falls back to D65, the other first borrows a built-in camera's matrices where the raw has
 * none. The temperature and tint route stands apart and uses the white-balance calibration instead
 * of matrices. Results depend on the arguments alone, as no state is kept.
 */
#include "sandrel/raw/camera_color.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "sandrel/color/color.h"

namespace sandrel_raw {
namespace {

constexpr WhiteXy kD65White{0.3127, 0.3290};

std::optional<tovira_cms::Mat3> to_mat3(const std::optional<tovira_raw::Mat3>& m) {
  if (!m) return std::nullopt;
  return tovira_cms::Mat3{*m};
}

bool usable_multipliers(const std::optional<AsShotWb>& wb) {
  if (!wb) return false;
  const std::array<float, 3> m{wb->r, wb->g, wb->b};
  // The comparison also turns away NaN, so the reciprocals shot_white takes are finite and
  // positive.
  return std::all_of(m.begin(), m.end(), [](float v) { return v > 0.0f && std::isfinite(v); });
}

// The shot's white from the record's as-shot tags, else from the multipliers; none without
// either.
std::optional<WhiteXy> shot_white(const CameraColor& c, const std::optional<AsShotWb>& wb) {
  if (c.as_shot_white_xy) return WhiteXy{(*c.as_shot_white_xy)[0], (*c.as_shot_white_xy)[1]};
  // Unlike the xy tag, a neutral is converted through the record's matrices, so a caller that
  // wants to substitute matrices must do so before this call.
  if (c.as_shot_neutral) return tovira_develop::dng::neutral_to_xy(c, *c.as_shot_neutral);
  if (usable_multipliers(wb)) {
    // A neutral is the inverse of the gains that even it out: multipliers 2, 1, 4 become 0.5, 1,
    // 0.25.
    return tovira_develop::dng::neutral_to_xy(
        c, {1.0 / static_cast<double>(wb->r), 1.0 / static_cast<double>(wb->g),
            1.0 / static_cast<double>(wb->b)});
  }
  return std::nullopt;
}

}  // namespace

std::optional<WhiteXy> white_xy_from_temp_tint(const RawColorData& color,
                                               const std::optional<AsShotWb>& as_shot_wb) {
  if (!color.wb_calibration || !as_shot_wb) return std::nullopt;
  const auto tt = color.wb_calibration->temp_tint({as_shot_wb->r, as_shot_wb->g, as_shot_wb->b});
  if (!tt) return std::nullopt;
  const auto [t, tint] = *tt;
  const sandrel_color::Uv at = sandrel_color::cct_to_uv(t);
  // In mireds (1e6 / kelvin) the direction of the locus is taken between points one mired either
  // side: 5000 K is 200, so they lie near 4975 K and 5025 K.
  const double m = 1e6 / t;
  const sandrel_color::Uv a = sandrel_color::cct_to_uv(1e6 / (m + 1.0));
  // Above 500,000 K, m - 1 falls below 1 and on towards zero; the floor keeps the division finite.
  const sandrel_color::Uv b = sandrel_color::cct_to_uv(1e6 / std::max(m - 1.0, 1.0));
  const double du = b.u - a.u;
  const double dv = b.v - a.v;
  // Should the two points coincide, the floor avoids 0 / 0 and the tint then moves nothing.
  const double g = std::max(std::hypot(du, dv), 1e-12);
  double nu = -dv / g;
  double nv = du / g;
  // Of the two perpendiculars the one with non-negative v is taken, so a positive tint never
  // lowers v, whatever the temperature.
  if (nv < 0.0) {
    nu = -nu;
    nv = -nv;
  }
  // A tint of 30 shifts the point by 0.01 in uv.
  const double u = at.u + tint / 3000.0 * nu;
  const double v = at.v + tint / 3000.0 * nv;
  // Back from CIE 1960 uv to xy: u 0.1978, v 0.3122 gives den 1.898 and about (0.3127, 0.3290).
  const double den = 2.0 * u - 8.0 * v + 4.0;
  return WhiteXy{3.0 * u / den, 2.0 * v / den};
}

namespace profile {

CameraColor camera_color_from_raw(const RawColorData& color) {
  CameraColor c;
  c.color_matrix_1 = to_mat3(color.color_matrix_1);
  c.color_matrix_2 = to_mat3(color.color_matrix_2);
  c.forward_matrix_1 = to_mat3(color.forward_matrix_1);
  c.forward_matrix_2 = to_mat3(color.forward_matrix_2);
  c.camera_calibration_1 = to_mat3(color.camera_calibration_1);
  c.camera_calibration_2 = to_mat3(color.camera_calibration_2);
  c.analog_balance = color.analog_balance;
  c.as_shot_neutral = color.as_shot_neutral;
  c.as_shot_white_xy = color.as_shot_white_xy;
  c.baseline_sharpness = color.baseline_sharpness;
  c.baseline_exposure = color.baseline_exposure;
  c.calibration_illuminant_1 = color.calibration_illuminant_1;
  c.calibration_illuminant_2 = color.calibration_illuminant_2;
  return c;
}

WhiteXy neutral_xy(const OpenedRaw& raw) {
  return shot_white(camera_color_from_raw(raw.color), raw.as_shot_wb).value_or(kD65White);
}

std::optional<WhiteXy> as_shot_white(const spectral::BuiltinCamera& entry,
                                     const RawColorData& color,
                                     const std::optional<AsShotWb>& as_shot_wb) {
  if (!color.as_shot_neutral && !color.as_shot_white_xy && !usable_multipliers(as_shot_wb)) {
    return std::nullopt;
  }
  CameraColor c = camera_color_from_raw(color);
  // Matrices and illuminants are replaced as one set, because each matrix holds for its own
  // illuminant. A raw with even one colour matrix keeps its own set.
  if (!c.color_matrix_1 && !c.color_matrix_2) {
    c.color_matrix_1 = entry.color_matrix_1;
    c.color_matrix_2 = entry.color_matrix_2;
    c.forward_matrix_1 = entry.forward_matrix_1;
    c.forward_matrix_2 = entry.forward_matrix_2;
    c.calibration_illuminant_1 = entry.calibration_illuminant_1;
    c.calibration_illuminant_2 = entry.calibration_illuminant_2;
  }
  return shot_white(c, as_shot_wb);
}

CameraToWorking camera_to_working(const RawColorData& color, double x, double y) {
  return tovira_develop::dng::camera_to_working(camera_color_from_raw(color), x, y);
}

std::optional<tovira_cms::Mat3> camera_to_working_pair(const RawColorData& color, double x1,
                                                       double y1, double x2, double y2) {
  return tovira_develop::dng::camera_to_working_pair(camera_color_from_raw(color), x1, y1, x2, y2);
}

}  // namespace profile
}  // namespace sandrel_raw
