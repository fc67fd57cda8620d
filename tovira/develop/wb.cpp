/*
 * Works out which white a photo is rendered at and builds the matrix that moves the image there
 * from its as-shot white. Whites pass through Bradford cone space, where the relative and absolute
 * forms turn into each other by multiplying and dividing cone responses. target_white picks the
 * reading of the settings, to_kelvin writes that reading back as absolute values, and
 * adaptation_matrix starts from target_white and prefers the camera's own matrix. Apart from the
 * Bradford inverse, which is computed once, no state is kept between calls.
 */
#include "tovira/develop/wb.h"

#include <cmath>

#include "tovira/develop/color.h"

namespace tovira_develop::wb {
namespace {

using tovira_cms::Mat3;
using tovira_cms::TempTint;
using tovira_cms::Vec3;
using tovira_cms::Xy;

constexpr Mat3 kBradford{{0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685,
                          1.0296}};
// The cone response of the D65 white (0.3127, 0.329).
constexpr Vec3 kD65Cone{0.9413791793313069, 1.0404363829787235, 1.089766595744681};

// Inverted on first use and kept for later calls. The result stays optional, so callers have to
// handle a missing inverse.
const std::optional<Mat3>& bradford_inverse() {
  static const std::optional<Mat3> inv = kBradford.inverse();
  return inv;
}

bool finite(double v) { return std::isfinite(v); }

// The cone response of a white given by temperature and tint; none for an unusable white.
std::optional<Vec3> cone_of(double temp, double tint) {
  const Xy w = tovira_cms::temp_tint_to_xy(temp, tint);
  const auto xyz = tovira_cms::xy_to_xyz(w.x, w.y);
  if (!xyz) return std::nullopt;
  return kBradford.apply(*xyz);
}

// LMS a * b / c component by component, back to xy; c must be bounded away from zero.
std::optional<Xy> combine(const Vec3& a, const Vec3& b, const Vec3& c) {
  for (double v : c) {
    // Written as a negated comparison so that a NaN component is refused along with one near zero.
    if (!(std::fabs(v) >= 1e-12)) return std::nullopt;
  }
  const auto& inv = bradford_inverse();
  if (!inv) return std::nullopt;
  const Vec3 lms{a[0] * b[0] / c[0], a[1] * b[1] / c[1], a[2] * b[2] / c[2]};
  const Vec3 xyz = inv->apply(lms);
  const double sum = xyz[0] + xyz[1] + xyz[2];
  // The sum divides both coordinates, and the negated test also turns away NaN.
  if (!(sum > 0.0) || !finite(sum)) return std::nullopt;
  const double x = xyz[0] / sum;
  const double y = xyz[1] / sum;
  if (!finite(x) || !finite(y)) return std::nullopt;
  return Xy{x, y};
}

std::optional<TempTint> preset(WbMode mode) {
  switch (mode) {
    case WbMode::Daylight: return TempTint{5500.0, 10.0};
    case WbMode::Cloudy: return TempTint{6500.0, 10.0};
    case WbMode::Shade: return TempTint{7500.0, 10.0};
    case WbMode::Tungsten: return TempTint{2850.0, 0.0};
    case WbMode::Fluorescent: return TempTint{3800.0, 21.0};
    case WbMode::Flash: return TempTint{5500.0, 0.0};
    // Modes without a fixed white, such as Custom, give none, and target_white then uses the
    // stored temperature and tint.
    default: return std::nullopt;
  }
}

// The settings' white is read relative to the as-shot one.
bool relative_reading(const ShotWhite& shot, const WhiteBalance& wb) {
  // The Kelvin test keeps values that to_kelvin has already made absolute from being composed with
  // the as-shot white a second time.
  return shot.raw && !shot.fixed && shot.shot_known && wb.scale != WbModel::Kelvin &&
         wb.mode != WbMode::AsShot;
}

TempTint relative_target(const ShotWhite& shot, const WhiteBalance& wb) {
  // 6500 K with tint 0 stands for no change, so the as-shot values are returned exactly, without
  // rounding from a trip through cone space.
  if (wb.temp == 6500.0 && wb.tint == 0.0 && finite(shot.temp) && finite(shot.tint)) {
    return {shot.temp, shot.tint};
  }
  if (const auto xy = compose_white(wb.temp, wb.tint, shot.temp, shot.tint)) {
    const TempTint t = tovira_cms::xy_to_temp_tint(xy->x, xy->y);
    if (finite(t.temperature) && finite(t.tint)) return t;
  }
  // When the composition fails or gives no finite temperature, the relative numbers themselves
  // serve as the white.
  return {wb.temp, wb.tint};
}

std::array<float, 9> narrow(const Mat3& m) {
  std::array<float, 9> r{};
  for (std::size_t i = 0; i < 9; ++i) r[i] = static_cast<float>(m.m[i]);
  return r;
}

}  // namespace

std::optional<Xy> compose_white(double rel_temp, double rel_tint, double shot_temp,
                                double shot_tint) {
  if (!finite(rel_temp) || !finite(rel_tint) || !finite(shot_temp) || !finite(shot_tint)) {
    return std::nullopt;
  }
  const auto ws = cone_of(rel_temp, rel_tint);
  const auto ref = cone_of(6500.0, 0.0);
  const auto wo = cone_of(shot_temp, shot_tint);
  if (!ws || !ref || !wo) return std::nullopt;
  // With a relative white of 6500 K and tint 0, ws equals ref, the two cancel and the as-shot
  // white comes back.
  return combine(*ws, *wo, *ref);
}

// The inverse of compose_white: it yields ref * target / shot, which compose_white multiplies by
// shot / ref to reach the target again.
std::optional<TempTint> relative_white(double target_temp, double target_tint, double shot_temp,
                                       double shot_tint) {
  if (!finite(target_temp) || !finite(target_tint) || !finite(shot_temp) || !finite(shot_tint)) {
    return std::nullopt;
  }
  if (std::fabs(target_temp - shot_temp) < 1e-9 && std::fabs(target_tint - shot_tint) < 1e-9) {
    // The exact pair matters, because relative_target recognises the neutral white with ==.
    return TempTint{6500.0, 0.0};
  }
  const auto ref = cone_of(6500.0, 0.0);
  const auto wt = cone_of(target_temp, target_tint);
  const auto wo = cone_of(shot_temp, shot_tint);
  if (!ref || !wt || !wo) return std::nullopt;
  const auto xy = combine(*ref, *wt, *wo);
  if (!xy) return std::nullopt;
  const TempTint t = tovira_cms::xy_to_temp_tint(xy->x, xy->y);
  if (!finite(t.temperature) || !finite(t.tint)) return std::nullopt;
  return t;
}

// The order decides. A relative reading comes before the presets, so Daylight on such a raw uses
// the stored temperature and tint instead of 5500 K and tint 10.
TempTint target_white(const ShotWhite& shot, const KernelSettings& settings) {
  const WhiteBalance& wb = settings.wb;
  if (wb.mode == WbMode::AsShot) return {shot.temp, shot.tint};
  if (relative_reading(shot, wb)) return relative_target(shot, wb);
  if (shot.raw && !shot.fixed) {
    if (const auto p = preset(wb.mode)) return *p;
  }
  return {wb.temp, wb.tint};
}

void to_kelvin(KernelSettings& settings, const ShotWhite& shot) {
  WhiteBalance& wb = settings.wb;
  if (!shot.raw || shot.fixed) {
    wb.scale = WbModel::Legacy;
    return;
  }
  // Has to be asked before the scale is set below, since a Kelvin scale makes relative_reading
  // false.
  if (relative_reading(shot, wb)) {
    const TempTint t = relative_target(shot, wb);
    wb.temp = t.temperature;
    wb.tint = t.tint;
    // If a preset mode stayed, target_white would return the preset's white and ignore the values
    // just stored.
    wb.mode = WbMode::Custom;
  }
  wb.scale = WbModel::Kelvin;
}

Mat3 adapt_to_d65(double x, double y) {
  const auto xyz = tovira_cms::xy_to_xyz(x, y);
  const auto& inv = bradford_inverse();
  if (!xyz || !inv) return Mat3::identity();
  const Vec3 cone = kBradford.apply(*xyz);
  const Mat3 d = Mat3::diagonal(kD65Cone[0] / cone[0], kD65Cone[1] / cone[1], kD65Cone[2] / cone[2]);
  const Mat3 to_xyz = tovira_cms::rgb_to_xyz_matrix(color::kRec2020);
  const Mat3 to_rgb = to_xyz.inverse().value_or(Mat3::identity());
  // Applied from right to left: Rec.2020 to XYZ, to cones, scaled to the D65 cones, back to XYZ
  // and to Rec.2020.
  return Mat3::mul(to_rgb, Mat3::mul(*inv, Mat3::mul(d, Mat3::mul(kBradford, to_xyz))));
}

std::optional<std::array<float, 9>> adaptation_matrix(const ShotWhite& shot,
                                                      const KernelSettings& settings,
                                                      const CameraColorProvider* provider) {
  const TempTint target = target_white(shot, settings);
  if (std::fabs(target.temperature - shot.temp) < 1e-6 && std::fabs(target.tint - shot.tint) < 1e-6) {
    return std::nullopt;
  }
  const bool free_raw = shot.raw && !shot.fixed;
  if (provider != nullptr && free_raw) {
    const Xy w = tovira_cms::temp_tint_to_xy(target.temperature, target.tint);
    // The provider's matrix is returned as it is, without the luminance scaling below. If it gives
    // none, the general path takes over.
    if (const auto m = (*provider)(w.x, w.y)) return narrow(*m);
  }
  std::optional<Xy> t;
  if (relative_reading(shot, settings.wb)) {
    // Uses the composed chromaticity directly, which spares it the conversion to temperature and
    // tint and back that target holds.
    t = compose_white(settings.wb.temp, settings.wb.tint, shot.temp, shot.tint);
  }
  if (!t) t = tovira_cms::temp_tint_to_xy(target.temperature, target.tint);
  const Xy o = tovira_cms::temp_tint_to_xy(shot.temp, shot.tint);
  Mat3 p;
  Mat3 q;
  if (settings.process <= 9) {
    p = adapt_to_d65(t->x, t->y);
    q = adapt_to_d65(o.x, o.y);
  } else {
    p = tovira_cms::xyz_to_rgb_matrix_at(color::kRec2020, t->x, t->y);
    q = tovira_cms::xyz_to_rgb_matrix_at(color::kRec2020, o.x, o.y);
  }
  // The inverse of q undoes the as-shot white and p then applies the target's.
  Mat3 a = Mat3::mul(p, q.inverse().value_or(Mat3::identity()));
  auto row_sum = [&a](int r) { return a.at(r, 0) + a.at(r, 1) + a.at(r, 2); };
  // The row sums are what the matrix makes of (1, 1, 1), and the weights are the Rec.2020
  // luminance ones. Dividing by their weighted sum keeps the luminance of white at 1: row sums
  // 1.1, 1.0 and 0.8 give 1.0144, so f is about 0.986.
  const double f = 1.0 / (0.2627 * row_sum(0) + 0.678 * row_sum(1) + 0.0593 * row_sum(2));
  for (double& v : a.m) v *= f;
  return narrow(a);
}

}  // namespace tovira_develop::wb
