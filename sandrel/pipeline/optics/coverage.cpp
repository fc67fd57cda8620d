/*
 * Traces output pixels back to their source position and tests whether they land on the image, for
 * one pixel by point arithmetic and for a block by intervals. The block path applies affine,
 * perspective, radial term, lens warp and green scale in that order, each step taking the X and Y
 * intervals left by the one before. An axis that cannot be bounded keeps NaN bounds to the end,
 * where its comparisons fail: the block can then no longer be Inside, though the other axis may
 * still prove it Outside.
 */
#include "sandrel/pipeline/optics/coverage.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sandrel_pipeline::optics {

std::optional<PixelCover> pixel_coverage(const Warp& warp, const sandrel_develop::Affine& a,
                                         std::uint64_t x, std::uint64_t y) {
  const double px = static_cast<double>(x) + 0.5, py = static_cast<double>(y) + 0.5;
  const Point t = warp.to_corrected({(a[0] * px + a[2] * py) + a[4], (a[1] * px + a[3] * py) + a[5]});
  const Point s = warp.corrected_to_source(t.x, t.y, 1);
  // A NaN source position fails these comparisons, so such a pixel counts as not covered.
  if (s.x >= -0.5 && s.x <= warp.w + 0.5 && s.y >= -0.5 && s.y <= warp.h + 0.5) return PixelCover{t, s};
  return std::nullopt;
}

namespace coverage_bounds {

// A closed interval of finite bounds, or unbounded (both bounds NaN). Every operation rounds its
// bounds outward and ends unbounded when its result is not finite and ordered.
struct Iv {
  double lo = std::numeric_limits<double>::quiet_NaN();
  double hi = std::numeric_limits<double>::quiet_NaN();

  bool bounded() const { return std::isfinite(lo) && std::isfinite(hi) && lo <= hi; }
  static Iv checked(double lo, double hi) {
    const Iv v{lo, hi};
    return v.bounded() ? v : Iv{};
  }
};

// One step outward covers the rounding error of a single nearest-rounded operation, so the
// widening has to follow each operation, not just the last.
double down(double v) { return std::nextafter(v, -std::numeric_limits<double>::infinity()); }
double up(double v) { return std::nextafter(v, std::numeric_limits<double>::infinity()); }

Iv operator+(Iv x, Iv y) {
  if (!x.bounded() || !y.bounded()) return {};
  return Iv::checked(down(x.lo + y.lo), up(x.hi + y.hi));
}
Iv operator-(Iv x, Iv y) {
  if (!x.bounded() || !y.bounded()) return {};
  // The ends cross over: the least difference takes y at its top, so [1, 2] - [0, 5] gives [-4, 2]
  // before widening.
  return Iv::checked(down(x.lo - y.hi), up(x.hi - y.lo));
}
Iv operator+(Iv x, double c) {
  if (!x.bounded()) return {};
  return Iv::checked(down(x.lo + c), up(x.hi + c));
}
Iv operator-(Iv x, double c) {
  if (!x.bounded()) return {};
  return Iv::checked(down(x.lo - c), up(x.hi - c));
}
Iv operator*(Iv x, double c) {
  if (!x.bounded()) return {};
  const auto [lo, hi] = sandrel_develop::interval_mul(x.lo, x.hi, c);
  return Iv::checked(lo, hi);
}
Iv operator/(Iv x, double c) {
  if (!x.bounded()) return {};
  const auto [lo, hi] = sandrel_develop::interval_div(x.lo, x.hi, c);
  return Iv::checked(lo, hi);
}

Iv hull_of(const double (&v)[4]) {
  for (const double e : v) {
    if (!std::isfinite(e)) return {};
  }
  return Iv::checked(down(std::min({v[0], v[1], v[2], v[3]})), up(std::max({v[0], v[1], v[2], v[3]})));
}

Iv operator*(Iv x, Iv y) {
  if (!x.bounded() || !y.bounded()) return {};
  // Either factor may change sign, so the extremes can come from any pairing of ends: [-1, 2] *
  // [-3, 4] yields 3, -4, -6 and 8, hence [-6, 8].
  const double p[4] = {x.lo * y.lo, x.lo * y.hi, x.hi * y.lo, x.hi * y.hi};
  return hull_of(p);
}
Iv operator/(Iv x, Iv y) {
  if (!x.bounded() || !y.bounded() || !(y.lo > 0.0 || y.hi < 0.0)) return {};
  const double q[4] = {x.lo / y.lo, x.hi / y.lo, x.lo / y.hi, x.hi / y.hi};
  return hull_of(q);
}
Iv sqrt_of(Iv x) {
  if (!x.bounded() || !(x.hi >= 0.0)) return {};
  // A square formed as x * x treats its factors as independent, so [-1, 2] squared comes out as
  // [-2, 4]; the impossible negative part is cut at 0 before the root.
  return Iv::checked(down(std::sqrt(std::max(x.lo, 0.0))), up(std::sqrt(x.hi)));
}
Iv clamp_to(Iv x, double a, double b) {
  if (!x.bounded() || !(a <= b)) return {};
  return Iv::checked(std::min(b, std::max(a, x.lo)), std::min(b, std::max(a, x.hi)));
}

double floored(double v, double floor) { return v >= floor ? v : floor; }

Iv centres(std::uint64_t first, std::uint64_t end) {
  const double lo = static_cast<double>(first) + 0.5;
  const double hi = static_cast<double>(end - 1) + 0.5;
  if (!(hi >= lo) || lo == std::numeric_limits<double>::infinity() ||
      hi == std::numeric_limits<double>::infinity()) {
    return {};
  }
  return {lo, hi};
}

}  // namespace coverage_bounds

BlockCoverage block_coverage(const Warp& warp, const sandrel_develop::Affine& a, std::uint64_t x0,
                             std::uint64_t x1, std::uint64_t y0, std::uint64_t y1) {
  using namespace coverage_bounds;
  // Rejecting empty ranges first also keeps end - 1 in centres from wrapping round at zero.
  if (x0 >= x1 || y0 >= y1) return BlockCoverage::Undecided;
  const double w = warp.w, h = warp.h;
  const double cw = w / 2.0, ch = h / 2.0;
  Iv X = centres(x0, x1), Y = centres(y0, y1);
  {
    const Iv nx = (X * a[0] + Y * a[2]) + a[4];
    const Iv ny = (X * a[1] + Y * a[3]) + a[5];
    // Both axes are replaced together, since ny still needs the untransformed X.
    X = nx, Y = ny;
  }
  if (!warp.persp.is_identity()) {
    const auto& P = warp.persp_inv.m;
    const double s = std::max(w, h) / 2.0;
    const Iv U = (X - cw) / s, V = (Y - ch) / s;
    const Iv D = (U * P[6] + V * P[7]) + P[8];
    const Iv NX = (U * P[0] + V * P[1]) + P[2];
    const Iv NY = (U * P[3] + V * P[4]) + P[5];
    // The divisor must stay on one side of zero over the whole block; otherwise the position may
    // run to infinity inside it, and both axes go unbounded.
    if (D.lo >= 1e-300 || D.hi <= -1e-300) {
      X = (NX / D) * s + cw;
      Y = (NY / D) * s + ch;
    } else {
      X = Iv{}, Y = Iv{};
    }
  }
  if (warp.k1 != 0.0) {
    // Half the diagonal makes R equal 1 at a corner: for w 6 and h 8, hd is 5 and R is (9 + 16) /
    // 25. The floor keeps the division defined for an empty size.
    const double hd = floored(std::hypot(w, h) / 2.0, 1e-9);
    const Iv DX = X - cw, DY = Y - ch;
    const Iv R = (DX * DX + DY * DY) / (hd * hd);
    const Iv F = R * warp.k1 + 1.0;
    X = DX * F + cw;
    Y = DY * F + ch;
  }
  const double ld = warp.lens_dist;
  if (ld != 0.0 && warp.lens) {
    const double longer = std::max(w, h);
    if (warp.lens->warp) {
      const EmbeddedWarp& ew = *warp.lens->warp;
      const auto& q = ew.planes[1];
      const double cx = ew.center.x * w, cy = ew.center.y * h;
      const double m = floored(ew.radius * longer, 1e-9);
      const Iv DX = (X - cx) / m, DY = (Y - cy) / m;
      const Iv R = DX * DX + DY * DY;
      const Iv F = ((R * q[3] + q[2]) * R + q[1]) * R + q[0];
      const Iv SX = (DX * F + (DX * (2.0 * q[4])) * DY) + ((DX * 2.0) * DX + R) * q[5];
      const Iv SY = (DY * F + (DX * (2.0 * q[5])) * DY) + ((DY * 2.0) * DY + R) * q[4];
      X = X + ((SX * m + cx) - X) * ld;
      Y = Y + ((SY * m + cy) - Y) * ld;
    }
    const auto& stages = warp.lens->stages;
    if (std::any_of(stages.begin(), stages.end(), [](const auto& s) { return s.has_value(); })) {
      // Stages run from the last slot to the first, each fed by the previous result; the blend by
      // ld happens once, after the whole chain.
      Iv TX = X, TY = Y;
      for (std::size_t slot = stages.size(); slot-- > 0;) {
        if (!stages[slot]) continue;
        const EmbeddedWarpStage& st = *stages[slot];
        const auto& P = st.planes[1];
        const double cx = st.center.x * w, cy = st.center.y * h;
        const double m = floored(st.radius * longer, 1e-9);
        const Iv DX = (TX - cx) / m, DY = (TY - cy) / m;
        const Iv G = DX * DX + DY * DY;
        const Iv H = clamp_to(sqrt_of(G), P[17], P[18]);
        // Horner evaluation of a degree 14 polynomial in the clamped radius, from P[14] down to
        // P[0].
        Iv I = H * P[14] + P[13];
        for (std::size_t k = 13; k-- > 0;) I = I * H + P[k];
        const Iv QX = st.reciprocal ? DX / I : DX * I;
        const Iv QY = st.reciprocal ? DY / I : DY * I;
        const Iv SX = (QX + (DX * (2.0 * P[15])) * DY) + ((DX * 2.0) * DX + G) * P[16];
        const Iv SY = (QY + (DX * (2.0 * P[16])) * DY) + ((DY * 2.0) * DY + G) * P[15];
        TX = SX * m + cx;
        TY = SY * m + cy;
      }
      X = X + (TX - X) * ld;
      Y = Y + (TY - Y) * ld;
    }
  }
  if (warp.ca[1] != 0.0) {
    const double g = 1.0 + warp.ca[1];
    X = (X - cw) * g + cw;
    Y = (Y - ch) * g + ch;
  }
  // Inside needs both intervals wholly within the limits, Outside needs just one wholly beyond a
  // limit. With w = 100, X of [99, 100.4] fits, [100.6, 130] is out, and [99, 101] straddles 100.5
  // and stays Undecided.
  if (X.hi <= w + 0.5 && Y.lo >= -0.5 && X.lo >= -0.5 && Y.hi <= h + 0.5) return BlockCoverage::Inside;
  if (Y.lo > h + 0.5 || X.lo > w + 0.5 || X.hi < -0.5 || Y.hi < -0.5) return BlockCoverage::Outside;
  return BlockCoverage::Undecided;
}

}  // namespace sandrel_pipeline::optics
