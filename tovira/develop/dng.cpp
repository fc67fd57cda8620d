/*
 * Turns a camera description and a white point into matrices. Most paths start at
 * illuminant_weight, whose weight blends the matrices of the two calibration illuminants;
 * xyz_to_camera builds on that, and the white-balance multipliers and the D50 matrix build on
 * xyz_to_camera. neutral_to_xy runs the model backwards by iteration, because the matrix it has to
 * invert depends on the white it is looking for. camera_to_working joins the pieces into one
 * matrix for balanced camera values, and camera_to_working_pair chains two such results. Nothing
 * is cached, so each call works out its weights and matrices again.
 */
#include "tovira/develop/dng.h"

#include <algorithm>
#include <cmath>

namespace tovira_develop::dng {
namespace {

// Temperatures assumed when a calibration illuminant code has no entry in the table, such as the
// default code 0.
constexpr double kIlluminant1Default = 2856.0;
constexpr double kIlluminant2Default = 6504.0;

constexpr tovira_cms::Primaries kSrgbPrimaries{{0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290}};
constexpr tovira_cms::Primaries kRec2020Primaries{
    {0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290}};

// Kelvin of EXIF LightSource codes 1..24; 0 marks the codes without a defined source.
constexpr std::array<double, 25> kLightSourceKelvin{
    0,    5500, 4150, 2850, 5500, 0,    0,    0,    0,    5500, 6500, 7500, 6430,
    5000, 4150, 3450, 2940, 2856, 4874, 6774, 5503, 6504, 7504, 5003, 3200};

// w * a + (1 - w) * b element by element when both are present, the one present alone otherwise.
std::optional<Mat3> interpolate(const std::optional<Mat3>& a, const std::optional<Mat3>& b,
                                double w) {
  // With a single matrix present the weight has no effect, so a camera calibrated for one
  // illuminant uses the same matrix for every white.
  if (a && b) {
    Mat3 out;
    for (std::size_t i = 0; i < 9; ++i) out.m[i] = w * a->m[i] + (1.0 - w) * b->m[i];
    return out;
  }
  if (a) return a;
  return b;
}

bool has_color_matrix(const CameraColor& color) {
  return color.color_matrix_1.has_value() || color.color_matrix_2.has_value();
}

// The camera neutral the white maps to, its largest component 1; (1, 1, 1) for an unusable
// white or a neutral without a positive component.
tovira_cms::Vec3 camera_neutral(const CameraColor& color, double x, double y) {
  // The result may still hold zero or negative components, because only the largest is checked;
  // callers that divide by it test each component first.
  const tovira_cms::Vec3 unit{1.0, 1.0, 1.0};
  const auto xyz = tovira_cms::xy_to_xyz(x, y);
  if (!xyz) return unit;
  tovira_cms::Vec3 n = xyz_to_camera(color, x, y).apply(*xyz);
  const double largest = std::max({n[0], n[1], n[2]});
  // Written as a negation so that a NaN maximum also takes the fallback.
  if (!(largest > 0.0)) return unit;
  for (double& v : n) v /= largest;
  return n;
}

// Equals a * diag(s): s scales the inputs of the matrix, not its outputs.
Mat3 scale_columns(const Mat3& a, const tovira_cms::Vec3& s) {
  Mat3 out = a;
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t col = 0; col < 3; ++col) out.m[row * 3 + col] *= s[col];
  }
  return out;
}

}  // namespace

double light_source_temperature(std::uint16_t code, double fallback) {
  if (code >= kLightSourceKelvin.size()) return fallback;
  const double k = kLightSourceKelvin[code];
  return k > 0.0 ? k : fallback;
}

double illuminant_weight(const CameraColor& color, double x, double y) {
  const double t = tovira_cms::xy_to_temp_tint(x, y).temperature;
  const double t1 = light_source_temperature(color.calibration_illuminant_1, kIlluminant1Default);
  const double t2 = light_source_temperature(color.calibration_illuminant_2, kIlluminant2Default);
  // Equal temperatures would make the divisor below zero.
  if (std::abs(t1 - t2) < 1.0) return 1.0;
  // With illuminants at 2856 K and 6504 K, a 4000 K white gives (0.000250 - 0.000154) / (0.000350
  // - 0.000154), about 0.49, where a mix linear in kelvin would give 0.69.
  const double w = (1.0 / t - 1.0 / t2) / (1.0 / t1 - 1.0 / t2);
  return std::clamp(w, 0.0, 1.0);
}

Mat3 calibration_product(const CameraColor& color, double weight) {
  const Mat3 ab = color.analog_balance
                      ? Mat3::diagonal((*color.analog_balance)[0], (*color.analog_balance)[1],
                                       (*color.analog_balance)[2])
                      : Mat3::identity();
  const Mat3 cc = interpolate(color.camera_calibration_1, color.camera_calibration_2, weight)
                      .value_or(Mat3::identity());
  // The order matters: the calibration acts on the camera values first and the analog balance
  // scales its result. Pass the same weight as for the colour matrices, so that all parts describe
  // one white.
  return Mat3::mul(ab, cc);
}

Mat3 xyz_to_camera(const CameraColor& color, double x, double y) {
  const double w = illuminant_weight(color, x, y);
  const auto cm = interpolate(color.color_matrix_1, color.color_matrix_2, w);
  if (!cm) {
    // Calibration and analog balance are left out here, since the camera is treated as plain
    // linear sRGB.
    return tovira_cms::rgb_to_xyz_matrix(kSrgbPrimaries).inverse().value_or(Mat3::identity());
  }
  return Mat3::mul(calibration_product(color, w), *cm);
}

// Fixed-point iteration: the matrix for the current estimate turns the neutral into XYZ, whose
// chromaticity is the next estimate. Only ratios count, so (0.5, 1, 0.6) and (1, 2, 1.2) give the
// same white. When a step yields no usable chromaticity, the last good estimate is returned.
WhiteXy neutral_to_xy(const CameraColor& color, const std::array<double, 3>& neutral) {
  WhiteXy est = kD50White;
  auto m = xyz_to_camera(color, est.x, est.y).inverse();
  if (!m) return est;
  for (int resolves = 0;; ++resolves) {
    const tovira_cms::Vec3 xyz = m->apply({neutral[0], neutral[1], neutral[2]});
    const double s = xyz[0] + xyz[1] + xyz[2];
    if (!(s > 0.0) || !std::isfinite(s)) return est;
    double nx = xyz[0] / s;
    double ny = xyz[1] / s;
    if (!std::isfinite(nx) || !std::isfinite(ny) || !(ny > 0.0)) return est;
    // The clamp keeps a wild intermediate estimate within a range the next temperature lookup can
    // start from.
    nx = std::clamp(nx, 0.1, 0.7);
    ny = std::clamp(ny, 0.1, 0.7);
    const WhiteXy next{nx, ny};
    if (std::abs(nx - est.x) < 1e-9 && std::abs(ny - est.y) < 1e-9) return next;
    if (resolves == 49) return next;
    m = xyz_to_camera(color, nx, ny).inverse();
    if (!m) return next;
    est = next;
  }
}

std::array<double, 3> wb_multipliers(const CameraColor& color, double x, double y) {
  const tovira_cms::Vec3 n = camera_neutral(color, x, y);
  std::array<double, 3> m{};
  // A neutral of (0.5, 1, 0.8) gives (2, 1, 1.25). A component at or below 1e-9 gets 1 instead of
  // a huge or negative gain.
  for (std::size_t i = 0; i < 3; ++i) m[i] = n[i] > 1e-9 ? 1.0 / n[i] : 1.0;
  const double smallest = std::min({m[0], m[1], m[2]});
  for (double& v : m) v /= smallest;
  return m;
}

// The result takes camera values before white balance. On the forward path it is FM * diag(1 / r)
// * CI, where r is the camera neutral with calibration and analog balance undone, so the neutral
// reaches the forward matrix as (1, 1, 1). A calibration product without an inverse, or an r
// component near zero or negative, falls through to the colour matrices.
Mat3 camera_to_xyz_d50(const CameraColor& color, double x, double y) {
  const double w = illuminant_weight(color, x, y);
  if (has_color_matrix(color)) {
    if (const auto fm = interpolate(color.forward_matrix_1, color.forward_matrix_2, w)) {
      if (const auto ci = calibration_product(color, w).inverse()) {
        const tovira_cms::Vec3 r = ci->apply(camera_neutral(color, x, y));
        if (r[0] > 1e-9 && r[1] > 1e-9 && r[2] > 1e-9) {
          return Mat3::mul(scale_columns(*fm, {1.0 / r[0], 1.0 / r[1], 1.0 / r[2]}), *ci);
        }
      }
    }
  }
  const Mat3 c2x = xyz_to_camera(color, x, y).inverse().value_or(Mat3::identity());
  Mat3 ca = Mat3::identity();
  // An exact comparison is enough to skip the adaptation; a white merely close to D50 gets a
  // matrix close to identity.
  const bool is_d50 = x == kD50White.x && y == kD50White.y;
  if (!is_d50) {
    if (const auto xyz = tovira_cms::xy_to_xyz(x, y)) {
      ca = tovira_cms::adaptation_matrix(*xyz, kD50Xyz).value_or(Mat3::identity());
    }
  }
  return Mat3::mul(ca, c2x);
}

CameraToWorking camera_to_working(const CameraColor& color, double x, double y) {
  const std::array<double, 3> m = wb_multipliers(color, x, y);
  const Mat3 f = camera_to_xyz_d50(color, x, y);
  const Mat3 w =
      tovira_cms::rgb_to_xyz_matrix(kRec2020Primaries).inverse().value_or(Mat3::identity());
  const Mat3 b = tovira_cms::adaptation_matrix(kD50Xyz, kD65Xyz).value_or(Mat3::identity());
  // The inputs are already multiplied by m, while f expects unbalanced values, so the balance is
  // divided out on the way in.
  Mat3 n = Mat3::mul(Mat3::mul(w, b), scale_columns(f, {1.0 / m[0], 1.0 / m[1], 1.0 / m[2]}));
  double sum = 0.0;
  for (double v : n.m) sum += v;
  // The sum of a row is that output's response to (1, 1, 1), so a third of the sum of all nine
  // entries is the mean response.
  const double r = sum / 3.0;
  if (std::abs(r) > 1e-12) {
    for (double& v : n.m) v /= r;
  }
  CameraToWorking out;
  out.matrix = n;
  out.white_xy = {x, y};
  out.baseline_exposure = color.baseline_exposure;
  out.wb_multipliers = {static_cast<float>(m[0]), static_cast<float>(m[1]),
                        static_cast<float>(m[2])};
  out.no_color_matrix = !has_color_matrix(color);
  return out;
}

std::optional<Mat3> camera_to_working_pair(const CameraColor& color, double x1, double y1,
                                           double x2, double y2) {
  if (!has_color_matrix(color)) return std::nullopt;
  const CameraToWorking a = camera_to_working(color, x1, y1);
  const CameraToWorking b = camera_to_working(color, x2, y2);
  const auto a_inv = a.matrix.inverse();
  if (!a_inv) return std::nullopt;
  tovira_cms::Vec3 d{};
  for (std::size_t i = 0; i < 3; ++i) {
    // Balanced values for white 1 are raw * a and for white 2 raw * b, so b / a converts between
    // them once a's matrix has been undone.
    d[i] = static_cast<double>(b.wb_multipliers[i] / a.wb_multipliers[i]);
  }
  return Mat3::mul(scale_columns(b.matrix, d), *a_inv);
}

}  // namespace tovira_develop::dng
