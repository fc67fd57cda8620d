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
// What a mask costs beyond its components, measured through the export worker (faithful render,
// 8 cores, the median of 3) on a 24 MP photo beside Exposure +0.70 and Contrast +20, which alone
// takes 0.81 s at full size and 0.62 s at a long side of 1,500. The first mask whose values stay
// in the finish costs 0.83 s at full size however many follow (one mask of 1 over the whole
// frame moving saturation took 1.64 s, sixteen 1.50 s; at 1,500 px nothing measurable), so 3.6
// times the photo leaves 1.28 s at full size past it: the bound's 40 frames are 32 ms each, and
// a frame at 1,500 px, where the light pass weighs most, is 40 ms, so every figure below is in
// frames of 32 ms, the costlier size's:
// - where a component varies, the mask's own sums pixel by pixel: 8 masks of one feathered
//   whole-frame radial took 0.24 s more than one (40 ms a mask, 65 ms at the noise of the runs:
//   2 frames with the component's own and the adds);
// - the adds over the box where it weighs: 16 masks of 1 over the whole frame took no more than
//   one, within the runs' noise of 9 ms a mask;
// - a mask of gradients keeps each row as stretches of one value between its components'
//   supports, and walks them for each component that varies within the frame: 4 masks of 100
//   thin ellipses side by side, weighing outside them, took 1.35 s more at full size than 4 masks
//   of one such ellipse (340 ms a mask, 65 ms at 1,500 px), growing with the number of such
//   components (8 masks of 20 such ellipses, moving exposure too: 216 ms a mask in all, a fifth
//   of the 1.1 s a mask of 100 took); a component constant over the frame is folded into the row
//   once: 4 light regions of 31 radials off the frame took 65 ms more than 4 of one (0.5 ms a
//   component, 1.6 frames for 100, counted in the finish and in the light pass alike);
// - each word past the first that the mask adds to its sums (a local value the finish applies, the
//   colour tint one; a light value the light pass takes is none), where the sums are formed pixel
//   by pixel: 19 masks of one feathered radial past the frame moving saturation, temperature,
//   tint, whites and highlights, which the pass leaves to the finish, took 0.82 s more at full
//   size than the same masks moving saturation alone, 4 such masks 0.40 s more: the 15 masks
//   between took 0.42 s for their 4 words each, 7 ms a word for a mask varying over the frame
//   (0.22 frames). The rest, about 0.3 s once for the photo however many masks follow, is the
//   finish's local light (at 1,500 px nothing measurable), left in the bound's margin: such
//   presets measured 3.0 to 3.75 times the photo at the bound. A positive local white in the
//   finish costs no more than saturation there (32 outside radials: 2.03 s and 2.27 s);
// - the light pass, for the mask's values that it takes, works a region at the photo's full size
//   whatever the output size, in one pass over the rows where the mask weighs (the pass alone, in
//   process): 4 regions of 1 over the whole frame, exposure only, 220 ms (55 ms a
//   region), 4 graduated filters weighing on half the rows each 208 ms, so about 32 ms a region
//   and 25 ms a frame of its rows; where its components vary it folds them at full size: 4 outside
//   radials, feather 50, varying over 0.28 of the frame, 330 ms (95 ms a frame of that). A region's
//   whites or blacks measure the whole photo once (an off-centre radial of exposure, whites and
//   blacks: 105 ms, of which about 55 ms the measure) and work a gain at each pixel where it
//   weighs: one region of 1 over the whole frame, exposure and whites, took 136 ms on the photo
//   and 311 ms on noise, where no two neighbours share a colour (200 ms a frame past the region
//   and the measure). A region of gradients walks its rows' stretches as the finish does, at full
//   size: 2 masks of 100 thin ellipses weighing outside them, moving exposure and saturation,
//   took 3.06 s more at full size than the photo (1.16 s at 1,500 px), 0.77 s a region past the
//   finish's first mask and its walk (10 and 24 frames for 100 components in all, less their
//   fold).
constexpr double kStretchWalk = 8.4;
constexpr double kLightWalk = 22.4;
constexpr double kComponentFold = 1.6;
// The light pass's fold of a hundred components: 12 regions of 31 radials off the frame, the
// effect outside them, took 0.46 s at 1,500 px, 0.17 s more than the 13.5 ms a frame of the
// pass's other work there gives (1.7 frames a hundred components more than the finish's fold).
constexpr double kLightComponentFold = 3.3;
// A frame of the light pass's work in frames of the work bound: the pass's frames as counted here
// took 13.5 ms each at 1,500 px (7 to 12 masks of radials and gradients moving exposure, whites
// and the other values it takes), the work's frames 32 ms.
constexpr double kLightInWork = 13.5 / 32.0;
constexpr double kMaskPixels = 0.7;
constexpr double kMaskAdds = 0.3;
constexpr double kMaskWord = 0.22;
constexpr double kLightRegion = 1.0;
constexpr double kLightRows = 0.8;
constexpr double kLightFold = 3.0;
constexpr double kLightMeasure = 1.7;
constexpr double kLightGain = 6.3;

// The finish's steps (in the order of the kFinish* bits), each over the whole frame, once for
// the photo however many masks bring it: one mask of one feathered radial over the whole frame
// through the export worker (batches of six 24 MP photos at full size, 8 cores, beside the photo
// alone at 0.37 to 0.395 s a photo), less what the mask itself counts. Temperature, tint and
// whites took 0.167 s more than the photo (the sums); the toning 0.351 s (the tint, past the
// sums); the detail values 0.368 s. Saturation, whose colour operations run in vector lanes,
// took what the sums take, within the runs' noise of a frame (0.184 s both); the hue, whose
// pixels take the colour operations one by one, 0.493 s when saturation took 0.360 s there.
// One mask of all of them took 0.985 s, 31 frames, where these count 29.
constexpr std::array<double, kFinishSteps> kFinishStep = {2.7, 1.0, 9.7, 6.2, 6.0};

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

// A box of the frame, in long-edge units; empty when x0 >= x1 or y0 >= y1.
struct Box {
  double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
  static Box whole(const Extent& e) { return {0.0, 0.0, e.w, e.h}; }
  bool empty() const { return !(x0 < x1) || !(y0 < y1); }
  double area() const { return empty() ? 0.0 : (x1 - x0) * (y1 - y0); }
  double height() const { return empty() ? 0.0 : y1 - y0; }
  Box operator|(const Box& o) const {
    if (empty()) return o;
    if (o.empty()) return *this;
    return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
  }
  Box operator&(const Box& o) const {
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
};

// The box of the frame where a radial may be above 0: its ellipse's box within the frame, the
// whole frame when it weighs outside the ellipse.
Box radial_box(const shape::Radial& s, const Extent& e, bool outside) {
  if (outside) return Box::whole(e);
  const Point c = e.at(s.center);
  const double rx = std::max(s.rx, 1e-6), ry = std::max(s.ry, 1e-6);
  const double t = s.angle * std::numbers::pi / 180.0;
  const double hx = std::hypot(rx * std::cos(t), ry * std::sin(t));
  const double hy = std::hypot(rx * std::sin(t), ry * std::cos(t));
  return Box{c.x - hx, c.y - hy, c.x + hx, c.y + hy} & Box::whole(e);
}

// The box of the frame where a linear gradient may be above 0: short of its end line (beyond its
// start line when inverted).
Box linear_box(const shape::Linear& s, const Extent& e, bool inverted) {
  const Point a = e.at(s.start), b = e.at(s.end);
  const Point d{b.x - a.x, b.y - a.y};
  const double len2 = d.x * d.x + d.y * d.y;
  if (!std::isfinite(len2) || !(len2 > 1e-12)) return Box::whole(e);
  // f(p) < 0 on the side that weighs.
  const auto f = [&](Point p) {
    const double t = (p.x - a.x) * d.x + (p.y - a.y) * d.y;
    return inverted ? -t : t - len2;
  };
  const Point corners[4] = {{0.0, 0.0}, {e.w, 0.0}, {e.w, e.h}, {0.0, e.h}};
  Box out{e.w, e.h, 0.0, 0.0};
  const auto take = [&](Point p) {
    out.x0 = std::min(out.x0, p.x);
    out.y0 = std::min(out.y0, p.y);
    out.x1 = std::max(out.x1, p.x);
    out.y1 = std::max(out.y1, p.y);
  };
  for (int i = 0; i < 4; ++i) {
    const Point p = corners[i], q = corners[(i + 1) % 4];
    const double fp = f(p), fq = f(q);
    if (fp < 0.0) take(p);
    if ((fp < 0.0 && fq > 0.0) || (fp > 0.0 && fq < 0.0)) {
      const double k = fp / (fp - fq);
      take({p.x + (q.x - p.x) * k, p.y + (q.y - p.y) * k});
    }
  }
  return out;
}

// A brush component: its plane, each stroke's own plane and the boxes of its dabs (laid a
// quarter of the radius apart, at most kComponentDabs); `rows`, the share of the frame's rows its
// strokes reach.
double brush_work(const shape::Brush& s, const Extent& e, double& rows, Box& strokes_box) {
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
    strokes_box = strokes_box | (stroke.auto_mask ? Box::whole(e) : Box{x0 - r, y0 - r, x1 + r, y1 + r} & Box::whole(e));
  }
  rows = share(rows);
  return work;
}

bool moves(double v) { return std::isfinite(v) && v != 0.0; }

// What the light pass works for the mask: a region when it takes one of the mask's own values,
// and the measure and gain when a value it takes is whites or blacks; `left`, the words of the
// finish's sums the mask still adds (its local values that are set, the colour tint one word),
// less those the pass takes. The pass draws only masks that are not refined and whose shapes it
// draws without the photo's pixels (gradients; the subject, background and people where the photo
// has their planes, counted as if it had).
struct LightWork {
  bool region = false;
  bool gain = false;
  std::size_t left = 0;
  std::uint8_t steps = 0;  // the finish's steps the mask brings (kFinish* bits)
};

LightWork light_work(const sandrel_develop::Mask& mask, const LightTaken& light) {
  LightWork out;
  const sandrel_develop::LocalAdjustments& a = mask.adjust;
  // The finish holds a word for a value that is a number other than 0 (one past the slider's
  // range is held to it).
  const auto held = [](double v) { return !std::isnan(v) && v != 0.0; };
  for (const double v : {a.texture, a.clarity, a.dehaze, a.hue, a.saturation, a.sharpness, a.noise, a.moire,
                         a.defringe})
    out.left += held(v) ? 1 : 0;
  out.left += a.color_sat > 0.0 ? 1 : 0;
  if (held(a.saturation) || held(a.hue)) out.steps |= kFinishColour;
  if (held(a.hue)) out.steps |= kFinishHue;
  if (a.color_sat > 0.0) out.steps |= kFinishTint;
  if (held(a.defringe) || held(a.moire) || held(a.noise) || held(a.sharpness)) out.steps |= kFinishDetail;
  const std::array<double, 8> values = {a.exposure, a.contrast, a.highlights, a.shadows,
                                        a.whites,   a.blacks,   a.temp,       a.tint};
  const bool drawn = std::all_of(mask.components.begin(), mask.components.end(), [](const auto& c) {
    return std::holds_alternative<shape::Linear>(c.shape) || std::holds_alternative<shape::Radial>(c.shape) ||
           std::holds_alternative<shape::Subject>(c.shape) || std::holds_alternative<shape::Background>(c.shape) ||
           std::holds_alternative<shape::People>(c.shape);
  });
  const bool pass = light && drawn && mask.refine == 0.0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (!held(values[k])) continue;
    if (!pass || !moves(values[k]) || !light(k, static_cast<float>(values[k]))) {
      ++out.left;
      continue;
    }
    out.region = true;
    out.gain = out.gain || k == 4 || k == 5;
  }
  if (out.left > 0) out.steps |= kFinishSums;
  return out;
}

}  // namespace

MaskCost mask_cost(const sandrel_develop::Mask& mask, double aspect, const LightTaken& light) {
  MaskCost cost;
  if (!mask.visible || mask.components.empty()) return cost;
  const Extent e = extent_of(aspect);
  bool gradients = true;
  double rows = 0.0;
  Box box;  // where the mask may be above 0
  bool first = true;
  double varies = 0.0;  // the components' shares of the frame where they are not constant
  double crossing = 0.0;  // the gradients that vary somewhere in the frame
  for (const sandrel_develop::MaskComponent& c : mask.components) {
    double reach = 1.0;  // the share of the rows this component may raise above 0
    Box weighs = Box::whole(e);
    const auto* r = std::get_if<shape::Radial>(&c.shape);
    const auto* l = std::get_if<shape::Linear>(&c.shape);
    // A gradient of numbers that are not finite has no support to fold by: a whole plane.
    if (r != nullptr && finite({r->center.x, r->center.y, r->rx, r->ry, r->angle})) {
      const double part = radial_share(*r, e);
      varies += part;
      crossing += part > 0.0 ? 1.0 : 0.0;
      weighs = radial_box(*r, e, r->invert != c.invert);
      reach = share(weighs.height() / e.h);
    } else if (l != nullptr && finite({l->start.x, l->start.y, l->end.x, l->end.y})) {
      const double part = linear_share(*l, e);
      varies += part;
      crossing += part > 0.0 ? 1.0 : 0.0;
      weighs = linear_box(*l, e, c.invert);
      reach = share(weighs.height() / e.h);
    } else {
      gradients = false;
      if (const auto* b = std::get_if<shape::Brush>(&c.shape)) {
        weighs = Box{};
        cost.work += brush_work(*b, e, reach, weighs);
      } else {
        cost.work += kPlaneShape;
      }
      if (c.invert) {
        reach = 1.0;
        weighs = Box::whole(e);
      }
    }
    // A union can raise new rows; a difference only lowers values; an intersection keeps the
    // rows both weigh.
    if (first || c.op == sandrel_develop::MaskOp::Add) {
      rows = share(rows + reach);
      box = first ? weighs : box | weighs;
    } else if (c.op == sandrel_develop::MaskOp::Intersect) {
      rows = std::min(rows, reach);
      box = box & weighs;
    }
    first = false;
  }
  if (mask.refine > 0.0) {
    gradients = false;
    cost.work += kGuided;
    rows = 1.0;
    box = Box::whole(e);
  }
  if (mask.invert) box = Box::whole(e);
  if (!gradients) cost.held = mask.invert ? 1.0 : rows;
  const double weighs = share(box.area() / e.area());
  // The walk of a row's stretches, for a hundred components each.
  const double walked = crossing / 100.0, folded = static_cast<double>(mask.components.size()) / 100.0;
  const LightWork pass = light_work(mask, light);
  cost.weighs = weighs;
  cost.steps = pass.steps;
  // Each word past the first where the mask's own sums are formed pixel by pixel: where its
  // gradients vary, everywhere a plane weighs.
  const double words = pass.left > 1 ? static_cast<double>(pass.left - 1) : 0.0;
  cost.work += varies + kMaskPixels * share(varies) + kMaskAdds * weighs +
               kMaskWord * words * (gradients ? share(varies) : weighs) +
               (gradients ? kStretchWalk * walked + kComponentFold * folded : 0.0);
  if (pass.region) {
    cost.light = kLightRegion + kLightRows * share(box.height() / e.h) +
                 (pass.gain ? kLightMeasure + kLightGain * weighs : 0.0) + kLightFold * varies +
                 (gradients ? kLightWalk * walked + kLightComponentFold * folded : 0.0);
    cost.work += kLightInWork * cost.light;
  }
  return cost;
}

std::optional<MaskCost> mask_cost(const nlohmann::json& mask, double aspect, const LightTaken& light) {
  const auto m = sandrel_develop::Mask::deserialize_value(mask);
  if (!m) return std::nullopt;
  return mask_cost(*m, aspect, light);
}

bool within_bound(const MaskCost& spent, const MaskCost& next) {
  return spent.work + next.work <= kMaskCostBound.work && spent.held + next.held <= kMaskCostBound.held &&
         spent.light + next.light <= kMaskCostBound.light;
}

namespace {

bool any_set(std::initializer_list<double> values) {
  return std::any_of(values.begin(), values.end(), [](double v) { return !std::isnan(v) && v != 0.0; });
}
bool sets_light(const sandrel_develop::LocalAdjustments& a) {
  return any_set({a.exposure, a.contrast, a.highlights, a.shadows, a.whites, a.blacks, a.temp, a.tint});
}
bool sets_layer(const sandrel_develop::LocalAdjustments& a) { return any_set({a.clarity, a.texture, a.dehaze}); }

}  // namespace

MaskCost BoundLoad::adds(const sandrel_develop::Mask& mask, MaskCost cost) const {
  if (!(lit && layered) && (lit || sets_light(mask.adjust)) && (layered || sets_layer(mask.adjust)))
    cost.held += kLightBesideLayers;
  for (std::size_t k = 0; k < kFinishSteps; ++k) {
    if ((cost.steps & (1u << k)) == 0) continue;
    cost.work += kFinishStep[k] * (std::min(1.0, reached[k] + cost.weighs) - reached[k]);
  }
  return cost;
}

void BoundLoad::take(const sandrel_develop::Mask& mask, const MaskCost& added) {
  for (std::size_t k = 0; k < kFinishSteps; ++k) {
    if ((added.steps & (1u << k)) != 0) reached[k] = std::min(1.0, reached[k] + added.weighs);
  }
  spent += added;
  lit = lit || sets_light(mask.adjust);
  layered = layered || sets_layer(mask.adjust);
}

std::vector<BoundChoice> bound_choice(std::span<const sandrel_develop::Mask> masks, double aspect,
                                      const LightTaken& light) {
  std::vector<BoundChoice> out(masks.size());
  BoundLoad load;
  for (std::size_t i = 0; i < masks.size(); ++i) {
    const sandrel_develop::Mask& m = masks[i];
    if (!m.visible || m.components.empty()) continue;
    out[i].cost = load.adds(m, mask_cost(m, aspect, light));
    out[i].spent = load.spent;
    out[i].drawn = within_bound(load.spent, out[i].cost);
    if (out[i].drawn) load.take(m, out[i].cost);
  }
  return out;
}

std::vector<bool> masks_within_bound(std::span<const sandrel_develop::Mask> masks, double aspect,
                                     const LightTaken& light) {
  const std::vector<BoundChoice> choice = bound_choice(masks, aspect, light);
  std::vector<bool> out(choice.size());
  for (std::size_t i = 0; i < choice.size(); ++i) out[i] = choice[i].drawn;
  return out;
}

}  // namespace sandrel_pipeline::masks
