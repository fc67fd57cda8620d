/*
 * Finds straight edges in a grey plane and the vanishing points they run to. detect_segments grows
 * pixels of similar edge direction into segments; analyse_segments splits these into near-vertical
 * and near-horizontal families, joins collinear pieces and searches each family for one point.
 * Coordinates are centred on the picture in units of half its longer side. Points and lines are
 * homogeneous triples, so parallel lines meet in an ordinary value whose third component is 0. A
 * family whose evidence is too thin or contradictory yields no point.
 */
#include "sandrel/pipeline/upright/analysis.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "sandrel/raster/blur.h"

namespace sandrel_pipeline::upright {

double LineSegment::length() const { return std::hypot(x2 - x1, y2 - y1); }

// Gives a, b, c with a x + b y + c = 0, scaled so that (a, b) is a unit normal. The segment from
// (0, 1) to (2, 1) gives (0, 1, -1), the line y = 1. A segment of zero length gives all zeros.
Vec3 LineSegment::line() const {
  const double n = std::max(length(), 1e-12);
  return {(y1 - y2) / n, (x2 - x1) / n, (x1 * y2 - y1 * x2) / n};
}

double total_length(std::span<const LineSegment> lines) {
  double sum = 0.0;
  for (const LineSegment& l : lines) sum += l.length();
  return sum;
}

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Finds the unit vector v with the smallest length-weighted sum of squared products l · v, so long
// lines count more. That is the eigenvector of the smallest eigenvalue of m. Without lines the
// result is (1, 0, 0), so callers check the number of lines first.
Vec3 fit_vanishing_point(std::span<const LineSegment> lines) {
  double m[3][3] = {};
  for (const LineSegment& s : lines) {
    const Vec3 l = s.line();
    const double weight = s.length();
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) m[i][j] += weight * l[i] * l[j];
    }
  }
  double e[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  constexpr std::size_t kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  // Jacobi's method: each round turns the largest off-diagonal entry to zero, until that entry is
  // negligible. The 50 rounds are only an upper bound.
  for (int round = 0; round < 50; ++round) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < 3; ++k) {
      if (std::fabs(m[kPairs[k][0]][kPairs[k][1]]) > std::fabs(m[kPairs[best][0]][kPairs[best][1]]))
        best = k;
    }
    const std::size_t p = kPairs[best][0];
    const std::size_t q = kPairs[best][1];
    // Written as a negation so that a NaN ends the loop as well.
    if (!(std::fabs(m[p][q]) >= 1e-15)) break;
    const double theta = (m[q][q] - m[p][p]) / (2.0 * m[p][q]);
    // t is the tangent of the smaller of the two possible angles, at most 45 degrees. With m[p][p]
    // = m[q][q] = 2 and m[p][q] = 1, theta is 0, t is 1, and the diagonal becomes 1 and 3.
    const double t = theta == 0.0 ? 1.0
                                  : std::copysign(1.0, theta) /
                                        (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
    const double c = 1.0 / std::sqrt(t * t + 1.0);
    const double s = t * c;
    double j[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    j[p][p] = c;
    j[q][q] = c;
    j[p][q] = s;
    j[q][p] = -s;
    double mj[3][3] = {};
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t b = 0; b < 3; ++b) {
        for (std::size_t k = 0; k < 3; ++k) mj[a][b] += m[a][k] * j[k][b];
      }
    }
    // The products go into separate arrays because m and e are still being read. The columns of e
    // gather the rotations and end as the eigenvectors.
    double next[3][3] = {};
    double ej[3][3] = {};
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t b = 0; b < 3; ++b) {
        for (std::size_t k = 0; k < 3; ++k) {
          next[a][b] += j[k][a] * mj[k][b];
          ej[a][b] += e[a][k] * j[k][b];
        }
      }
    }
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t b = 0; b < 3; ++b) {
        m[a][b] = next[a][b];
        e[a][b] = ej[a][b];
      }
    }
  }
  std::size_t smallest = 0;
  for (std::size_t k = 1; k < 3; ++k) {
    // A total order picks a definite column even if an entry is NaN.
    if (std::strong_order(m[k][k], m[smallest][smallest]) < 0) smallest = k;
  }
  Vec3 v{e[0][smallest], e[1][smallest], e[2][smallest]};
  const double n = std::max(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1e-300);
  for (double& x : v) x /= n;
  return v;
}

}  // namespace sandrel_pipeline::upright

namespace sandrel_pipeline::upright {
namespace {

// 1.5 degrees in radians, used to score guesses; the next constant is 3 degrees, used to collect
// the lines that belong to a point.
constexpr double kTol15 = 0.026179938779914945;
constexpr double kTol3 = 0.05235987755982989;
// The length from which a line counts as long: about 77 pixels on a proxy of 1024.
constexpr double kLong = 0.15;
constexpr double kPi = 3.14159265358979323846;

// Support is summed length rather than a count, so one long edge outweighs several short
// fragments.
double support_of(std::span<const LineSegment> lines, const Vec3& v, double tol) {
  double sum = 0.0;
  for (const LineSegment& l : lines) {
    if (points_at(l, v, tol)) sum += l.length();
  }
  return sum;
}

// With `at` true it returns the lines that point at v, with false the rest; the two results
// together hold each line once.
std::vector<LineSegment> pointing(std::span<const LineSegment> lines, const Vec3& v, double tol,
                                  bool at) {
  std::vector<LineSegment> out;
  for (const LineSegment& l : lines) {
    if (points_at(l, v, tol) == at) out.push_back(l);
  }
  return out;
}

// The sort is stable, so lines of equal length keep their input order and the choices made from it
// repeat.
std::vector<LineSegment> longest_first(std::span<const LineSegment> lines) {
  std::vector<LineSegment> sorted(lines.begin(), lines.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const LineSegment& a, const LineSegment& b) {
    return std::strong_order(b.length(), a.length()) < 0;
  });
  return sorted;
}

// The best-supported pairwise intersection among the 60 longest lines.
std::optional<Vec3> hypothesis(std::span<const LineSegment> lines, bool far_only) {
  std::vector<LineSegment> cand = longest_first(lines);
  // The limit keeps the search at 60 * 59 / 2 = 1770 pairs at most, although support is still
  // counted over all the lines.
  if (cand.size() > 60) cand.resize(60);
  std::optional<Vec3> best;
  double best_support = 0.0;
  for (std::size_t i = 0; i < cand.size(); ++i) {
    const Vec3 li = cand[i].line();
    for (std::size_t j = i + 1; j < cand.size(); ++j) {
      Vec3 v = cross(li, cand[j].line());
      const double n2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
      // Skips pairs that are practically the same line and so have no definite meeting point.
      // Parallel lines a distance apart pass and meet at infinity.
      if (!(n2 >= 1e-24)) continue;
      const double n = std::sqrt(n2);
      for (double& x : v) x /= n;
      if (far_only && is_near(v)) continue;
      const double s = support_of(lines, v, kTol15);
      // On equal support the earlier pair stays, which favours longer lines.
      if (!best || s > best_support) {
        best = v;
        best_support = s;
      }
    }
  }
  return best;
}

// Steps 2 and 3 of a family's search: a far proposal, else the plain vanishing point.
std::optional<Vec3> propose(std::span<const LineSegment> lines) {
  if (const auto far = hypothesis(lines, true)) {
    const auto inliers = pointing(lines, *far, kTol3, true);
    if (inliers.size() >= 2) {
      Vec3 v = fit_vanishing_point(inliers);
      // The refit can pull the point close to the picture; the unrefined far point is then used
      // instead.
      if (is_near(v)) v = *far;
      if (pointing(lines, v, kTol3, true).size() >= 2) return v;
    }
  }
  // This fallback may return a near point, which validate_vanishing_point then refuses.
  const auto vp = vanishing_point(lines);
  if (!vp) return std::nullopt;
  return vp->point;
}

// The midpoint's position across the family: x for vertical lines, y for horizontal ones.
double coord(const LineSegment& l, bool vertical) {
  return vertical ? (l.x1 + (l.x2 - l.x1) / 2.0) : (l.y1 + (l.y2 - l.y1) / 2.0);
}

double span_of(std::span<const LineSegment> lines, bool vertical) {
  double lo = 0.0, hi = 0.0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const double c = coord(lines[i], vertical);
    if (i == 0 || c < lo) lo = c;
    if (i == 0 || c > hi) hi = c;
  }
  return hi - lo;
}

// Least-squares orientation of weighted points: the angle of the principal axis.
double principal_angle(double sxx, double syy, double sxy) {
  // The halved double angle lies between -90 and 90 degrees. Equal spreads with a positive sxy
  // give 45 degrees, and all zeros give 0.
  return std::atan2(2.0 * sxy, sxx - syy) / 2.0;
}

}  // namespace

bool points_at(const LineSegment& line, const Vec3& v, double tolerance) {
  const double mx = line.x1 + (line.x2 - line.x1) / 2.0;
  const double my = line.y1 + (line.y2 - line.y1) / 2.0;
  // The direction from the midpoint to v, multiplied by v[2], so that a point at infinity needs no
  // division. The factor may flip its sign, which the absolute value below removes.
  const double ox = v[0] - mx * v[2];
  const double oy = v[1] - my * v[2];
  const double on = std::hypot(ox, oy);
  // A point on the midpoint has no direction, and the line counts as pointing at it.
  if (on < 1e-12) return true;
  const double dx = line.x2 - line.x1;
  const double dy = line.y2 - line.y1;
  // The cap keeps rounding from pushing the cosine past 1, where acos gives NaN. A segment of zero
  // length gets 0, a right angle, and so does not point at v.
  const double c = std::min(std::fabs(ox * dx + oy * dy) / (on * std::max(std::hypot(dx, dy), 1e-12)), 1.0);
  return std::acos(c) < tolerance;
}

bool is_near(const Vec3& v) {
  // The test of v[2] comes first to keep the division valid, so a point at infinity is never near.
  // (0, 1, 0.25) lies 4 units from the centre and is far; the longer side ends at 1.
  return std::fabs(v[2]) > 1e-9 && std::hypot(v[0] / v[2], v[1] / v[2]) < 2.0;
}

// The angle in degrees between v, after dividing x and y by 1.5, and the vertical axis. (0, 1, 0)
// gives 0, while (0, 3, 0.5) becomes (0, 2, 0.5) and gives about 14.
double vertical_tilt(const Vec3& v) {
  const double x = v[0] / 1.5, y = v[1] / 1.5;
  const double n = std::max(std::sqrt(x * x + y * y + v[2] * v[2]), 1e-300);
  return std::acos(std::min(std::fabs(y) / n, 1.0)) * 180.0 / kPi;
}

std::optional<Support> vanishing_point(std::span<const LineSegment> lines) {
  if (lines.size() < 2) return std::nullopt;
  const auto best = hypothesis(lines, false);
  if (!best) return std::nullopt;
  const auto inliers = pointing(lines, *best, kTol3, true);
  if (inliers.size() < 2) return std::nullopt;
  // The guess came from two lines only, so it is refitted to all its inliers and must still hold
  // two of them afterwards.
  const Vec3 v = fit_vanishing_point(inliers);
  if (pointing(lines, v, kTol3, true).size() < 2) return std::nullopt;
  return Support{v, support_of(lines, v, kTol3)};
}

// Refused ends the search for this point, while Weak lets family_vanishing_point try again with
// the long lines alone. The order of the checks matters: a near point is refused even when its
// support is also weak.
Verdict validate_vanishing_point(std::span<const LineSegment> lines, const Vec3& v, bool vertical) {
  const auto inliers = pointing(lines, v, kTol3, true);
  const double m = total_length(inliers);
  if (is_near(v)) return Verdict::Refused;
  if (inliers.size() < 3) return Verdict::Refused;
  if (m < 0.5) return Verdict::Weak;
  // Lines bunched together fix their meeting point poorly, so the inliers must spread over at
  // least 0.4 across their direction.
  if (span_of(inliers, vertical) < 0.4) return Verdict::Refused;
  std::vector<LineSegment> long_inliers;
  for (const LineSegment& l : inliers) {
    if (l.length() >= kLong) long_inliers.push_back(l);
  }
  if (long_inliers.size() < 2 || span_of(long_inliers, vertical) < 0.25) return Verdict::Weak;

  const double tilt = vertical ? vertical_tilt(v) : 0.0;
  double total = total_length(lines);
  double long_total = 0.0;
  for (const LineSegment& l : lines) {
    if (l.length() >= kLong) long_total += l.length();
  }
  const double w = total_length(long_inliers);
  double secondary = 0.0;
  // Rivals are looked for when the point is steeply tilted or its lines hold less than 60% of the
  // total length.
  if (tilt > 10.0 || 0.6 * total > m) {
    // Discount lines that converge elsewhere: they are other structures, not this family.
    std::vector<LineSegment> rest = pointing(lines, v, kTol3, false);
    bool stopped = false;
    for (int round = 0; round < 4; ++round) {
      secondary = 0.0;
      const auto second = vanishing_point(rest);
      if (!second) {
        stopped = true;
        break;
      }
      secondary = second->support;
      // Only a far rival leaves its support in `secondary`. Lines of a near point are taken out of
      // the totals instead, and the search goes on with the rest.
      if (!is_near(second->point)) {
        stopped = true;
        break;
      }
      const auto taken = pointing(rest, second->point, kTol3, true);
      if (taken.empty()) {
        secondary = 0.0;
        stopped = true;
        break;
      }
      for (const LineSegment& l : taken) {
        // With a total of 5 and m = 2.5 the share is too small, as 0.6 * 5 is 3. Removing a near
        // group of length 1 leaves 4, and 0.6 * 4 = 2.4 is within m.
        total -= l.length();
        if (l.length() >= kLong) long_total -= l.length();
      }
      rest = pointing(rest, second->point, kTol3, false);
    }
    // After four rounds without a stop the last support belonged to a near point, so it must not
    // count as a rival.
    if (!stopped) secondary = 0.0;
    if (tilt > 10.0) {
      const double factor = tilt > 20.0 ? 0.6 : 0.5;
      // A tilt above 10 degrees needs three long inliers holding half of the long length, and
      // above 20 degrees 60% of it.
      if (long_inliers.size() < 3 || factor * long_total > w) return Verdict::Refused;
    }
  }
  // Any one of three grounds is enough: 60% of the length, 30% with a rival at most half as
  // strong, or 60% of the long length. With a total of 5 and m = 2, a rival of up to 1 is
  // tolerated.
  if (0.6 * total <= m || (0.3 * total <= m && 2.0 * secondary <= m) || w >= 0.6 * long_total) {
    return Verdict::Accepted;
  }
  return Verdict::Refused;
}

std::optional<Vec3> family_vanishing_point(std::span<const LineSegment> lines, bool vertical) {
  if (lines.size() < 2) return std::nullopt;
  const auto proposal = propose(lines);
  if (!proposal) return std::nullopt;
  const Verdict verdict = validate_vanishing_point(lines, *proposal, vertical);
  if (verdict == Verdict::Accepted) return proposal;
  if (verdict == Verdict::Refused) return std::nullopt;
  std::vector<LineSegment> long_lines;
  for (const LineSegment& l : lines) {
    if (l.length() >= kLong) long_lines.push_back(l);
  }
  // A retry makes sense only if short lines were left out, as the same set would give the same
  // proposal.
  if (long_lines.size() > 1 && long_lines.size() < lines.size()) {
    const auto retry = propose(long_lines);
    // The new point comes from the long lines but is still judged against the whole family.
    if (retry && validate_vanishing_point(lines, *retry, vertical) == Verdict::Accepted) {
      return retry;
    }
  }
  return std::nullopt;
}

std::vector<LineSegment> merge_collinear(std::span<const LineSegment> segments) {
  struct Merged {
    LineSegment line;
    std::vector<LineSegment> members;
  };
  std::vector<Merged> merged;
  // Starting with the longest gives each group a reliable direction before short pieces are
  // compared with it. A piece joins the first group that fits, not the best one.
  for (const LineSegment& s : longest_first(segments)) {
    Merged* target = nullptr;
    for (Merged& cand : merged) {
      const LineSegment& L = cand.line;
      const double t = L.length();
      if (!(t >= 1e-9)) continue;
      const double ox = (L.x2 - L.x1) / t, oy = (L.y2 - L.y1) / t;
      const double bx = s.x2 - s.x1, by = s.y2 - s.y1;
      // The cosine of 1.5 degrees; the absolute value ignores which end of a segment comes first.
      if (!(std::fabs(bx * ox + by * oy) / std::max(std::hypot(bx, by), 1e-12) >=
            0.9996573249755573))
        continue;
      const auto off = [&](double px, double py) {
        return std::fabs((px - L.x1) * oy - (py - L.y1) * ox);
      };
      // Both ends must lie within 0.006 of the group's line, about 3 pixels on a proxy of 1024.
      if (!(off(s.x1, s.y1) <= 0.006 && off(s.x2, s.y2) <= 0.006)) continue;
      const double B = (s.x2 - L.x1) * ox + (s.y2 - L.y1) * oy;
      const double C = (s.x1 - L.x1) * ox + (s.y1 - L.y1) * oy;
      // Measured along the group's line, negative where the two overlap. On a line of length 1, a
      // piece from 1.1 to 1.4 leaves a gap of 0.1 and is joined.
      const double gap = std::max(std::min(B, C) - t, -std::max(B, C));
      if (!(gap <= 0.25)) continue;
      target = &cand;
      break;
    }
    if (!target) {
      // Growing the vector can invalidate pointers into it, which is harmless here because
      // `target` is null on this path.
      merged.push_back({s, {s}});
      continue;
    }
    target->members.push_back(s);
    // The line is refitted from all the original pieces rather than from the previous fit, so
    // errors do not build up. Each piece adds both ends with its length as weight, hence 2 * lw.
    double sw = 0.0, cx = 0.0, cy = 0.0;
    for (const LineSegment& mb : target->members) {
      const double lw = mb.length();
      sw += 2.0 * lw;
      cx += lw * (mb.x1 + mb.x2);
      cy += lw * (mb.y1 + mb.y2);
    }
    if (!(sw != 0.0)) continue;
    cx /= sw;
    cy /= sw;
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (const LineSegment& mb : target->members) {
      const double lw = mb.length();
      for (const auto& [px, py] : {std::pair{mb.x1, mb.y1}, std::pair{mb.x2, mb.y2}}) {
        sxx += lw * (px - cx) * (px - cx);
        syy += lw * (py - cy) * (py - cy);
        sxy += lw * (px - cx) * (py - cy);
      }
    }
    const double phi = principal_angle(sxx, syy, sxy);
    const double ux = std::cos(phi), uy = std::sin(phi);
    double lo = 0.0, hi = 0.0;
    bool first = true;
    for (const LineSegment& mb : target->members) {
      for (const auto& [px, py] : {std::pair{mb.x1, mb.y1}, std::pair{mb.x2, mb.y2}}) {
        const double p = (px - cx) * ux + (py - cy) * uy;
        if (first || p < lo) lo = p;
        if (first || p > hi) hi = p;
        first = false;
      }
    }
    // The new ends are the outermost projections, so the line also bridges the gaps between its
    // pieces.
    target->line = {cx + lo * ux, cy + lo * uy, cx + hi * ux, cy + hi * uy};
  }
  std::vector<LineSegment> out;
  out.reserve(merged.size());
  for (const Merged& m : merged) out.push_back(m.line);
  return out;
}

UprightAnalysis analyse_segments(std::span<const LineSegment> segments) {
  std::vector<LineSegment> vertical, horizontal;
  for (const LineSegment& s : segments) {
    // The angle from the vertical, from 0 to 90 degrees whatever the end order. 0.1 across over
    // 0.5 down is 11 degrees and vertical; lines from 30 to 60 degrees belong to neither family.
    const double a = std::atan2(std::fabs(s.x1 - s.x2), std::fabs(s.y1 - s.y2)) * 180.0 / kPi;
    if (a < 30.0) {
      vertical.push_back(s);
    } else if (a > 60.0) {
      horizontal.push_back(s);
    }
  }
  UprightAnalysis out;
  // Merging has to come before the search, since a broken edge would otherwise count as several
  // lines and meet the minimum numbers by itself.
  out.vertical_lines = merge_collinear(vertical);
  out.horizontal_lines = merge_collinear(horizontal);
  out.vertical = family_vanishing_point(out.vertical_lines, true);
  out.horizontal = family_vanishing_point(out.horizontal_lines, false);
  return out;
}

std::vector<LineSegment> detect_segments(const sandrel_raster::Plane32f& plane) {
  const std::size_t w = plane.width, h = plane.height;
  // A plane that is too small or whose data does not match its size yields no segments.
  if (w <= 15 || h <= 15 || plane.data.size() != w * h) return {};
  const sandrel_raster::Plane32f b = sandrel_raster::blur::gaussian(plane, 0.8f);
  const auto at = [&](std::size_t x, std::size_t y) { return b.data[y * w + x]; };
  std::vector<float> mag(w * h, 0.0f);
  std::vector<double> theta(w * h, 0.0);
  for (std::size_t y = 1; y + 1 < h; ++y) {
    for (std::size_t x = 1; x + 1 < w; ++x) {
      const float gx = (2.0f * at(x + 1, y) + at(x + 1, y - 1) + at(x + 1, y + 1)) -
                       (2.0f * at(x - 1, y) + at(x - 1, y - 1) + at(x - 1, y + 1));
      const float gy = (2.0f * at(x, y + 1) + at(x - 1, y + 1) + at(x + 1, y + 1)) -
                       (2.0f * at(x, y - 1) + at(x - 1, y - 1) + at(x + 1, y - 1));
      // The Sobel sums give 8 for a ramp rising by 1 a pixel, so 0.125 turns them into a slope per
      // pixel. Border pixels keep 0.
      mag[y * w + x] = std::hypot(gx, gy) * 0.125f;
      // The edge runs at right angles to the gradient and is kept modulo 180 degrees, so gradients
      // at 0 and at 180 both give 90 and the two flanks of a line agree.
      double t = std::fmod(std::atan2(double(gy), double(gx)) + kPi / 2.0, kPi);
      if (t < 0.0) t += kPi;
      theta[y * w + x] = t;
    }
  }
  std::vector<float> strong;
  for (float m : mag) {
    if (m > 1e-4f) strong.push_back(m);
  }
  if (strong.size() < 32) return {};
  std::sort(strong.begin(), strong.end(), [](float a, float c) { return std::strong_order(a, c) < 0; });
  // A quarter of the 90th percentile, so the threshold follows the picture's contrast: 0.2 gives
  // 0.05. The floor keeps faint noise in a flat picture from becoming edges.
  const float tau = std::max(0.25f * strong[strong.size() * 9 / 10], 0.008f);

  std::vector<std::size_t> seeds;
  for (std::size_t i = 0; i < mag.size(); ++i) {
    if (mag[i] > tau) seeds.push_back(i);
  }
  // Regions start at the strongest edges, and ties keep the pixel order so that results repeat.
  std::stable_sort(seeds.begin(), seeds.end(),
                   [&](std::size_t a, std::size_t c) { return mag[a] > mag[c]; });

  std::vector<std::uint8_t> used(w * h, 0);
  std::vector<LineSegment> out;
  std::vector<std::size_t> region, stack;
  const double unit = static_cast<double>(std::max(w, h)) / 2.0;
  for (std::size_t seed : seeds) {
    if (used[seed]) continue;
    used[seed] = 1;
    region.assign(1, seed);
    stack.assign(1, seed);
    // Directions are summed as doubled angles, since 179 and 1 degrees are nearly the same edge
    // and must average to 0 rather than 90. The mean moves as pixels join.
    double sx = std::cos(2.0 * theta[seed]);
    double sy = std::sin(2.0 * theta[seed]);
    while (!stack.empty()) {
      const std::size_t p = stack.back();
      stack.pop_back();
      const double half = std::atan2(sy, sx) / 2.0;
      const std::size_t px = p % w, py = p / w;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const std::ptrdiff_t nx = std::ptrdiff_t(px) + dx, ny = std::ptrdiff_t(py) + dy;
          // Leaving out the border, where no gradient was computed, also keeps the index below
          // inside the plane.
          if (nx <= 0 || ny <= 0 || nx >= std::ptrdiff_t(w) - 1 || ny >= std::ptrdiff_t(h) - 1)
            continue;
          const std::size_t q = std::size_t(ny) * w + std::size_t(nx);
          if (used[q] || mag[q] <= tau) continue;
          double d = std::fmod(std::fabs(theta[q] - half), kPi);
          // Folds the difference to at most 90 degrees: 175 against 2 is 173 and becomes 7. A
          // pixel joins within 22.5 degrees of the region's mean.
          if (d > kPi / 2.0) d = kPi - d;
          if (!(d <= 0.3926991)) continue;
          // Marked on joining, so a pixel enters one region at most. It stays marked even if the
          // region is rejected later.
          used[q] = 1;
          region.push_back(q);
          stack.push_back(q);
          sx += std::cos(2.0 * theta[q]);
          sy += std::sin(2.0 * theta[q]);
        }
      }
    }
    if (region.size() < 12) continue;
    double sw = 0.0, cx = 0.0, cy = 0.0;
    for (std::size_t q : region) {
      const double m = mag[q];
      // Weighting by edge strength puts the centre on the edge's crest, finer than whole pixels.
      sw += m;
      cx += m * double(q % w);
      cy += m * double(q / w);
    }
    cx /= sw;
    cy /= sw;
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (std::size_t q : region) {
      const double m = mag[q];
      const double ex = double(q % w) - cx, ey = double(q / w) - cy;
      sxx += m * ex * ex;
      syy += m * ey * ey;
      sxy += m * ex * ey;
    }
    const double phi = principal_angle(sxx, syy, sxy);
    const double ux = std::cos(phi), uy = std::sin(phi);
    double tmin = 0.0, tmax = 0.0, nmin = 0.0, nmax = 0.0;
    bool first = true;
    for (std::size_t q : region) {
      const double ex = double(q % w) - cx, ey = double(q / w) - cy;
      const double t = ex * ux + ey * uy;
      const double n = ey * ux - ex * uy;
      if (first || t < tmin) tmin = t;
      if (first || t > tmax) tmax = t;
      if (first || n < nmin) nmin = n;
      if (first || n > nmax) nmax = n;
      first = false;
    }
    const double length = tmax - tmin;
    const double width = nmax - nmin;
    // A segment needs 4% of the longer side, about 41 pixels of 1024, and five times its width.
    // Widths below 1 count as 1, so that a perfectly thin region causes no division by zero.
    if (!(length >= 0.04 * double(std::max(w, h)) && length / std::max(width, 1.0) >= 5.0)) continue;
    const auto centred = [&](double t, bool is_x) {
      // The 0.5 moves from a pixel's index to its centre before centring and scaling: column 0 of
      // 1024 becomes (0.5 - 512) / 512 = -0.999.
      const double p = (is_x ? cx + t * ux : cy + t * uy) + 0.5;
      return (p - (is_x ? double(w) : double(h)) / 2.0) / unit;
    };
    out.push_back({centred(tmin, true), centred(tmin, false), centred(tmax, true), centred(tmax, false)});
  }
  return out;
}

}  // namespace sandrel_pipeline::upright
