/*
 * Computes the matrices and white point conversions of the colour code, plus resampling and
 * composition of curve tables. Matrices between spaces are built from primaries through
 * rgb_to_xyz_matrix, with Bradford adaptation in between when the whites differ. Temperature and
 * tint are measured against the Planckian locus in uv coordinates: temp_tint_to_xy steps off the
 * locus along its normal, and xy_to_temp_tint searches for the nearest point and projects back.
 * Unusable input mostly falls back to the identity or a neutral value, while functions returning
 * an optional leave that choice to the caller. No state is shared, so the order of calls does not
 * matter.
 */
#include "tovira/cms/maths.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovira_cms {
namespace {

// XYZ to Bradford cone responses, row by row. It must change together with the stored inverse
// below.
constexpr Mat3 kBradford{{0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685,
                          1.0296}};
// Stored rather than computed so that every build adapts with the same digits.
constexpr Mat3 kBradfordInverse{{0.9869929054667123, -0.14705425642099013, 0.15996265166373125,
                                 0.43230526972339456, 0.5183602715367776, 0.0492912282128556,
                                 -0.008528664575177328, 0.04004282165408487,
                                 0.9684866957875502}};
// The first Oklab matrix, from XYZ relative to D65 to cone responses. Other whites have to be
// adapted before it is applied.
constexpr Mat3 kOklabM1{{0.8189330101, 0.3618667424, -0.1288597137, 0.0329845436, 0.9293118715,
                         0.0361456387, 0.0482003018, 0.2643662691, 0.633851707}};
constexpr double kD65x = 0.3127;
constexpr double kD65y = 0.329;

bool all_finite(const Mat3& a) {
  return std::all_of(a.m.begin(), a.m.end(), [](double v) { return std::isfinite(v); });
}

double det3(const Mat3& a) {
  return a.m[0] * (a.m[4] * a.m[8] - a.m[5] * a.m[7]) -
         a.m[1] * (a.m[3] * a.m[8] - a.m[5] * a.m[6]) +
         a.m[2] * (a.m[3] * a.m[7] - a.m[4] * a.m[6]);
}

Mat3 with_columns(const Vec3& r, const Vec3& g, const Vec3& b) {
  return Mat3{{r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]}};
}

// The adaptation of rgb_to_rgb step 2: identity for equal, unusable or failing whites.
Mat3 white_adaptation(double sx, double sy, double dx, double dy) {
  // Equal whites skip the adaptation, so no rounding from the stored inverse gets into the result.
  if (sx == dx && sy == dy) return Mat3::identity();
  auto s = xy_to_xyz(sx, sy);
  auto d = xy_to_xyz(dx, dy);
  if (!s || !d) return Mat3::identity();
  return adaptation_matrix(*s, *d).value_or(Mat3::identity());
}

// CIE 1960 uv, in which distance from the locus is measured; uv_to_xy is its exact inverse. D65
// (0.3127, 0.329) becomes about (0.1978, 0.3122).
Uv xy_to_uv(double x, double y) {
  const double den = -2.0 * x + 12.0 * y + 3.0;
  return {4.0 * x / den, 6.0 * y / den};
}

Xy uv_to_xy(double u, double v) {
  const double den = 2.0 * u - 8.0 * v + 4.0;
  return {3.0 * u / den, 2.0 * v / den};
}

// Piecewise cubic approximation of the Planckian locus, first x from the temperature and then y
// from x. It is meant for 1667 K to 25000 K; cct_to_uv keeps other temperatures away from it.
Uv kim_uv(double t) {
  const double t2 = t * t;
  const double t3 = t2 * t;
  const double x = t <= 4000.0
                       ? -266123900.0 / t3 - 234358.9 / t2 + 877.6956 / t + 0.17991
                       : -3025846900.0 / t3 + 2107037.9 / t2 + 222.6347 / t + 0.24039;
  const double x2 = x * x;
  const double x3 = x2 * x;
  double y;
  if (t <= 2222.0) {
    y = -1.1063814 * x3 - 1.3481102 * x2 + 2.18555832 * x - 0.20219683;
  } else if (t <= 4000.0) {
    y = -0.9549476 * x3 - 1.37418593 * x2 + 2.09137015 * x - 0.16748867;
  } else {
    y = 3.081758 * x3 - 5.8733867 * x2 + 3.75112997 * x - 0.37001483;
  }
  return xy_to_uv(x, y);
}

// The locus normal at temperature t, oriented towards larger v.
Uv locus_normal(double t) {
  // Takes the tangent from two points one mired (1e6 / T) to either side and turns it by 90
  // degrees. The lower bounds keep the mired value positive and the division defined. The final
  // flip gives tint the same sign at all temperatures.
  const double m = 1e6 / t;
  const Uv a = cct_to_uv(1e6 / (m + 1.0));
  const Uv b = cct_to_uv(1e6 / std::max(m - 1.0, 1.0));
  const double du = b.u - a.u;
  const double dv = b.v - a.v;
  const double len = std::max(std::hypot(du, dv), 1e-12);
  Uv n{-dv / len, du / len};
  if (n.v < 0.0) n = {-n.u, -n.v};
  return n;
}

// Left squared because the search just compares distances.
double uv_distance2(const Uv& p, double mired) {
  const Uv q = cct_to_uv(1e6 / mired);
  return (p.u - q.u) * (p.u - q.u) + (p.v - q.v) * (p.v - q.v);
}

// At least two samples, so the divisor n - 1 in the callers is never 0.
std::size_t clamp_count(std::size_t count) {
  return std::clamp<std::size_t>(count, 2, 65536);
}

// Linear interpolation of a table of at least two samples at t in [0, a - 1] (f32 position).
float table_lerp(std::span<const float> table, float t) {
  const std::size_t a = table.size();
  std::size_t k = t > 0.0f ? static_cast<std::size_t>(std::floor(t)) : 0;
  // At the last position k stays one below the end and f becomes 1, so k + 1 is a valid index.
  k = std::min(k, a - 2);
  const double f = static_cast<double>(t) - static_cast<double>(k);
  return static_cast<float>(static_cast<double>(table[k + 1]) * f +
                            static_cast<double>(table[k]) * (1.0 - f));
}

}  // namespace

// The product applies b first and then a.
Mat3 Mat3::mul(const Mat3& a, const Mat3& b) {
  Mat3 r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += a.at(i, k) * b.at(k, j);
      r.m[static_cast<std::size_t>(i * 3 + j)] = s;
    }
  }
  return r;
}

std::optional<Mat3> Mat3::inverse() const {
  double s = 0.0;
  for (double v : m) {
    // NaN needs its own test because std::max would keep the old s and hide it.
    if (std::isnan(v)) return std::nullopt;
    s = std::max(s, std::fabs(v));
  }
  if (!(s > 0.0) || !std::isfinite(s)) return std::nullopt;
  Mat3 a;
  // Scaling by the largest entry makes the singularity limit independent of magnitude: a diagonal
  // of 1e-6 has determinant 1e-18 and would be refused unscaled, but scaled it has determinant 1.
  for (std::size_t i = 0; i < 9; ++i) a.m[i] = m[i] / s;
  const double det = det3(a);
  if (!std::isfinite(det) || std::fabs(det) <= 1e-12) return std::nullopt;
  const auto& e = a.m;
  Mat3 r{{e[4] * e[8] - e[5] * e[7], e[2] * e[7] - e[1] * e[8], e[1] * e[5] - e[2] * e[4],
          e[5] * e[6] - e[3] * e[8], e[0] * e[8] - e[2] * e[6], e[2] * e[3] - e[0] * e[5],
          e[3] * e[7] - e[4] * e[6], e[1] * e[6] - e[0] * e[7], e[0] * e[4] - e[1] * e[3]}};
  // The adjugate over the determinant inverts the scaled matrix; dividing by s again gives the
  // inverse of the original.
  for (double& v : r.m) v = v / det / s;
  if (!all_finite(r)) return std::nullopt;
  return r;
}

Vec3 Mat3::apply(const Vec3& v) const {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

std::optional<Vec3> xy_to_xyz(double x, double y) {
  // Written as a negated comparison so that NaN is rejected too. The result has Y = 1: D65 gives
  // about (0.9505, 1, 1.0891).
  if (!(y > 0.0) || !std::isfinite(y) || !std::isfinite(x)) return std::nullopt;
  const double big_x = x / y;
  const double big_z = (1.0 - x - y) / y;
  if (!std::isfinite(big_x) || !std::isfinite(big_z)) return std::nullopt;
  return Vec3{big_x, 1.0, big_z};
}

// Scales each cone response by the ratio of the whites, which maps the source white onto the
// destination white. It divides without checks, so the source responses must not be zero;
// adaptation_matrix tests that first.
Mat3 bradford_matrix(const Vec3& source_white, const Vec3& destination_white) {
  const Vec3 cs = kBradford.apply(source_white);
  const Vec3 cd = kBradford.apply(destination_white);
  const Mat3 d = Mat3::diagonal(cd[0] / cs[0], cd[1] / cs[1], cd[2] / cs[2]);
  return Mat3::mul(kBradfordInverse, Mat3::mul(d, kBradford));
}

std::optional<Mat3> adaptation_matrix(const Vec3& source_white, const Vec3& destination_white) {
  const Vec3 cs = kBradford.apply(source_white);
  const Vec3 cd = kBradford.apply(destination_white);
  for (int i = 0; i < 3; ++i) {
    if (!(cs[i] > 0.0) || !std::isfinite(cs[i]) || !(cd[i] > 0.0) || !std::isfinite(cd[i])) {
      return std::nullopt;
    }
  }
  const Mat3 r = bradford_matrix(source_white, destination_white);
  if (!all_finite(r)) return std::nullopt;
  return r;
}

Mat3 rgb_to_xyz_matrix(const Primaries& p) {
  const auto& c = p.xy;
  const auto r = xy_to_xyz(c[0], c[1]);
  const auto g = xy_to_xyz(c[2], c[3]);
  const auto b = xy_to_xyz(c[4], c[5]);
  const auto w = xy_to_xyz(c[6], c[7]);
  if (!r || !g || !b || !w) return Mat3::identity();
  const Mat3 prim = with_columns(*r, *g, *b);
  const auto inv = prim.inverse();
  if (!inv) return Mat3::identity();
  // Solves for the amount of each primary that adds up to the white; scaling the columns by these
  // makes RGB (1, 1, 1) yield the white point with Y = 1.
  const Vec3 s = inv->apply(*w);
  Mat3 out = prim;
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) out.m[static_cast<std::size_t>(row * 3 + col)] *= s[col];
  }
  // A white on the line through two primaries leaves the third with scale 0 and the matrix
  // singular, so the identity is returned instead.
  if (!out.inverse()) return Mat3::identity();
  return out;
}

Mat3 rgb_to_rgb_matrix(const Primaries& source, const Primaries& destination) {
  const Mat3 to_d = rgb_to_xyz_matrix(destination).inverse().value_or(Mat3::identity());
  const Mat3 a = white_adaptation(source.xy[6], source.xy[7], destination.xy[6],
                                  destination.xy[7]);
  // Reads from right to left: source RGB to XYZ, adaptation to the destination white, then XYZ to
  // destination RGB.
  return Mat3::mul(to_d, Mat3::mul(a, rgb_to_xyz_matrix(source)));
}

Mat3 white_balance_matrix(const Primaries& p, double white_x, double white_y) {
  const Mat3 m = rgb_to_xyz_matrix(p);
  const Mat3 m_inv = m.inverse().value_or(Mat3::identity());
  const Mat3 a = white_adaptation(white_x, white_y, p.xy[6], p.xy[7]);
  // Goes to XYZ, adapts from the given white to the space's own white and returns to RGB, so a
  // colour with the given chromaticity ends up with equal channels.
  return Mat3::mul(m_inv, Mat3::mul(a, m));
}

Mat3 xyz_to_rgb_matrix_at(const Primaries& p, double white_x, double white_y) {
  const Mat3 m_inv = rgb_to_xyz_matrix(p).inverse().value_or(Mat3::identity());
  // For XYZ values relative to the given white: they are adapted to the white of the space before
  // conversion.
  return Mat3::mul(m_inv, white_adaptation(white_x, white_y, p.xy[6], p.xy[7]));
}

std::optional<std::pair<Mat3, Mat3>> rgb_to_oklab_lms(const Primaries& p) {
  Mat3 a = Mat3::identity();
  const double wx = p.xy[6];
  const double wy = p.xy[7];
  // An exact D65 white needs no adaptation. A white that cannot be converted or adapted also
  // leaves a as the identity.
  if (!(wx == kD65x && wy == kD65y)) {
    if (auto w = xy_to_xyz(wx, wy)) a = adaptation_matrix(*w, kD65).value_or(Mat3::identity());
  }
  const Mat3 forward = Mat3::mul(kOklabM1, Mat3::mul(a, rgb_to_xyz_matrix(p)));
  const auto inverse = forward.inverse();
  if (!inverse) return std::nullopt;
  return std::pair{forward, *inverse};
}

OklabMatrices OklabMatrices::for_space(const Primaries& p) {
  auto narrow = [](const Mat3& a) {
    std::array<float, 9> r{};
    for (std::size_t i = 0; i < 9; ++i) r[i] = static_cast<float>(a.m[i]);
    return r;
  };
  auto finite = [](const std::array<float, 9>& a) {
    return std::all_of(a.begin(), a.end(), [](float v) { return std::isfinite(v); });
  };
  if (auto pair = rgb_to_oklab_lms(p)) {
    OklabMatrices r{narrow(pair->first), narrow(pair->second)};
    // Checked after narrowing because a finite double can overflow to infinity as a float. On
    // failure both matrices come from kOklabM1 alone, so they still belong together.
    if (finite(r.forward) && finite(r.inverse)) return r;
  }
  return {narrow(kOklabM1), narrow(kOklabM1.inverse().value_or(Mat3::identity()))};
}

// Outside the range of the cubics the locus is extended as a straight line, linear in mired,
// through a reference point r and a nearby point s. At 100000 K (10 mired) f is (10 - 40.816) /
// (40 - 40.816), about 37.75, so small changes to either point are greatly magnified there.
Uv cct_to_uv(double temperature) {
  const double t = temperature;
  if (t >= 1667.0 && t <= 25000.0) return kim_uv(t);
  Uv r;
  double ref_mired;
  double second_t;
  if (t < 1667.0) {
    r = xy_to_uv(0.5646383046146513, 0.40288714347586374);
    ref_mired = 599.880023995201;
    second_t = 1717.0;
  } else {
    r = xy_to_uv(0.25278164363997996, 0.25267875572454235);
    ref_mired = 40.816326530612244;
    second_t = 25000.0;
  }
  const Uv s = kim_uv(second_t);
  const double f = (1e6 / t - ref_mired) / (1e6 / second_t - ref_mired);
  return {r.u + f * (s.u - r.u), r.v + f * (s.v - r.v)};
}

Xy temp_tint_to_xy(double temperature, double tint) {
  // NaN is replaced separately because std::clamp would pass it through.
  const double t = std::isnan(temperature) ? 6500.0 : std::clamp(temperature, 1000.0, 100000.0);
  const Uv base = cct_to_uv(t);
  const Uv n = locus_normal(t);
  // A tint of 30 moves the point 0.01 in uv along the normal. xy_to_temp_tint uses the same factor
  // of 3000, and the two must stay equal for values to survive a round trip.
  const double k = std::isfinite(tint) ? tint / 3000.0 : 0.0;
  return uv_to_xy(base.u + k * n.u, base.v + k * n.v);
}

TempTint xy_to_temp_tint(double x, double y) {
  const Uv p = xy_to_uv(x, y);
  if (!std::isfinite(p.u) || !std::isfinite(p.v)) return {6500.0, 0.0};
  // The coarse scan covers 10 to 1000 mired in steps of 5, the same 100000 K to 1000 K that
  // temp_tint_to_xy accepts. It picks the neighbourhood, since the search that follows assumes a
  // single minimum.
  double best = 10.0;
  double best_d = std::numeric_limits<double>::max();
  for (int i = 0; i < 199; ++i) {
    const double mired = 10.0 + 5.0 * i;
    const double d = uv_distance2(p, mired);
    if (d < best_d) {
      best_d = d;
      best = mired;
    }
  }
  double lo = std::max(best - 5.0, 10.0);
  double hi = std::min(best + 5.0, 1000.0);
  // Golden-section search within one step of the best sample. Each round keeps about 0.618 of the
  // interval, so 60 rounds leave far less than a billionth of a mired.
  for (int i = 0; i < 60; ++i) {
    const double g = (hi - lo) * 0.61803398875;
    const double p1 = hi - g;
    const double p2 = lo + g;
    const double d1 = uv_distance2(p, p1);
    const double d2 = uv_distance2(p, p2);
    if (d2 > d1) {
      hi = p2;
    } else {
      lo = p1;
    }
  }
  const double t = 1e6 / ((lo + hi) * 0.5);
  const Uv at = cct_to_uv(t);
  const Uv n = locus_normal(t);
  // The offset from the locus projected onto the normal; its sign tells the side.
  return {t, 3000.0 * ((p.u - at.u) * n.u + (p.v - at.v) * n.v)};
}

namespace curve {

std::vector<float> resample(std::span<const float> table, std::size_t count) {
  const std::size_t n = clamp_count(count);
  const std::size_t a = table.size();
  // A table that already has the wanted size is copied exactly, with no interpolation error.
  if (a == n) return {table.begin(), table.end()};
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float pos = std::min(1.0f, static_cast<float>(i) / static_cast<float>(n - 1));
    // One sample spreads as a constant, and an empty table becomes the identity ramp.
    if (a >= 2) {
      out[i] = table_lerp(table, pos * static_cast<float>(a - 1));
    } else if (a == 1) {
      out[i] = table[0];
    } else {
      out[i] = pos;
    }
  }
  return out;
}

std::vector<float> compose(std::span<const float> outer, std::span<const float> inner,
                           std::size_t count) {
  // An empty inner table stands for the identity, which leaves just outer to resample.
  if (inner.empty()) return resample(outer, count);
  const std::size_t n = clamp_count(count);
  const std::size_t a = inner.size();
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    float v;
    // With matching sizes the samples are used directly; otherwise inner is interpolated at the
    // output position.
    if (a == n) {
      v = inner[i];
    } else if (a >= 2) {
      const float pos = std::min(1.0f, static_cast<float>(i) / static_cast<float>(n - 1));
      v = table_lerp(inner, pos * static_cast<float>(a - 1));
    } else {
      v = inner[0];
    }
    // An empty outer is the identity, limited to [0, 1]. Otherwise the clamp keeps the position
    // inside the table: v = 0.5 with five samples reads position 2, and v = 1.3 reads the last
    // sample.
    if (outer.empty()) {
      out[i] = std::clamp(v, 0.0f, 1.0f);
    } else if (outer.size() == 1) {
      out[i] = outer[0];
    } else {
      out[i] = table_lerp(outer, std::clamp(v, 0.0f, 1.0f) * static_cast<float>(outer.size() - 1));
    }
  }
  return out;
}

}  // namespace curve
}  // namespace tovira_cms
