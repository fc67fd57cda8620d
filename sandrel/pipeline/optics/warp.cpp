/*
 * Maps corrected positions back to source pixels and computes the vignetting gain there. A
 * position passes through to_corrected for perspective and then corrected_to_source, whose radial,
 * lens and chromatic steps each work on the result of the one before, so their order is part of
 * the result. The lens profile is turned into the oriented image once, when the warp is made, and
 * the mapping then reads it without further regard to orientation. CropFit sends the crop's edges
 * through the same two calls and tests whether they land inside the source.
 */
#include "sandrel/pipeline/optics/warp.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace sandrel_pipeline::optics {
namespace {

// Where a normalised centre and a (kt1, kt0) vector go under each orientation: a left-right
// mirror and quarter turns clockwise composed.
Point orient_point(std::uint8_t code, Point c) {
  // Codes 4 to 7 exchange the axes. For example code 5 takes (0.3, 0.2) to (0.8, 0.3), and code 7
  // takes that back.
  switch (code) {
    case 1: return {1.0 - c.x, c.y};
    case 2: return {1.0 - c.x, 1.0 - c.y};
    case 3: return {c.x, 1.0 - c.y};
    case 4: return {c.y, c.x};
    case 5: return {1.0 - c.y, c.x};
    case 6: return {1.0 - c.y, 1.0 - c.x};
    case 7: return {c.y, 1.0 - c.x};
    default: return c;
  }
}

// The linear part of orient_point: a vector has no origin, so each 1 - c becomes a plain sign
// change. The two tables must stay in step, or centres and tangential terms would turn
// differently.
Point orient_vector(std::uint8_t code, Point v) {
  switch (code) {
    case 1: return {-v.x, v.y};
    case 2: return {-v.x, -v.y};
    case 3: return {v.x, -v.y};
    case 4: return {v.y, v.x};
    case 5: return {-v.y, v.x};
    case 6: return {-v.y, -v.x};
    case 7: return {v.y, -v.x};
    default: return v;
  }
}

// Turns the tangential pair stored at [kt0, kt1] of one plane.
template <std::size_t N>
void orient_tangential(std::uint8_t code, std::array<double, N>& plane, std::size_t kt0) {
  // The pair is stored kt0 first while the vector takes kt1 as x, hence the crossed indices. Both
  // values are read before either is written.
  const Point v = orient_vector(code, {plane[kt0 + 1], plane[kt0]});
  plane[kt0 + 1] = v.x;
  plane[kt0] = v.y;
}

template <std::size_t N>
bool planes_differ(const std::array<std::array<double, N>, 3>& p) {
  for (std::size_t i = 0; i < N; ++i) {
    // Comparing neighbours is enough, since two equalities imply the third. A NaN entry is unequal
    // to itself and so reports a difference.
    if (p[0][i] != p[1][i] || p[1][i] != p[2][i]) return true;
  }
  return false;
}

// The floor keeps the divisions by this length defined for an image of zero size.
double half_diagonal(double w, double h) { return std::max(std::hypot(w, h) / 2.0, 1e-9); }

}  // namespace

double EmbeddedVignette::gain(double x, double y, double w, double h) const {
  const double ccx = center.x * w;
  const double ccy = center.y * h;
  const double m = std::max(radius * std::max(w, h), 1e-9);
  const double dx = x - ccx;
  const double dy = y - ccy;
  // Only even powers of the radius are needed, so the square root is never taken.
  const double r2 = (dx * dx + dy * dy) / (m * m);
  const double r4 = r2 * r2;
  const double r6 = r4 * r2;
  const double r8 = r6 * r2;
  const double r10 = r8 * r2;
  return 1.0 + k[0] * r2 + k[1] * r4 + k[2] * r6 + k[3] * r8 + k[4] * r10;
}

EmbeddedLens EmbeddedLens::oriented(const EmbeddedLens& lens, std::uint8_t orientation, double,
                                    double) {
  // The radii are fractions of the longer side, which an orientation keeps.
  if (orientation == 0 || orientation > 7) return lens;
  EmbeddedLens out = lens;
  if (out.warp) {
    out.warp->center = orient_point(orientation, out.warp->center);
    // Index 4 is kt0 in the six-entry plane and 5 is kt1; in the nineteen-entry stage planes the
    // pair sits at 15 and 16. The radial terms do not depend on direction and stay as they are.
    for (auto& plane : out.warp->planes) orient_tangential(orientation, plane, 4);
  }
  if (out.vignette) out.vignette->center = orient_point(orientation, out.vignette->center);
  for (auto& stage : out.stages) {
    if (!stage) continue;
    stage->center = orient_point(orientation, stage->center);
    for (auto& plane : stage->planes) orient_tangential(orientation, plane, 15);
  }
  return out;
}

Warp Warp::identity(double w, double h) {
  Warp warp;
  warp.w = w;
  warp.h = h;
  return warp;
}

Warp Warp::make(const EmbeddedLens& lens, std::uint8_t orientation, double src_w, double src_h) {
  const bool swap = orientation >= 4 && orientation <= 7;
  // Codes 4 to 7 turn a 600 x 400 source into a 400 x 600 one. The lens weights stay 0, so the
  // profile has no effect until the caller sets them.
  Warp warp = identity(swap ? src_h : src_w, swap ? src_w : src_h);
  warp.lens = EmbeddedLens::oriented(lens, orientation, src_w, src_h);
  return warp;
}

Point Warp::to_corrected(Point t) const {
  // The test is on persp while the mapping uses persp_inv, so both must be set together. The early
  // return also spares an unchanged point any rounding.
  if (persp.is_identity()) return t;
  const auto& m = persp_inv.m;
  const double cx = w / 2.0;
  const double cy = h / 2.0;
  const double l = std::max(w, h) / 2.0;
  const double ux = (t.x - cx) / l;
  const double uy = (t.y - cy) / l;
  double d = m[6] * ux + m[7] * uy + m[8];
  // A denominator near zero of either sign becomes a tiny positive number, which avoids dividing
  // by zero.
  if (std::fabs(d) < 1e-300) d = 1e-300;
  return {cx + l * ((m[0] * ux + m[1] * uy + m[2]) / d),
          cy + l * ((m[3] * ux + m[4] * uy + m[5]) / d)};
}

Point Warp::corrected_to_source(double x, double y, unsigned channel) const {
  // Callers pass 0, 1 or 2 only; anything else is a fault in the caller.
  if (channel > 2) std::abort();
  double qx = x;
  double qy = y;
  const double cx = w / 2.0;
  const double cy = h / 2.0;

  if (k1 != 0.0) {
    const double hd = half_diagonal(w, h);
    const double dx = qx - cx;
    const double dy = qy - cy;
    // With k1 = -0.2 a point halfway to the corner has squared radius 0.25 and is scaled by 0.95.
    const double f = 1.0 + k1 * (dx * dx + dy * dy) / (hd * hd);
    qx = cx + dx * f;
    qy = cy + dy * f;
  }

  if (lens_dist != 0.0 && lens) {
    const double L = std::max(w, h);
    if (lens->warp) {
      const EmbeddedWarp& ew = *lens->warp;
      const auto& p = ew.planes[channel];
      const double ccx = ew.center.x * w;
      const double ccy = ew.center.y * h;
      const double m = std::max(ew.radius * L, 1e-9);
      const double dx = (qx - ccx) / m;
      const double dy = (qy - ccy) / m;
      const double r2 = dx * dx + dy * dy;
      // Horner's scheme in the squared radius, from kr3 down to kr0.
      const double f = p[0] + r2 * (p[1] + r2 * (p[2] + r2 * p[3]));
      const double sx = ccx + m * (dx * f + 2.0 * p[4] * dx * dy + p[5] * (r2 + 2.0 * dx * dx));
      const double sy = ccy + m * (dy * f + 2.0 * p[5] * dx * dy + p[4] * (r2 + 2.0 * dy * dy));
      // The weight blends between the incoming and the mapped position: 0.5 applies half the
      // displacement, 2 twice as much.
      qx = qx + lens_dist * (sx - qx);
      qy = qy + lens_dist * (sy - qy);
    }
    const bool any_stage =
        std::any_of(lens->stages.begin(), lens->stages.end(), [](const auto& s) { return s.has_value(); });
    if (any_stage) {
      // The stages run at full strength on this running position; the weight is applied once,
      // afterwards, to their total displacement.
      double tx = qx;
      double ty = qy;
      // Testing before decrementing visits slots 2, 1, 0 without the unsigned index wrapping.
      for (std::size_t slot = lens->stages.size(); slot-- > 0;) {
        if (!lens->stages[slot]) continue;
        const EmbeddedWarpStage& st = *lens->stages[slot];
        const auto& p = st.planes[channel];
        const double ccx = st.center.x * w;
        const double ccy = st.center.y * h;
        const double dd = std::max(st.radius * L, 1e-9);
        const double fx = (tx - ccx) / dd;
        const double fy = (ty - ccy) / dd;
        const double g = fx * fx + fy * fy;
        double r = std::sqrt(g);
        // Only the polynomial's argument is clamped. The offsets and g keep the true radius, so a
        // point beyond r_hi is still scaled by its own offset, using the factor found at r_hi.
        if (p[17] <= p[18]) r = std::min(p[18], std::max(p[17], r));
        double poly = p[14];
        // This polynomial has odd powers of r too, which is why the square root was needed.
        for (std::size_t i = 14; i-- > 0;) poly = poly * r + p[i];
        const double rx = st.reciprocal ? fx / poly : fx * poly;
        const double ry = st.reciprocal ? fy / poly : fy * poly;
        // The tangential terms are added as they are in both forms; the reciprocal flag changes
        // the radial part only.
        tx = ccx + dd * (rx + 2.0 * p[15] * fx * fy + p[16] * (g + 2.0 * fx * fx));
        ty = ccy + dd * (ry + 2.0 * p[16] * fx * fy + p[15] * (g + 2.0 * fy * fy));
      }
      qx = qx + lens_dist * (tx - qx);
      qy = qy + lens_dist * (ty - qy);
    }
  }

  const double k = ca[channel];
  if (k != 0.0) {
    qx = cx + (qx - cx) * (1.0 + k);
    qy = cy + (qy - cy) * (1.0 + k);
  }
  return {qx, qy};
}

bool Warp::per_channel() const {
  if (ca[0] != ca[1] || ca[1] != ca[2]) return true;
  // Plane differences matter only while the lens distortion has weight, since otherwise the planes
  // are not read.
  if (lens_dist == 0.0 || !lens) return false;
  if (lens->warp && planes_differ(lens->warp->planes)) return true;
  for (const auto& stage : lens->stages) {
    if (stage && planes_differ(stage->planes)) return true;
  }
  return false;
}

bool Warp::gain_active() const {
  // These are the same conditions that guard the two factors in warp_gain, so when this is false
  // that function returns exactly 1.
  return vig_stops != 0.0 || (lens_vig != 0.0 && lens && lens->vignette);
}

double warp_gain(const Warp& warp, Point s) {
  double g = 1.0;
  if (warp.vig_stops != 0.0) {
    const double hd = half_diagonal(warp.w, warp.h);
    const double r = std::min(std::hypot(s.x - warp.w / 2.0, s.y - warp.h / 2.0) / hd, 1.5);
    // With 1.5 stops and power 4, halfway to the corner gives 1.5 * 0.0625 = 0.094 stops, a gain
    // of about 1.067.
    g = std::exp2(warp.vig_stops * std::pow(r, warp.vig_power));
  }
  if (warp.lens_vig != 0.0 && warp.lens && warp.lens->vignette) {
    const double v = warp.lens->vignette->gain(s.x, s.y, warp.w, warp.h);
    g = g * (1.0 + warp.lens_vig * (v - 1.0));
  }
  return g;
}

CropFit CropFit::make(const Warp& warp, const sandrel_develop::Affine& affine) {
  CropFit fit;
  fit.affine = affine;
  fit.warp = warp;
  if (warp.per_channel()) {
    // Otherwise the defaults stand, a single entry naming channel 1, which saves two mappings per
    // point.
    fit.channels = {0, 1, 2};
    fit.channel_count = 3;
  }
  fit.width = warp.w;
  fit.height = warp.h;
  return fit;
}

bool CropFit::edge_escapes(unsigned step) const {
  const double t = static_cast<double>(step) / 48.0;
  // Top, bottom, left and right edge in turn; steps 0 and 48 give the corners.
  const std::array<Point, 4> edge{Point{t, 0.0}, Point{t, 1.0}, Point{0.0, t}, Point{1.0, t}};
  const auto& a = affine;
  for (const Point& p : edge) {
    // With shrink 0.5 the edge at 0 moves to 0.25 and the edge at 1 to 0.75.
    const double u = (p.x - 0.5) * shrink + 0.5;
    const double v = (p.y - 0.5) * shrink + 0.5;
    const Point c = warp.to_corrected({a[0] * u + a[2] * v + a[4], a[1] * u + a[3] * v + a[5]});
    for (std::size_t i = 0; i < channel_count; ++i) {
      const Point s = warp.corrected_to_source(c.x, c.y, channels[i]);
      // The border is widened by a millionth of the size so that rounding does not reject a point
      // lying on it. NaN fails these comparisons and so counts as outside.
      const bool inside = s.x >= -1e-6 * width && s.x <= 1.000001 * width &&
                          s.y >= -1e-6 * height && s.y <= 1.000001 * height;
      if (!inside) return true;
    }
  }
  return false;
}

}  // namespace sandrel_pipeline::optics
