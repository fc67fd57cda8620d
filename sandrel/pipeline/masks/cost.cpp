#include "sandrel/pipeline/masks/cost.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <variant>

#include "sandrel/pipeline/masks/eval.h"

namespace sandrel_pipeline::masks {

namespace {

namespace shape = sandrel_develop::shape;
using sandrel_develop::Point;

// The oriented photo in long-edge units: its long side 1.
struct Extent {
  double w = 1.0, h = 1.0;
  double area() const { return w * h; }
  Point at(Point u) const { return {u.x * w, u.y * h}; }
};

Extent extent_of(double aspect) {
  if (!(aspect > 0.0) || !std::isfinite(aspect)) aspect = 1.5;
  return aspect >= 1.0 ? Extent{1.0, 1.0 / aspect} : Extent{aspect, 1.0};
}

// A share of the frame held to 0..1; what is not a number counts as the whole frame.
double share(double v) { return v >= 0.0 ? std::min(v, 1.0) : (std::isnan(v) ? 1.0 : 0.0); }

// What the shapes that are not gradients cost, in frames of gradient work (one linear or radial
// component evaluated over the whole frame), as measured on a 24 MP photo on 8 cores, where such
// a frame takes 30 to 40 ms: a subject, sky or background estimate 88 to 130 ms (the largest
// taken for every such shape); a brush component's plane about 50 ms, each of its strokes about
// 39 ms more for a frame of its box (its own plane is made and joined within the box of its
// dabs) and its dabs about 410 ms for a frame of their boxes (the dab loop runs on the calling
// thread); a refinement's guided filter 718 ms.
constexpr double kPlaneShape = 4.5;
constexpr double kBrushPlane = 1.5;
constexpr double kStroke = 1.0;
constexpr double kDabs = 10.0;
constexpr double kGuided = 18.0;

bool finite(std::initializer_list<double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// The share of the frame where a radial is not constant: inside its ellipse, at most the part of
// the ellipse's box within the frame.
double radial_share(const shape::Radial& s, const Extent& e) {
  const Point c = e.at(s.center);
  const double rx = std::max(s.rx, 1e-6), ry = std::max(s.ry, 1e-6);
  const double t = s.angle * std::numbers::pi / 180.0;
  const double hx = std::hypot(rx * std::cos(t), ry * std::sin(t));
  const double hy = std::hypot(rx * std::sin(t), ry * std::cos(t));
  const double bw = std::max(std::min(c.x + hx, e.w) - std::max(c.x - hx, 0.0), 0.0);
  const double bh = std::max(std::min(c.y + hy, e.h) - std::max(c.y - hy, 0.0), 0.0);
  return share(std::min(std::numbers::pi * rx * ry, bw * bh) / e.area());
}

// The share of the frame between a linear gradient's start and end lines.
double linear_share(const shape::Linear& s, const Extent& e) {
  const Point a = e.at(s.start), b = e.at(s.end);
  const Point d{b.x - a.x, b.y - a.y};
  const double len2 = d.x * d.x + d.y * d.y;
  if (!std::isfinite(len2) || !std::isfinite(a.x) || !std::isfinite(a.y)) return 1.0;
  if (!(len2 > 1e-12)) return 0.0;
  // The frame's rectangle clipped by dot(p - a, d) >= 0 and <= len2.
  std::vector<Point> poly{{0.0, 0.0}, {e.w, 0.0}, {e.w, e.h}, {0.0, e.h}};
  const auto clip = [&](double sign, double limit) {
    std::vector<Point> out;
    const auto f = [&](Point p) { return sign * ((p.x - a.x) * d.x + (p.y - a.y) * d.y) - limit; };
    for (std::size_t i = 0; i < poly.size(); ++i) {
      const Point p = poly[i], q = poly[(i + 1) % poly.size()];
      const double fp = f(p), fq = f(q);
      if (fp <= 0.0) out.push_back(p);
      if ((fp < 0.0 && fq > 0.0) || (fp > 0.0 && fq < 0.0)) {
        const double k = fp / (fp - fq);
        out.push_back({p.x + (q.x - p.x) * k, p.y + (q.y - p.y) * k});
      }
    }
    poly = std::move(out);
  };
  clip(-1.0, 0.0);
  clip(1.0, len2);
  double twice = 0.0;
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const Point p = poly[i], q = poly[(i + 1) % poly.size()];
    twice += p.x * q.y - q.x * p.y;
  }
  return share(std::fabs(twice) * 0.5 / e.area());
}

// A brush component: its plane, each stroke's own plane and the boxes of its dabs (laid a
// quarter of the radius apart, at most kComponentDabs); `rows`, the share of the frame's rows its
// strokes reach.
double brush_work(const shape::Brush& s, const Extent& e, double& rows) {
  double work = kBrushPlane;
  double dabs_left = static_cast<double>(kComponentDabs);
  rows = 0.0;
  for (const sandrel_develop::BrushStroke& stroke : s.strokes) {
    if (dabs_left <= 0.0) break;
    const double r = std::max(stroke.size, 0.0);
    const double box = share(4.0 * r * r / e.area());
    double x0 = 0.0, x1 = 0.0, y0 = 0.0, y1 = 0.0, dabs = 0.0;
    bool first = true;
    Point prev{};
    for (const Point& u : stroke.points) {
      const Point p = e.at(u);
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
      if (first) {
        x0 = x1 = p.x;
        y0 = y1 = p.y;
        dabs += 1.0;
      } else {
        const double n = std::ceil(std::hypot(p.x - prev.x, p.y - prev.y) / std::max(0.25 * r, 1e-12));
        dabs += std::isfinite(n) ? std::min(n, static_cast<double>(kSegmentDabs)) : 1.0;
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
      }
      first = false;
      prev = p;
    }
    dabs = std::min(dabs, dabs_left);
    dabs_left -= dabs;
    work += kDabs * dabs * box;
    if (first) continue;
    // The stroke's box within the frame: the whole frame for an auto-masked stroke.
    const double bw = std::max(std::min(x1 + r, e.w) - std::max(x0 - r, 0.0), 0.0);
    const double bh = std::max(std::min(y1 + r, e.h) - std::max(y0 - r, 0.0), 0.0);
    work += stroke.auto_mask ? kStroke + kGuided : kStroke * share(bw * bh / e.area());
    rows += share(bh / e.h);
  }
  rows = share(rows);
  return work;
}

}  // namespace

MaskCost mask_cost(const sandrel_develop::Mask& mask, double aspect) {
  MaskCost cost;
  if (!mask.visible || mask.components.empty()) return cost;
  const Extent e = extent_of(aspect);
  bool gradients = true;
  double rows = 0.0;
  bool first = true;
  for (const sandrel_develop::MaskComponent& c : mask.components) {
    double reach = 1.0;  // the rows this component may raise above 0
    const auto* r = std::get_if<shape::Radial>(&c.shape);
    const auto* l = std::get_if<shape::Linear>(&c.shape);
    // A gradient of numbers that are not finite has no support to fold by: a whole plane.
    if (r != nullptr && finite({r->center.x, r->center.y, r->rx, r->ry, r->angle})) {
      cost.work += radial_share(*r, e);
    } else if (l != nullptr && finite({l->start.x, l->start.y, l->end.x, l->end.y})) {
      cost.work += linear_share(*l, e);
    } else {
      gradients = false;
      if (const auto* b = std::get_if<shape::Brush>(&c.shape)) {
        cost.work += brush_work(*b, e, reach);
      } else {
        cost.work += kPlaneShape;
      }
    }
    if (c.invert) reach = 1.0;
    // A union can raise new rows; a difference or an intersection only lowers values.
    if (first || c.op == sandrel_develop::MaskOp::Add) rows = share(rows + reach);
    first = false;
  }
  if (mask.refine > 0.0) {
    gradients = false;
    cost.work += kGuided;
    rows = 1.0;
  }
  if (!gradients) cost.held = mask.invert ? 1.0 : rows;
  return cost;
}

std::optional<MaskCost> mask_cost(const nlohmann::json& mask, double aspect) {
  const auto m = sandrel_develop::Mask::deserialize_value(mask);
  if (!m) return std::nullopt;
  return mask_cost(*m, aspect);
}

bool within_bound(const MaskCost& spent, const MaskCost& next) {
  return spent.work + next.work <= kMaskCostBound.work && spent.held + next.held <= kMaskCostBound.held;
}

std::vector<bool> masks_within_bound(std::span<const sandrel_develop::Mask> masks, double aspect) {
  std::vector<bool> out(masks.size(), false);
  MaskCost spent;
  for (std::size_t i = 0; i < masks.size(); ++i) {
    const sandrel_develop::Mask& m = masks[i];
    if (!m.visible || m.components.empty()) continue;
    const MaskCost c = mask_cost(m, aspect);
    if (!within_bound(spent, c)) continue;
    spent += c;
    out[i] = true;
  }
  return out;
}

}  // namespace sandrel_pipeline::masks
