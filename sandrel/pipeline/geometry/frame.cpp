/*
 * Turns the develop settings and a source size into one Frame, then derives from it the mappings
 * between output pixels, photo positions and source pixels. Frame::make fixes the oriented size
 * first, since crop, warp and the affines are all expressed in it; the crop is shrunk last, once
 * the warp is known. frame_for may then add a colour-fringe estimate and shrink again. Output
 * points pass through the affine of output_map and, where a warp applies, through to_corrected and
 * corrected_to_source. source_to_transformed runs that warp part backwards by iteration.
 */
#include "sandrel/pipeline/geometry/frame.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>

#include "sandrel/pipeline/geometry/manual_transform.h"
#include "sandrel/pipeline/optics/ca.h"
#include "sandrel/pipeline/upright/homography.h"

namespace sandrel_pipeline::geometry {

namespace {

constexpr Affine kIdentityAffine{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};

bool any_stage(const optics::EmbeddedLens& lens) {
  return std::any_of(lens.stages.begin(), lens.stages.end(), [](const auto& s) { return s.has_value(); });
}

std::optional<Warp> mask_warp(const Frame& f) {
  // A warp that only changes brightness is left out here, so masks then take the plain affine
  // path.
  if (f.masks_on_photo && f.warp && moves_pixels(*f.warp)) return f.warp;
  return std::nullopt;
}

bool section_disabled(const sandrel_develop::DevelopSettings& s, std::string_view name) {
  return std::find(s.disabled_sections.begin(), s.disabled_sections.end(), name) != s.disabled_sections.end();
}

}  // namespace

Frame Frame::make(std::uint64_t src_w, std::uint64_t src_h, const sandrel_develop::DevelopSettings& settings,
                  bool apply_crop, const std::optional<optics::EmbeddedLens>& lens) {
  Frame f;
  f.src_w = src_w;
  f.src_h = src_h;
  f.orient = static_cast<std::uint8_t>(settings.orientation);
  const bool swap = f.orient >= 4;
  f.ow = static_cast<double>(swap ? src_h : src_w);
  f.oh = static_cast<double>(swap ? src_w : src_h);
  f.crop = apply_crop ? CropGeometry::fitted(settings.crop.geometry, f.ow, f.oh) : CropGeometry{};

  Warp warp = Warp::identity(f.ow, f.oh);
  if (!section_disabled(settings, "optics")) {
    const sandrel_develop::Optics& o = settings.optics;
    // Slider values become warp coefficients: distortion 100 gives k1 = -0.2, vignetting 100 gives
    // 1.5 stops, and a midpoint of 50 gives a power of 0.5 * 6 + 1 = 4.
    warp.k1 = o.distortion * -0.2 / 100.0;
    warp.vig_stops = o.vignetting * 1.5 / 100.0;
    warp.vig_power = std::clamp(o.vignetting_midpoint / 100.0, 0.0, 1.0) * 6.0 + 1.0;
    warp.ca = {o.ca_red * 0.003 / 100.0, 0.0, o.ca_blue * 0.003 / 100.0};
    if (lens && o.lens_profile) {
      // Only the lens member is taken from the profile's warp, so the slider values set above stay
      // in force.
      warp.lens = Warp::make(*lens, f.orient, static_cast<double>(src_w), static_cast<double>(src_h)).lens;
      warp.lens_dist = std::clamp(o.profile_distortion / 100.0, 0.0, 2.0);
      warp.lens_vig = std::clamp(o.profile_vignetting / 100.0, 0.0, 2.0);
    }
  }
  if (!section_disabled(settings, "geometry")) {
    // The upright correction is the right-hand factor, so a point goes through it before the
    // manual transform.
    const optics::Homography m{upright::mat3_mul(manual_homography(settings).m,
                                                 upright::frame_homography(settings, f.ow, f.oh).m)};
    if (!m.is_identity()) {
      // A matrix without an inverse is dropped whole: persp and persp_inv are set together or both
      // stay as they were, because the two directions are used in different places.
      if (const auto inv = sandrel_develop::mat3_inverse(m.m)) {
        warp.persp = m;
        warp.persp_inv = optics::Homography{*inv};
      }
    }
  }
  // A warp with gain alone is kept too, so a present warp doesn't imply displaced pixels; callers
  // that care ask moves_pixels.
  if (moves_pixels(warp) || warp.gain_active()) f.warp = warp;
  f.flip_h = settings.crop.flip_h;
  f.flip_v = settings.crop.flip_v;
  if (apply_crop) f.constrain_crop(settings.geometry.constrain_crop);
  return f;
}

Frame frame_for(const sandrel_raster::Rgb32f& image, const std::optional<optics::EmbeddedLens>& lens,
                const sandrel_develop::DevelopSettings& settings, bool apply_crop) {
  Frame f = Frame::make(image.width, image.height, settings, apply_crop, lens);
  if (!settings.optics.remove_ca || section_disabled(settings, "optics")) return f;
  const auto [red, blue] = optics::estimate_ca(image);
  if (red == 0.0 && blue == 0.0) return f;
  // The estimate needs a warp to live in, even when the settings alone produced none. It adds to
  // the slider values in the red and blue slots; green stays the reference.
  if (!f.warp) f.warp = Warp::identity(f.ow, f.oh);
  f.warp->ca[0] += red;
  f.warp->ca[2] += blue;
  // The added scales can push the border outside again. This second pass starts from the crop make
  // left, so it can only shrink it further.
  if (apply_crop) f.constrain_crop(settings.geometry.constrain_crop);
  return f;
}

bool moves_pixels(const Warp& warp) {
  if (!warp.persp.is_identity()) return true;
  if (warp.k1 != 0.0) return true;
  for (const double c : warp.ca) {
    if (c != 0.0) return true;
  }
  return warp.lens && warp.lens_dist != 0.0 && (warp.lens->warp || any_stage(*warp.lens));
}

// Entries are stored by column: x' = m[0]x + m[2]y + m[4] and y' = m[1]x + m[3]y + m[5]. With ow =
// 1000, a crop of 0.2..0.6, W = 100 and no angle, sx is 4 and X = 0..100 lands on 200..600; with
// flip_h it runs from 600 down to 200. W and H must not be zero.
Affine Frame::output_map(double W, double H) const {
  const double fx = flip_h ? -1.0 : 1.0, gx = flip_h ? W : 0.0;
  const double fy = flip_v ? -1.0 : 1.0, gy = flip_v ? H : 0.0;
  const double sx = (crop.rect.x1 - crop.rect.x0) * ow / W;
  const double sy = (crop.rect.y1 - crop.rect.y0) * oh / H;
  const double t = -crop.angle * std::numbers::pi / 180.0;
  const double c = std::cos(t), s = std::sin(t);
  const double cx = ow / 2.0, cy = oh / 2.0;
  // P = (px0 + sx fx X, py0 + sy fy Y) before the turn about (cx, cy).
  const double px0 = crop.rect.x0 * ow + sx * gx - cx;
  const double py0 = crop.rect.y0 * oh + sy * gy - cy;
  return {c * sx * fx, s * sx * fx, -s * sy * fy, c * sy * fy, cx + (c * px0 - s * py0),
          cy + (s * px0 + c * py0)};
}

Affine Frame::affine(double W, double H) const {
  const Affine m = output_map(W, H);
  const Affine n{m[0] / ow, m[1] / oh, m[2] / ow, m[3] / oh, m[4] / ow, m[5] / oh};
  const double det = n[0] * n[3] - n[2] * n[1];
  // An empty crop gives a zero determinant and an empty photo a NaN one; both end in the identity
  // instead of spreading infinities.
  if (!std::isfinite(det) || std::fabs(det) < 1e-300) return kIdentityAffine;
  const double a = n[3] / det, b = -n[1] / det, c = -n[2] / det, d = n[0] / det;
  // The offset is the negated original offset taken through the inverted linear part.
  const Affine inv{a, b, c, d, -(a * n[4] + c * n[5]), -(b * n[4] + d * n[5])};
  for (const double v : inv) {
    if (!std::isfinite(v)) return kIdentityAffine;
  }
  return inv;
}

MaskSpace Frame::to_mask_space(double W, double H) const {
  MaskSpace space;
  space.warp = mask_warp(*this);
  space.to_oriented = output_map(W, H);
  const Affine& m = space.to_oriented;
  space.to_unit = {m[0] / ow, m[1] / oh, m[2] / ow, m[3] / oh, m[4] / ow, m[5] / oh};
  space.ow = ow;
  space.oh = oh;
  return space;
}

Point MaskSpace::to_source(double x, double y) const {
  if (!warp) return apply(to_unit, x, y);
  // The warp works in oriented pixels, hence to_oriented here and the division by ow and oh only
  // at the end.
  const Point t = warp->to_corrected(apply(to_oriented, x, y));
  const Point s = warp->corrected_to_source(t.x, t.y, 1);
  return {s.x / ow, s.y / oh};
}

std::optional<Point> SourceMap::at(double x, double y) const {
  const Point t = apply(affine, x, y);
  if (!warp) return t;
  const Point c = warp->to_corrected(t);
  const Point s = warp->corrected_to_source(c.x, c.y, 1);
  // NaN coordinates fail these comparisons and so also give no point. The bounds apply only with a
  // warp; the plain affine result above is returned untested.
  if (s.x >= -0.5 && s.x <= warp->w + 0.5 && s.y >= -0.5 && s.y <= warp->h + 0.5) return s;
  return std::nullopt;
}

PhotoToOutput Frame::photo_to_output(double W, double H) const {
  return {mask_warp(*this), ow, oh, affine(W, H)};
}

void Frame::constrain_crop(bool include_perspective) {
  if (!warp || !moves_pixels(*warp)) return;
  Warp tested = *warp;
  if (!include_perspective && !tested.persp.is_identity()) {
    // Only the copy loses its perspective; the frame's own warp is untouched.
    tested.persp = optics::Homography::identity();
    tested.persp_inv = optics::Homography::identity();
    if (!moves_pixels(tested)) return;
  }
  // The unit crop square to transformed pixels (no mirroring).
  const sandrel_develop::Rect& r = crop.rect;
  const double t = -crop.angle * std::numbers::pi / 180.0;
  const double c = std::cos(t), s = std::sin(t);
  const double cx = ow / 2.0, cy = oh / 2.0;
  const double wx = (r.x1 - r.x0) * ow, wy = (r.y1 - r.y0) * oh;
  const double dx0 = r.x0 * ow - cx, dy0 = r.y0 * oh - cy;
  // Same form as output_map with W = H = 1. Mirroring can be left out because it maps the crop's
  // border onto itself.
  const Affine unit{c * wx, s * wx, -s * wy, c * wy, cx + (c * dx0 - s * dy0), cy + (s * dx0 + c * dy0)};
  optics::CropFit fit = optics::CropFit::make(tested, unit);
  fit.width = ow;
  fit.height = oh;
  const auto passes = [&](double k) {
    fit.shrink = k;
    for (unsigned step = 0; step <= 48; ++step) {
      if (fit.edge_escapes(step)) return false;
    }
    return true;
  };
  if (passes(1.0)) return;
  // Bisection keeps lo at the largest size that passed and hi at one that failed; 30 halvings
  // narrow the gap to about 1e-9. It relies on smaller crops passing once a larger one does.
  double lo = 0.0, hi = 1.0;
  for (int i = 0; i < 30; ++i) {
    const double mid = (lo + hi) / 2.0;
    (passes(mid) ? lo : hi) = mid;
  }
  // When nothing above 2 % passes, this floor wins and the border may still lie outside.
  const double k = std::max(lo, 0.02);
  // Both axes shrink by the same k, which keeps the aspect: 0.2..0.6 with k = 0.5 becomes
  // 0.3..0.5. r refers to crop.rect, so everything is read before the assignment.
  const double mx = (r.x0 + r.x1) / 2.0, my = (r.y0 + r.y1) / 2.0;
  const double hx = (r.x1 - r.x0) / 2.0 * k, hy = (r.y1 - r.y0) / 2.0 * k;
  crop.rect = {mx - hx, my - hy, mx + hx, my + hy};
}

// Narrowing the rect is enough even for a straightened crop, because output_map turns about the
// photo's centre and not the crop's. Any constrain_crop must come earlier, as it would shrink
// about the window's centre.
Frame Frame::with_view(double x, double y, double w, double h, double full_w, double full_h) const {
  Frame f = *this;
  f.view = ViewWindow{x, y, full_w, full_h};
  const auto narrow = [](double& lo, double& hi, double a, double b, bool flip) {
    // On a flipped axis the window is taken from the other end: the first quarter of the output,
    // 0..0.25, is 0.75..1 of the crop.
    const double u0 = flip ? 1.0 - b : a, u1 = flip ? 1.0 - a : b;
    const double span = hi - lo;
    // hi is written first because both ends are measured from the old lo.
    hi = lo + u1 * span;
    lo = lo + u0 * span;
  };
  narrow(f.crop.rect.x0, f.crop.rect.x1, x / full_w, (x + w) / full_w, flip_h);
  narrow(f.crop.rect.y0, f.crop.rect.y1, y / full_h, (y + h) / full_h, flip_v);
  return f;
}

std::pair<std::uint64_t, std::uint64_t> Frame::plan_size() const {
  const double w = std::max(ow * (crop.rect.x1 - crop.rect.x0), 1.0);
  const double h = std::max(oh * (crop.rect.y1 - crop.rect.y0), 1.0);
  const double a = w / h;
  const auto side = [](double v) { return std::max<std::uint64_t>(static_cast<std::uint64_t>(std::round(v)), 1); };
  // Aspects within about 0.26 % of 1 become exactly square. Otherwise 3000 x 2000 gives a = 1.5
  // and 384 x 256.
  if (383.5 / a <= 384.5 && 384.5 / a >= 383.5) return {384, 384};
  if (a < 1.0) return {side(384.0 * a), 384};
  return {384, side(384.0 / a)};
}

}  // namespace sandrel_pipeline::geometry

namespace sandrel_pipeline::optics {

std::optional<Point> source_to_transformed(const Warp& warp, Point s) {
  if (!std::isfinite(s.x) || !std::isfinite(s.y)) return std::nullopt;
  Point g = s;
  if (!warp.persp.is_identity()) {
    const auto& m = warp.persp.m;
    const double cx = warp.w / 2.0, cy = warp.h / 2.0, l = std::max(warp.w, warp.h) / 2.0;
    const double ux = (s.x - cx) / l, uy = (s.y - cy) / l;
    double d = m[6] * ux + m[7] * uy + m[8];
    if (std::fabs(d) < 1e-300) d = 1e-300;
    // Sending the source point through the perspective alone gives a starting guess that leaves
    // mainly the lens displacement to solve.
    g = {cx + l * ((m[0] * ux + m[1] * uy + m[2]) / d), cy + l * ((m[3] * ux + m[4] * uy + m[5]) / d)};
  }
  const auto forward = [&](Point p) {
    const Point c = warp.to_corrected(p);
    return warp.corrected_to_source(c.x, c.y, 1);
  };
  // The difference step is a thousandth of the longer side, 4 pixels for 4000, and at least 0.001.
  const double step = std::max(std::max(warp.w, warp.h), 1.0) * 0.001;
  for (int i = 0; i < 24; ++i) {
    const Point f = forward(g);
    const double ex = f.x - s.x, ey = f.y - s.y;
    if (std::fabs(ex) < 1e-4 && std::fabs(ey) < 1e-4) return g;
    const Point fx = forward({g.x + step, g.y});
    const Point fy = forward({g.x, g.y + step});
    const double j00 = (fx.x - f.x) / step, j10 = (fx.y - f.y) / step;
    const double j01 = (fy.x - f.x) / step, j11 = (fy.y - f.y) / step;
    if (!std::isfinite(j00) || !std::isfinite(j01) || !std::isfinite(j10) || !std::isfinite(j11)) {
      return std::nullopt;
    }
    const double det = j00 * j11 - j01 * j10;
    // A flat or non-finite Jacobian has no usable Newton step, so the search gives up.
    if (!std::isfinite(det) || std::fabs(det) < 1e-12) return std::nullopt;
    g = {g.x - (j11 * ex - j01 * ey) / det, g.y - (-j10 * ex + j00 * ey) / det};
  }
  // After 24 steps without reaching 1e-4, a residual under 0.01 pixel is still accepted.
  const Point f = forward(g);
  if (std::fabs(f.x - s.x) < 0.01 && std::fabs(f.y - s.y) < 0.01) return g;
  return std::nullopt;
}

}  // namespace sandrel_pipeline::optics
