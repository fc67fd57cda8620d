/*
 * Derives colour matrices from chromaticities and converts between colour temperature and
 * chromaticity, computing in double and narrowing to float only on request. RGB-to-RGB conversion
 * chains three matrices: source RGB to XYZ, white adaptation, then XYZ to destination RGB. Vectors
 * are columns, so the rightmost matrix of a product acts first. Temperature work happens in the
 * (u, v) plane, where the forward locus function also drives the inverse search, which keeps the
 * two directions consistent.
 */
#include "sandrel/color/color.h"

#include <cmath>
#include <limits>

namespace sandrel_color {
namespace {

struct Vec3 {
  double a = 0.0;
  double b = 0.0;
  double c = 0.0;
};

Vec3 apply(const Mat3& m, const Vec3& v) {
  return {m.m[0] * v.a + m.m[1] * v.b + m.m[2] * v.c,
          m.m[3] * v.a + m.m[4] * v.b + m.m[5] * v.c,
          m.m[6] * v.a + m.m[7] * v.b + m.m[8] * v.c};
}

// XYZ of a chromaticity with Y = 1. y = 0 is deliberately left unguarded: the infinities and
// NaNs travel on to the caller instead of being replaced by a made-up colour.
Vec3 xyz_of(Chromaticity c) { return {c.x / c.y, 1.0, (1.0 - c.x - c.y) / c.y}; }

// Determinant expanded along the first row.
double det(const Mat3& p) {
  const auto& m = p.m;
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Inverse as adjugate divided by the determinant; the identity for a (near-)singular matrix.
Mat3 inverse(const Mat3& p) {
  const double d = det(p);
  // A NaN determinant fails this comparison, so it goes through the divisions and yields NaN
  // instead of the identity.
  if (std::fabs(d) < 1e-300) return Mat3::identity();
  const auto& m = p.m;
  Mat3 r;
  r.m[0] = (m[4] * m[8] - m[5] * m[7]) / d;
  r.m[1] = -(m[1] * m[8] - m[2] * m[7]) / d;
  r.m[2] = (m[1] * m[5] - m[2] * m[4]) / d;
  r.m[3] = -(m[3] * m[8] - m[5] * m[6]) / d;
  r.m[4] = (m[0] * m[8] - m[2] * m[6]) / d;
  r.m[5] = -(m[0] * m[5] - m[2] * m[3]) / d;
  r.m[6] = (m[3] * m[7] - m[4] * m[6]) / d;
  r.m[7] = -(m[0] * m[7] - m[1] * m[6]) / d;
  r.m[8] = (m[0] * m[4] - m[1] * m[3]) / d;
  return r;
}

constexpr Mat3 kBradford{{0.8951, 0.2664, -0.1614,  //
                          -0.7502, 1.7135, 0.0367,  //
                          0.0389, -0.0685, 1.0296}};

// OkLab's published XYZ-to-LMS matrix (M1), LMS-to-Lab matrix (M2) and the inverse of M2.
constexpr Mat3 kOklabM1{{0.8189330101, 0.3618667424, -0.1288597137,  //
                         0.0329845436, 0.9293118715, 0.0361456387,   //
                         0.0482003018, 0.2643662691, 0.6338517070}};
constexpr Mat3 kOklabM2{{0.2104542553, 0.7936177850, -0.0040720468,  //
                         1.9779984951, -2.4285922050, 0.4505937099,  //
                         0.0259040371, 0.7827717662, -0.8086757660}};
// Kept as its own rounded table rather than computed from kOklabM2, so a change to one needs a
// matching change to the other.
constexpr Mat3 kOklabM2Inv{{1.0, 0.3963377774, 0.2158037573,    //
                            1.0, -0.1055613458, -0.0638541728,  //
                            1.0, -0.0894841775, -1.2914855480}};

// One point of the Kim et al. cubic approximation, valid for 1667 K .. 25000 K.
Uv locus_uv(double t) {
  const double t2 = t * t;
  const double t3 = t2 * t;
  double x;
  // The x and y fits have different breakpoints: x switches at 4000 K, y at both 2222 K and 4000
  // K. Since y is a polynomial in x, x must be computed first.
  if (t <= 4000.0) {
    x = -0.2661239e9 / t3 - 0.2343589e6 / t2 + 0.8776956e3 / t + 0.179910;
  } else {
    x = -3.0258469e9 / t3 + 2.1070379e6 / t2 + 0.2226347e3 / t + 0.240390;
  }
  const double x2 = x * x;
  const double x3 = x2 * x;
  double y;
  if (t <= 2222.0) {
    y = -1.1063814 * x3 - 1.34811020 * x2 + 2.18555832 * x - 0.20219683;
  } else if (t <= 4000.0) {
    y = -0.9549476 * x3 - 1.37418593 * x2 + 2.09137015 * x - 0.16748867;
  } else {
    y = 3.0817580 * x3 - 5.87338670 * x2 + 3.75112997 * x - 0.37001483;
  }
  // CIE 1960 (u, v) from (x, y). At 4000 K, x ≈ 0.3805 and y ≈ 0.3767 give u ≈ 0.2252 and v ≈
  // 0.3344.
  const double den = -2.0 * x + 12.0 * y + 3.0;
  return {4.0 * x / den, 6.0 * y / den};
}

// Straight continuation of the locus in mired through two locus points.
Uv chord(double t, double anchor_t, double second_t) {
  const Uv a = locus_uv(anchor_t);
  const Uv b = locus_uv(second_t);
  // f is 0 at the anchor and 1 at the second point; values outside that range extrapolate. For
  // 1000 K from 1667 K and 1717 K, f = (1000 - 599.9) / (582.4 - 599.9), about -22.9. The two
  // temperatures must differ, or this divides by zero.
  const double f = (1e6 / t - 1e6 / anchor_t) / (1e6 / second_t - 1e6 / anchor_t);
  return {a.u + f * (b.u - a.u), a.v + f * (b.v - a.v)};
}

Uv uv_of_xy(double x, double y) {
  const double den = -2.0 * x + 12.0 * y + 3.0;
  return {4.0 * x / den, 6.0 * y / den};
}

// Squared distance is enough for the search, which only compares values, and it saves a square
// root.
double dist2(const Uv& p, const Uv& q) {
  const double du = p.u - q.u;
  const double dv = p.v - q.v;
  return du * du + dv * dv;
}

}  // namespace

Mat3 Mat3::mul(const Mat3& a, const Mat3& b) {
  Mat3 r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      r.m[static_cast<std::size_t>(i) * 3 + static_cast<std::size_t>(j)] =
          a.at(i, 0) * b.at(0, j) + a.at(i, 1) * b.at(1, j) + a.at(i, 2) * b.at(2, j);
    }
  }
  return r;
}

std::array<float, 9> Mat3::to_f32() const {
  std::array<float, 9> r{};
  for (std::size_t i = 0; i < 9; ++i) r[i] = static_cast<float>(m[i]);
  return r;
}

Mat3 bradford(Chromaticity src, Chromaticity dst) {
  // Equal whites return the exact identity, free of the rounding that multiplying by an inverse
  // would leave.
  if (src.x == dst.x && src.y == dst.y) return Mat3::identity();
  static const Mat3 b_inv = inverse(kBradford);
  const Vec3 rs = apply(kBradford, xyz_of(src));
  const Vec3 rd = apply(kBradford, xyz_of(dst));
  // Adaptation is a separate gain per cone response, destination over source, so the source white
  // lands on the destination white.
  const Mat3 scale{{rd.a / rs.a, 0.0, 0.0, 0.0, rd.b / rs.b, 0.0, 0.0, 0.0, rd.c / rs.c}};
  return Mat3::mul(Mat3::mul(b_inv, scale), kBradford);
}

Mat3 rgb_to_xyz(const RgbSpace& space) {
  const Vec3 r = xyz_of(space.red);
  const Vec3 g = xyz_of(space.green);
  const Vec3 b = xyz_of(space.blue);
  // Columns are the primaries at Y = 1, which makes the middle row all ones. Solving p · s = white
  // gives the scales at which RGB (1, 1, 1) maps to the white point.
  const Mat3 p{{r.a, g.a, b.a,  //
                1.0, 1.0, 1.0,  //
                r.c, g.c, b.c}};
  Vec3 s{1.0, 1.0, 1.0};
  // Collinear primaries span no volume: the space is unusable, and unit scales keep the result
  // finite instead of dividing by (almost) zero.
  if (!(std::fabs(det(p)) < 1e-300)) s = apply(inverse(p), xyz_of(space.white));
  return Mat3{{p.m[0] * s.a, p.m[1] * s.b, p.m[2] * s.c,  //
               p.m[3] * s.a, p.m[4] * s.b, p.m[5] * s.c,  //
               p.m[6] * s.a, p.m[7] * s.b, p.m[8] * s.c}};
}

// For collinear primaries rgb_to_xyz returns a matrix that is still singular, so the inverse falls
// back to the identity.
Mat3 xyz_to_rgb(const RgbSpace& space) { return inverse(rgb_to_xyz(space)); }

Mat3 rgb_to_rgb(const RgbSpace& src, const RgbSpace& dst) {
  return Mat3::mul(Mat3::mul(xyz_to_rgb(dst), bradford(src.white, dst.white)), rgb_to_xyz(src));
}

Uv cct_to_uv(double kelvin) {
  const double t = std::isnan(kelvin) ? 1000.0 : std::fmax(kelvin, 1000.0);
  // Each chord passes through the locus at its limit (f = 0 at 1667 K, f = 1 at 25000 K), so the
  // curve has no jump there.
  if (t < 1667.0) return chord(t, 1667.0, 1717.0);
  if (t > 25000.0) return chord(t, 24500.0, 25000.0);
  return locus_uv(t);
}

CctTint xy_to_cct(double x, double y) {
  const Uv p = uv_of_xy(x, y);
  const auto d_at_mired = [&](double mired) { return dist2(cct_to_uv(1e6 / mired), p); };

  // Coarse scan from 20 to 1000 mired (50000 K down to 1000 K) in steps of 5. It picks the right
  // valley before the refinement, which assumes a single minimum in its bracket. With NaN input no
  // comparison succeeds and best stays at 20.
  double best = 20.0;
  double best_d = std::numeric_limits<double>::max();
  for (int k = 0; k < 197; ++k) {
    const double m = 20.0 + 5.0 * k;
    const double d = d_at_mired(m);
    if (d < best_d) {
      best = m;
      best_d = d;
    }
  }

  double lo = std::fmax(best - 5.0, 20.0);
  double hi = std::fmin(best + 5.0, 1000.0);
  // Golden-section search: each pass keeps 0.618 of the bracket, so 60 passes shrink 10 mired to
  // about 3e-12.
  for (int it = 0; it < 60; ++it) {
    const double l = (hi - lo) * 0.61803398875;
    const double c = hi - l;
    const double d = lo + l;
    const double dc = d_at_mired(c);
    const double dd = d_at_mired(d);
    if (dd > dc) {
      hi = d;
    } else {
      lo = c;
    }
  }

  const double t = 1e6 / ((lo + hi) / 2.0);
  const Uv p0 = cct_to_uv(t);
  const double m = 1e6 / t;
  // Tangent of the locus from one mired either side. At 1000 mired the cooler neighbour is clamped
  // back to 1000 K, leaving a one-sided difference that still has the right direction.
  const Uv p1 = cct_to_uv(1e6 / (m + 1.0));
  const Uv p2 = cct_to_uv(1e6 / std::fmax(m - 1.0, 1.0));
  const double du = p2.u - p1.u;
  const double dv = p2.v - p1.v;
  const double len = std::fmax(std::hypot(du, dv), 1e-12);
  double nu = -dv / len;
  double nv = du / len;
  // Turns the normal towards larger v, so positive tint means above the locus whichever way the
  // tangent runs. An offset of 0.01 along it gives a tint of 30.
  if (du / len < 0.0) {
    nu = -nu;
    nv = -nv;
  }
  const double tint = 3000.0 * ((p.u - p0.u) * nu + (p.v - p0.v) * nv);
  return {t, tint};
}

const OklabMatrices& oklab_matrices() {
  // Built once on first use, and thread-safe as a function-local static. The inverse is taken from
  // the double matrix before narrowing, so float rounding does not feed into it. OkLab's cube root
  // between the LMS and Lab steps is not part of these matrices.
  static const OklabMatrices matrices = [] {
    const Mat3 q = Mat3::mul(kOklabM1, rgb_to_xyz(RgbSpace::REC2020));
    OklabMatrices o;
    o.to_lms = q.to_f32();
    o.from_lms = inverse(q).to_f32();
    o.to_lab = kOklabM2.to_f32();
    o.from_lab = kOklabM2Inv.to_f32();
    return o;
  }();
  return matrices;
}

}  // namespace sandrel_color
