/*
 * Converts camera multipliers to temperature and tint in the plane of ln R/G and ln B/G. Two
 * references are expanded into five presets and pass through the same table check as measured
 * presets. temp_tint projects a position onto the reference line, or onto the nearest segment of
 * the point table: the distance along it gives mired, the offset across it gives tint.
 */
#include "sandrel/raw/wb_calibration.h"

#include <algorithm>
#include <cmath>

#include "sandrel/color/color.h"
#include "tovira/raw/wb_presets.h"

namespace sandrel_raw {
namespace {

// The reference chromaticities of the calibration: standard light A and D65.
constexpr sandrel_color::Chromaticity kLightA{0.44757, 0.40745};
constexpr sandrel_color::Chromaticity kD65{0.31271, 0.32902};
constexpr std::array<double, 5> kPresetKelvin{2500.0, 3200.0, 4500.0, 6000.0, 8500.0};

struct Vec2 {
  double r = 0.0;  // ln R/G
  double b = 0.0;  // ln B/G
};

Vec2 sub(Vec2 a, Vec2 b) { return {a.r - b.r, a.b - b.b}; }
double dot(Vec2 a, Vec2 b) { return a.r * b.r + a.b * b.b; }
double length(Vec2 a) { return std::hypot(a.r, a.b); }

// The unit normal of a direction, on the side where both gains exceed the line (greener light).
Vec2 normal_of(Vec2 e) { return e.b > e.r ? Vec2{e.b, -e.r} : Vec2{-e.b, e.r}; }

// Dividing by green cancels any common scale, so callers need not normalise first, but all three
// values must be positive.
Vec2 log_position(float red, float green, float blue) {
  return {std::log(static_cast<double>(red) / green), std::log(static_cast<double>(blue) / green)};
}

// Chromaticity distance between two temperatures on the locus. temp_tint divides it by the
// matching log-space length to turn an offset in gains into a tint.
double uv_distance(double kelvin_a, double kelvin_b) {
  const sandrel_color::Uv a = sandrel_color::cct_to_uv(kelvin_a);
  const sandrel_color::Uv b = sandrel_color::cct_to_uv(kelvin_b);
  return std::hypot(a.u - b.u, a.v - b.v);
}

// Zero, negative, infinite and NaN values all fail here, before they can reach a logarithm or a
// division.
bool positive_finite(float v) { return v > 0.0f && std::isfinite(v); }

std::array<float, 3> to_green(const std::array<float, 3>& m) { return {m[0] / m[1], 1.0f, m[2] / m[1]}; }

}  // namespace

std::optional<WbCalibration> WbCalibration::from_five_presets(
    const std::array<std::array<float, 4>, 5>& presets) {
  std::vector<tovira_raw::WbPreset> list;
  list.reserve(presets.size());
  for (const auto& p : presets) list.push_back({p[0], p[1], p[2], p[3]});
  const auto table = tovira_raw::normalize_wb_presets(std::move(list));
  if (!table) return std::nullopt;
  WbCalibration out;
  for (const tovira_raw::WbPreset& p : table->presets) {
    out.points.push_back({p.temperature, p.red, p.green, p.blue});
  }
  return out;
}

std::optional<WbCalibration> WbCalibration::from_references(const std::array<float, 3>& a,
                                                            const std::array<float, 3>& d65) {
  if (!std::all_of(a.begin(), a.end(), positive_finite) ||
      !std::all_of(d65.begin(), d65.end(), positive_finite)) {
    return std::nullopt;
  }
  const std::array<float, 3> na = to_green(a);
  const std::array<float, 3> nd = to_green(d65);
  const double mired_a = 1e6 / sandrel_color::xy_to_cct(kLightA.x, kLightA.y).temperature;
  const double mired_d = 1e6 / sandrel_color::xy_to_cct(kD65.x, kD65.y).temperature;
  const Vec2 pa = log_position(na[0], 1.0f, na[2]);
  const Vec2 pd = log_position(nd[0], 1.0f, nd[2]);
  std::array<std::array<float, 4>, 5> presets{};
  for (std::size_t i = 0; i < kPresetKelvin.size(); ++i) {
    // Interpolation is linear in mired, and u is not limited to 0..1: 2500 K lies before light A
    // and 8500 K beyond D65.
    const double u = (1e6 / kPresetKelvin[i] - mired_a) / (mired_d - mired_a);
    presets[i] = {static_cast<float>(kPresetKelvin[i]),
                  static_cast<float>(std::exp(pa.r + u * (pd.r - pa.r))), 1.0f,
                  static_cast<float>(std::exp(pa.b + u * (pd.b - pa.b)))};
  }
  // Coincident references give five equal points, which the table check refuses, so the references
  // are stored only with a usable table.
  auto out = from_five_presets(presets);
  if (!out) return std::nullopt;
  out->two_point = true;
  out->reference_a = na;
  out->reference_d65 = nd;
  return out;
}

std::optional<std::pair<double, double>> WbCalibration::temp_tint(
    const std::array<float, 3>& m) const {
  if (!std::all_of(m.begin(), m.end(), positive_finite)) return std::nullopt;
  const Vec2 p = log_position(m[0], m[1], m[2]);
  double mired = 0.0;
  double tint = 0.0;
  if (two_point) {
    const Vec2 a = log_position(reference_a[0], reference_a[1], reference_a[2]);
    const Vec2 d = log_position(reference_d65[0], reference_d65[1], reference_d65[2]);
    const double l = length(sub(d, a));
    if (!(l > 0.0) || !std::isfinite(l)) return std::nullopt;
    const Vec2 e{(d.r - a.r) / l, (d.b - a.b) / l};
    const double s = dot(sub(p, a), e);
    const double off = dot(sub(p, a), normal_of(e));
    const sandrel_color::CctTint ca = sandrel_color::xy_to_cct(kLightA.x, kLightA.y);
    const sandrel_color::CctTint cd = sandrel_color::xy_to_cct(kD65.x, kD65.y);
    const double ma = 1e6 / ca.temperature;
    const double md = 1e6 / cd.temperature;
    const double k = uv_distance(ca.temperature, cd.temperature);
    // s / l is 0 at light A and 1 at D65 and runs on past both, so only the final clamp bounds the
    // temperature.
    mired = ma + (md - ma) * s / l;
    // On the line, tint runs between the tints of the two illuminants themselves; the last term
    // adds the offset, positive on the greener side.
    tint = ca.tint + (cd.tint - ca.tint) * s / l + 3000.0 * k * off / l;
  } else {
    if (points.size() < 2) return std::nullopt;
    const std::size_t pairs = points.size() - 1;
    std::optional<std::size_t> best;
    double best_dist = 0.0;
    double best_t = 0.0;
    for (std::size_t i = 0; i < pairs; ++i) {
      const auto& q0 = points[i];
      const auto& q1 = points[i + 1];
      const Vec2 a = log_position(q0[1], q0[2], q0[3]);
      const Vec2 d = sub(log_position(q1[1], q1[2], q1[3]), a);
      const double c = length(d);
      // Two points at the same position have no direction, so the pair is skipped and the others
      // can still match.
      if (!(c > 0.0) || !std::isfinite(c)) continue;
      const Vec2 e{d.r / c, d.b / c};
      const double t = dot(sub(p, a), e) / c;
      double tb = t;
      // Inner ends are closed and the table's two outer ends stay open, so a position beyond the
      // table is measured against the extended first or last segment. With just two points the
      // single segment is open both ways.
      if (i > 0) tb = std::max(tb, 0.0);
      if (i + 1 < pairs) tb = std::min(tb, 1.0);
      const double dist = length(sub(p, Vec2{a.r + tb * d.r, a.b + tb * d.b}));
      if (!best || dist < best_dist) {
        best = i;
        best_dist = dist;
        // The unlimited t is kept, while tb serves only to choose the segment.
        best_t = t;
      }
    }
    if (!best) return std::nullopt;
    const auto& q0 = points[*best];
    const auto& q1 = points[*best + 1];
    const Vec2 a = log_position(q0[1], q0[2], q0[3]);
    const Vec2 d = sub(log_position(q1[1], q1[2], q1[3]), a);
    const double c = length(d);
    const Vec2 e{d.r / c, d.b / c};
    const double off = dot(sub(p, a), normal_of(e));
    const double m0 = 1e6 / q0[0];
    const double m1 = 1e6 / q1[0];
    const double k = uv_distance(q0[0], q1[0]);
    // An offset across the segment also shifts the temperature. From 3000 K to 5210 K the mired
    // step is -141.4 and c about 0.61, so an offset of 0.1 changes mired by about -17, towards a
    // higher temperature.
    mired = m0 + best_t * (m1 - m0) + 0.74 * off * (m1 - m0) / c;
    tint = 3000.0 * k * off / c;
  }
  // Extrapolation can reach zero or negative mired; the lower limit of 20 keeps the reciprocal
  // positive and at most 50000 K, and 500 corresponds to 2000 K.
  mired = std::clamp(mired, 20.0, 500.0);
  return std::pair{1e6 / mired, std::clamp(tint, -150.0, 150.0)};
}

}  // namespace sandrel_raw
