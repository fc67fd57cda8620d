/*
 * Turns vanishing points, line tilts or guides into a projective map of the photo. The points
 * become camera rotations in rotation_to_vertical or two_point_rotation, which rotation_homography
 * makes into maps that keep the centre in place; with too little evidence for that, level_angle
 * gives an in-plane turn instead. mode_homography and auto_homography choose from an analysis,
 * guided_homography from drawn lines, and frame_homography picks the guides or the stored
 * transform. A rotation must be used with the focal length it was computed for.
 */
#include "sandrel/pipeline/upright/homography.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numbers>
#include <utility>

namespace sandrel_pipeline::upright {
namespace {

constexpr double kDegree = std::numbers::pi / 180.0;
// In units of half the longer side, so the assumed camera sees 2 * atan(1 / 1.5), about 67
// degrees, across that side.
constexpr double kFocal = 1.5;

Mat3 transpose(const Mat3& a) {
  return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]};
}

Vec3 unit(const Vec3& v) {
  const double n = std::max(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1e-300);
  return {v[0] / n, v[1] / n, v[2] / n};
}

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

std::pair<double, double> apply(const Mat3& m, double x, double y) {
  const double d = m[6] * x + m[7] * y + m[8];
  return {(m[0] * x + m[1] * y + m[2]) / d, (m[3] * x + m[4] * y + m[5]) / d};
}

// The angle of a rotation matrix, in degrees.
double rotation_angle(const Mat3& r) {
  // The trace of a rotation is 1 + 2 cos(angle); the clamp keeps rounding from leaving acos's
  // domain and giving NaN.
  return std::acos(std::clamp((r[0] + r[4] + r[8] - 1.0) / 2.0, -1.0, 1.0)) / kDegree;
}

}  // namespace

Mat3 mat3_mul(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < 3; ++k) s += a[3 * i + k] * b[3 * k + j];
      r[3 * i + j] = s;
    }
  }
  return r;
}

Homography rotation_z(double degrees) {
  const double a = degrees * kDegree;
  return Homography{{std::cos(a), -std::sin(a), 0.0, std::sin(a), std::cos(a), 0.0, 0.0, 0.0, 1.0}};
}

Homography rotation_homography(const Mat3& r, double focal) {
  const Mat3 k{focal, 0, 0, 0, focal, 0, 0, 0, 1};
  const Mat3 k_inv{1.0 / focal, 0, 0, 0, 1.0 / focal, 0, 0, 0, 1};
  const Mat3 h0 = mat3_mul(mat3_mul(k, r), k_inv);
  // The third column of h0 is the image of (0, 0, 1), so this is where the centre lands before h1
  // shifts it back.
  const double cx = h0[2] / h0[8];
  const double cy = h0[5] / h0[8];
  Mat3 h1 = mat3_mul(Mat3{1, 0, -cx, 0, 1, -cy, 0, 0, 1}, h0);
  const auto [x0, y0] = apply(h1, 0.0, 0.0);
  const auto [xx, yx] = apply(h1, 1e-4, 0.0);
  const auto [xy, yy] = apply(h1, 0.0, 1e-4);
  // The area scale at the centre, from two steps of 1e-4; dividing by their area, 1e-8, gives 1
  // for a map that keeps area.
  const double det =
      std::fabs(((xx - x0) * (yy - y0) - (yx - y0) * (xy - x0)) / 1e-8);
  if (det > 1e-12) {
    const double s = 1.0 / std::sqrt(det);
    // Scaling just the x and y rows leaves the centre at the origin and the perspective row
    // unchanged.
    for (std::size_t i = 0; i < 6; ++i) h1[i] *= s;
  }
  return Homography{h1};
}

Mat3 rotation_to_vertical(const Vec3& v) {
  Vec3 d = unit({v[0] / kFocal, v[1] / kFocal, v[2]});
  // v and -v are the same vanishing point; taking the downward direction keeps the turn within 90
  // degrees.
  if (d[1] < 0.0) d = {-d[0], -d[1], -d[2]};
  // d x (0, 1, 0): its length is the sine of the angle to the vertical, and d[1] the cosine. For v
  // = (0, 1.5, 1), d is (0, 0.707, 0.707) and the turn is 45 degrees about the x axis.
  const Vec3 a{-d[2], 0.0, d[0]};
  const double s = std::sqrt(dot(a, a));
  if (s < 1e-12) return Homography{}.m;
  const Vec3 k{a[0] / s, a[1] / s, a[2] / s};
  const double c = d[1];
  const Mat3 kx{0, -k[2], k[1], k[2], 0, -k[0], -k[1], k[0], 0};
  Mat3 r{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      r[3 * i + j] = (i == j ? c : 0.0) + s * kx[3 * i + j] + (1.0 - c) * k[i] * k[j];
    }
  }
  return r;
}

TwoPointRotation two_point_rotation(const Vec3& pv, const Vec3& ph) {
  double f = kFocal;
  if (std::fabs(pv[2]) >= 1e-9 && std::fabs(ph[2]) >= 1e-9) {
    // Perpendicular directions (x / f, y / f, 1) have dot product 0, so f * f = -s. Points (0, 4)
    // and (8, -1) give s = -4 and f = 2. A point at infinity or s >= 0 implies no focal length.
    const double s = (pv[0] / pv[2]) * (ph[0] / ph[2]) + (pv[1] / pv[2]) * (ph[1] / ph[2]);
    if (s < 0.0) {
      const double root = std::sqrt(-s);
      if (root >= 0.5 && root <= 6.0) f = root;
    }
  }
  Vec3 dv = unit({pv[0] / f, pv[1] / f, pv[2]});
  if (dv[1] < 0.0) dv = {-dv[0], -dv[1], -dv[2]};
  Vec3 dh = unit({ph[0] / f, ph[1] / f, ph[2]});
  if (dh[0] < 0.0) dh = {-dh[0], -dh[1], -dh[2]};
  const double along = dot(dh, dv);
  // With the default focal length the directions need not be perpendicular, as the rows of a
  // rotation must be. The vertical stays exact and dh gives up its part along it.
  dh = unit({dh[0] - along * dv[0], dh[1] - along * dv[1], dh[2] - along * dv[2]});
  const Vec3 n = cross(dh, dv);
  return {{dh[0], dh[1], dh[2], dv[0], dv[1], dv[2], n[0], n[1], n[2]}, f};
}

std::optional<double> level_angle(std::span<const LineSegment> vertical,
                                  std::span<const LineSegment> horizontal) {
  const double a = total_length(horizontal);
  const double b = total_length(vertical) / 2.0;
  const bool use_horizontal = a >= b && a > 0.0;
  const std::span<const LineSegment> family = use_horizontal ? horizontal : vertical;
  if (family.empty()) return std::nullopt;
  std::vector<std::pair<double, double>> tilts;
  tilts.reserve(family.size());
  double total = 0.0;
  for (const LineSegment& l : family) {
    double angle = use_horizontal ? std::atan2(l.y2 - l.y1, l.x2 - l.x1) / kDegree
                                  : std::atan2(l.x2 - l.x1, l.y2 - l.y1) / kDegree;
    // Folded to -90..90 so that endpoint order does not matter: 177 degrees becomes -3.
    if (angle > 90.0) angle -= 180.0;
    if (angle < -90.0) angle += 180.0;
    // Measured from the y axis, the same turn of the photo has the opposite sign; negating makes
    // the families agree.
    if (!use_horizontal) angle = -angle;
    tilts.emplace_back(angle, l.length());
    total += l.length();
  }
  std::stable_sort(tilts.begin(), tilts.end(), [](const auto& x, const auto& y) {
    return std::strong_order(x.first, y.first) < 0;
  });
  double median = tilts.back().first;
  double running = 0.0;
  for (const auto& [angle, weight] : tilts) {
    running += weight;
    // Tilts 1, 3 and 10 with lengths 1, 2 and 1 reach half of 4 at the second, so the median is 3.
    // The first two lie within 2 degrees of it and hold 3 of 4, so the result is -3.
    if (running >= total / 2.0) {
      median = angle;
      break;
    }
  }
  double cluster = 0.0;
  for (const auto& [angle, weight] : tilts) {
    if (std::fabs(angle - median) <= 2.0) cluster += weight;
  }
  if (cluster >= total / 2.0 && std::fabs(median) <= 90.0) return -median;
  return std::nullopt;
}

std::optional<Homography> auto_homography(const UprightAnalysis& analysis) {
  if (analysis.vertical) {
    const Vec3& v = *analysis.vertical;
    const double x = v[1] < 0.0 ? -v[0] : v[0];
    const double tilt = std::atan2(x, std::fabs(v[1])) / kDegree;
    if (std::fabs(tilt) > 3.0) {
      const auto horizon = level_angle({}, analysis.horizontal_lines);
      // A leaning vertical point counts only if the horizontal lines ask for nearly the same turn.
      // Otherwise both points are dropped and the call repeats once, with just levelling left to
      // try.
      if (!horizon || std::fabs(*horizon - tilt) > 3.0) {
        UprightAnalysis without = analysis;
        without.vertical.reset();
        without.horizontal.reset();
        return auto_homography(without);
      }
    }
    if (analysis.horizontal) {
      const TwoPointRotation two = two_point_rotation(v, *analysis.horizontal);
      // A rotation over its limit falls through to a simpler correction: both points below 20
      // degrees, the vertical alone below 25, then levelling up to 5.
      if (rotation_angle(two.r) < 20.0) return rotation_homography(two.r, two.focal);
    }
    const Mat3 r = rotation_to_vertical(v);
    if (rotation_angle(r) < 25.0) return rotation_homography(r, kFocal);
  }
  const auto level = level_angle(analysis.vertical_lines, analysis.horizontal_lines);
  if (level && std::fabs(*level) <= 5.0) return rotation_z(*level);
  return std::nullopt;
}

Homography mode_homography(sandrel_develop::UprightMode mode, const UprightAnalysis& analysis) {
  using sandrel_develop::UprightMode;
  const auto level = [&] {
    const auto a = level_angle(analysis.vertical_lines, analysis.horizontal_lines);
    return a ? rotation_z(*a) : Homography{};
  };
  // Unlike Auto, the explicit modes put no limit on the angle they correct.
  switch (mode) {
    case UprightMode::Off:
    case UprightMode::Guided:
      return Homography{};
    case UprightMode::Level:
      return level();
    case UprightMode::Vertical:
      if (!analysis.vertical) return level();
      return rotation_homography(rotation_to_vertical(*analysis.vertical), kFocal);
    case UprightMode::Full:
      if (!analysis.vertical) return level();
      if (analysis.horizontal) {
        const TwoPointRotation two = two_point_rotation(*analysis.vertical, *analysis.horizontal);
        return rotation_homography(two.r, two.focal);
      }
      return rotation_homography(rotation_to_vertical(*analysis.vertical), kFocal);
    case UprightMode::Auto:
      return auto_homography(analysis).value_or(Homography{});
  }
  return Homography{};
}

Homography guided_homography(std::span<const LineSegment> guides) {
  std::vector<LineSegment> vertical;
  std::vector<LineSegment> horizontal;
  std::size_t kept = 0;
  for (const LineSegment& g : guides) {
    if (kept == 4) break;
    // Negated so that a NaN length is skipped too; skipped guides do not count towards the four.
    if (!(g.length() > 1e-6)) continue;
    ++kept;
    // Within 45 degrees of the vertical (45 itself included).
    if (std::fabs(g.x2 - g.x1) <= std::fabs(g.y2 - g.y1)) {
      vertical.push_back(g);
    } else {
      horizontal.push_back(g);
    }
  }
  if (vertical.size() >= 2) {
    const Vec3 pv = fit_vanishing_point(vertical);
    if (horizontal.size() >= 2) {
      const TwoPointRotation two = two_point_rotation(pv, fit_vanishing_point(horizontal));
      return rotation_homography(two.r, two.focal);
    }
    return rotation_homography(rotation_to_vertical(pv), kFocal);
  }
  if (horizontal.size() >= 2) {
    std::vector<LineSegment> turned;
    // The quarter turn (x, y) to (y, -x) makes horizontals vertical for the same solver. q is that
    // turn as a matrix; the product below turns, corrects and turns back.
    for (const LineSegment& g : horizontal) turned.push_back({g.y1, -g.x1, g.y2, -g.x2});
    const Mat3 r_turned = rotation_to_vertical(fit_vanishing_point(turned));
    const Mat3 q{0, 1, 0, -1, 0, 0, 0, 0, 1};
    return rotation_homography(mat3_mul(mat3_mul(transpose(q), r_turned), q), kFocal);
  }
  const auto level = level_angle(vertical, horizontal);
  return level ? rotation_z(*level) : Homography{};
}

Homography frame_homography(const sandrel_develop::DevelopSettings& settings, double w, double h) {
  using sandrel_develop::UprightMode;
  const auto& g = settings.geometry;
  switch (g.upright) {
    case UprightMode::Off:
      return Homography{};
    case UprightMode::Guided: {
      // Guides are fractions of width and height. One divisor for both axes keeps angles true: in
      // a 300 x 200 photo s is 150 and corner (0, 0) becomes (-1, -0.667).
      const double s = std::max(w, h) / 2.0;
      std::vector<LineSegment> centred;
      centred.reserve(g.guides.size());
      for (const auto& [a, b] : g.guides) {
        centred.push_back({(a.x * w - w / 2.0) / s, (a.y * h - h / 2.0) / s,
                           (b.x * w - w / 2.0) / s, (b.y * h - h / 2.0) / s});
      }
      return guided_homography(centred);
    }
    default:
      return g.upright_transform ? Homography{*g.upright_transform} : Homography{};
  }
}

}  // namespace sandrel_pipeline::upright
