// One-dimensional tone curves of ICC profiles: the TRCs of matrix/TRC profiles, the curve sets
// of lutAtoB/lutBtoA tags and the tables of lut8/lut16 tags. A curve is evaluated forward by
// pipelines and transforms, inverted for the PCS-to-device direction, and resampled to tables.
// Evaluation allocates nothing; tables compute in float, everything else in double.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovira_cms {

// Parameters g, a, b, c, d, e, f of an ICC parametric curve (unused ones are 0).
using CurveParams = std::array<double, 7>;

struct Curve {
  enum class Kind : std::uint8_t { Identity = 0, Gamma = 1, Parametric = 2, Table = 3 };

  Kind kind = Kind::Identity;
  std::uint16_t function_type = 0;  // Parametric: the ICC function type, 1..4
  CurveParams params{};             // Gamma: params[0] is the exponent
  std::vector<float> table;         // Table: samples at equal steps over [0, 1]

  static Curve identity() { return {}; }
  static Curve gamma(double g) { return {Kind::Gamma, 0, {g, 0, 0, 0, 0, 0, 0}, {}}; }
  static Curve parametric(std::uint16_t type, const CurveParams& p) {
    return {Kind::Parametric, type, p, {}};
  }
  static Curve sampled(std::vector<float> samples) {
    return {Kind::Table, 0, {}, std::move(samples)};
  }

  double eval(double x) const;
  // The input for which the curve gives y; parametric curves without a closed-form inverse
  // are inverted by bisection on [0, 1].
  double eval_inverse(double y) const;
  // n samples at i / max(n - 1, 1).
  std::vector<float> to_table(std::size_t n) const;

  friend bool operator==(const Curve&, const Curve&) = default;
};

// ICC parametric function types 0..4 (types above 4 evaluate as type 4).
double eval_parametric_curve(std::uint16_t type, const CurveParams& p, double x);
// None when no closed form applies (|g| < 1e-12, or a = 0 for types 1 and above).
std::optional<double> invert_parametric_curve(std::uint16_t type, const CurveParams& p, double y);

// The useful input range of a sampled curve: lo is the last entry of the leading run equal to
// the first entry, hi the first entry of the trailing run equal to the last (within 1e-7), both
// as positions in [0, 1].
struct InverseHint {
  float lo = 0.0f;
  float hi = 1.0f;
  friend bool operator==(const InverseHint&, const InverseHint&) = default;
};

// Present for tables of at least two samples.
std::optional<InverseHint> sampled_curve_hint(std::span<const float> values);

// The position in [0, 1] at which a monotone table reaches y; flat runs at either end give
// their inner edge. Fewer than two samples return y unchanged.
float invert_sampled_curve(std::span<const float> values, float y);
// The same with the flat-run positions already known.
float invert_sampled_curve(std::span<const float> values, const InverseHint& hint, float y);

}  // namespace tovira_cms
