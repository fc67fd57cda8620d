/*
 * Computes and applies the lens blur passes. apply runs the settings' own pass first and then one
 * for each engaged mask, every pass working on the image the previous one left. A pass turns a
 * focus or mask plane into blur weights, ramps them by a distance map from transition_map, and
 * hands them to composite. plan can estimate the automatic focus beforehand on a proxy, which
 * focus_map then reads back. plan_key and reach use the same engagement tests as apply, so a
 * change to those tests affects all of them together.
 */
#include "sandrel/pipeline/lens_blur/lens_blur.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>
#include <vector>

#include "base/saturate.h"
#include "sandrel/pipeline/describe.h"
#include "sandrel/pipeline/lens_blur/level.h"
#include "sandrel/pipeline/local/layers.h"
#include "sandrel/pipeline/local/planes.h"
#include "sandrel/pipeline/masks/cost.h"
#include "sandrel/pipeline/masks/eval.h"
#include "sandrel/pipeline/prepare_helpers.h"
#include "sandrel/pipeline/rows.h"

namespace sandrel_pipeline::lens_blur {

namespace {

using sandrel_develop::DevelopSettings;
using sandrel_develop::FocusShape;
namespace shape = sandrel_develop::shape;

// Marks a cell that no distance has reached yet. It is the largest finite float, so a real
// distance replaces it under std::min.
constexpr float kFarCell = std::numeric_limits<float>::max();

// Requires three floats per pixel and a non-empty image, which the index arithmetic of the passes
// relies on.
bool pixels_match(const Rgb32f& image) {
  return image.width != 0 && image.height != 0 && image.data.size() == 3 * image.width * image.height;
}

// Compares the number of values, not the shape: a 20 x 30 plane would match a 30 x 20 image, so
// composite checks width and height as well.
bool plane_matches(const Plane32f& plane, const Rgb32f& image) {
  return plane.data.size() == image.width * image.height;
}

// smoothstep((v - 0.25) / 0.3): the subject estimate turned into a focus value.
float subject_focus(float v) { return smooth01((v - 0.25f) / 0.3f); }

// Which components evaluate to nothing until the photo has been segmented.
bool unresolved(const sandrel_develop::MaskComponent& c) {
  // Either segmentation data or a non-empty detail is enough to count as resolved. Shapes other
  // than Object and Prompt are treated as resolved.
  if (const auto* o = std::get_if<shape::Object>(&c.shape)) return !o->seg && o->detail.empty();
  if (const auto* p = std::get_if<shape::Prompt>(&c.shape)) return !p->seg && p->detail.empty();
  return false;
}

// The focus of every working pixel read from the proxy: the pixel's photo position through
// the render frame's crop, straighten and mirror, then into the proxy's pixels.
void focus_from_proxy(const Rgb32f& image, const geometry::Frame& frame, const LensBlurPlan& plan,
                      Plane32f& focus) {
  const Plane32f& proxy = plan.focus;
  // Returning early leaves the caller's plane as it was; focus_map fills it with zeros, so an
  // unusable proxy means nothing is in focus.
  if (proxy.width == 0 || proxy.height == 0 || proxy.data.size() != proxy.width * proxy.height) return;
  const auto W = static_cast<double>(image.width), H = static_cast<double>(image.height);
  const geometry::Affine to_oriented = frame.output_map(W, H);
  const double pw = static_cast<double>(proxy.width), ph = static_cast<double>(proxy.height);
  const geometry::Affine to_proxy = plan.frame.affine(pw, ph);
  // Keeps the divisions below away from zero when a frame has no extent.
  const double ow = std::max(frame.ow, 1.0), oh = std::max(frame.oh, 1.0);
  run_rows(std::span<float>(focus.data), image.width, [&](std::span<float> row, std::size_t y) {
    for (std::size_t x = 0; x < row.size(); ++x) {
      // The half pixel samples at pixel centres. The first map leads to oriented photo pixels,
      // dividing by ow and oh makes them fractions of the photo, and the second map takes those
      // into proxy pixels.
      const geometry::Point o =
          geometry::apply(to_oriented, static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5);
      const geometry::Point p = geometry::apply(to_proxy, o.x / ow, o.y / oh);
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
        row[x] = 0.0f;
        continue;
      }
      // Positions outside the proxy are clamped to its border, so they read the nearest edge
      // value.
      row[x] = proxy.sample_bilinear(static_cast<float>(std::clamp(p.x, 0.0, pw)),
                                     static_cast<float>(std::clamp(p.y, 0.0, ph)));
    }
  });
}

// Each weight times the ramp of the transition map, in place; unchanged without a map.
void ramp_weights(Plane32f& weights, const std::optional<TransitionMap>& tm) {
  if (!tm) return;
  run_rows(std::span<float>(weights.data), weights.width, [&](std::span<float> row, std::size_t y) {
    // The map is indexed by a running pixel number over the whole plane, so each row starts at y
    // times the width.
    const std::uint64_t first = static_cast<std::uint64_t>(y) * weights.width;
    for (std::size_t x = 0; x < row.size(); ++x) row[x] *= tm->weight(first + x);
  });
}

}  // namespace

float TransitionMap::weight(std::uint64_t i) const { return blur_weight(sampling, i); }

std::pair<std::uint64_t, std::uint64_t> view_origin(const geometry::Frame& frame) {
  if (!frame.view) return {0, 0};
  const auto whole = [](double v) -> std::uint64_t {
    // Written as a negated comparison so that NaN is caught too. For example 12.6 becomes 13,
    // while -3 and NaN become 0.
    if (!(v > 0.0) || !std::isfinite(v)) return 0;
    return base::saturate_cast<std::uint64_t>(std::round(v));
  };
  return {whole(frame.view->x), whole(frame.view->y)};
}

double blur_radius(double amount, double scale) {
  // At scale 2000 an amount of 50 gives 0.5 x 0.035 x 2000 = 35 pixels, and 250 counts as 100 and
  // gives 70. A NaN amount passes through std::min and is turned into 0 by the next line.
  const double r = std::min(amount, 100.0) / 100.0 * 0.035 * scale;
  return std::isfinite(r) && r > 0.0 ? r : 0.0;
}

double transition_width(double transition, double scale) {
  if (!std::isfinite(transition) || !(transition > 0.0)) return 0.0;
  // At scale 2000 a transition of 50 gives 0.5 x 0.15 x 2000 = 150 pixels.
  return std::min(transition, 100.0) / 100.0 * 0.15 * scale;
}

float boost_factor(double boost) {
  // Has to come before the clamp, which would let NaN through.
  if (!std::isfinite(boost)) return 0.0f;
  return static_cast<float>(std::clamp(boost, 0.0, 100.0) / 100.0);
}

bool global_engaged(const DevelopSettings& s) {
  return s.lens_blur.enabled && std::isfinite(s.lens_blur.amount) && s.lens_blur.amount > 0.0 &&
         DevelopSettings::section_enabled(s, "lensBlur");
}

bool mask_engaged(const sandrel_develop::Mask& m) {
  // An infinite amount counts as not engaged, as in global_engaged, although blur_radius alone
  // would cap it at 100.
  return m.visible && !m.components.empty() && !m.adjust.lens_blur_off && std::isfinite(m.adjust.lens_blur) &&
         m.adjust.lens_blur > 0.0;
}

const sandrel_develop::Mask* usable_focus_mask(const DevelopSettings& s) {
  if (!s.lens_blur.focus_mask) return nullptr;
  for (const sandrel_develop::Mask& m : s.masks) {
    // A matching mask without a usable component does not end the search. The visible flag is not
    // consulted, so a hidden mask can still define the focus. The returned pointer refers into
    // s.masks and is valid only while that list is unchanged.
    if (m.id != *s.lens_blur.focus_mask) continue;
    if (std::any_of(m.components.begin(), m.components.end(), [](const auto& c) { return !unresolved(c); })) {
      return &m;
    }
  }
  return nullptr;
}

Plane32f focus_map(const Rgb32f& image, const DevelopSettings& settings, const geometry::Frame& frame,
                   const masks::SegPlanes* seg, const LensBlurPlan* plan) {
  const sandrel_develop::LensBlur& lb = settings.lens_blur;
  const Plane32f log_l = local::log_lum_plane(image);
  // The exposure is a parameter because the user's mask is rendered with the settings' exposure,
  // whereas the shapes built in this function are evaluated with 0.
  const auto input = [&](double ev) {
    return masks::EvalInput{frame, image.width, image.height, image, log_l, ev, seg};
  };
  Plane32f focus;
  // The sources are tried in a fixed order: a usable focus mask, an ellipse for any shape but
  // Auto, the prepared proxy, and last a subject estimate on this image. plan returns nothing in
  // the cases the first two branches handle.
  if (const sandrel_develop::Mask* m = usable_focus_mask(settings)) {
    focus = masks::render_planes(*m, input(settings.light.exposure));
  } else if (lb.shape != FocusShape::Auto) {
    double cx = 0.5, cy = 0.5, rx = 0.22, ry = 0.22;
    if (lb.area) {
      cx = lb.area->center.x;
      cy = lb.area->center.y;
      rx = lb.area->rx;
      ry = lb.area->ry;
    } else {
      // Without a stored area the ellipse sits at the centre of the crop: x0 = 0.2 and x1 = 1.0
      // give 0.6. The Wide and Tall radii apply in this case only.
      const sandrel_develop::Rect& r = settings.crop.geometry.rect;
      cx = (r.x0 + r.x1) / 2.0;
      cy = (r.y0 + r.y1) / 2.0;
      if (!std::isfinite(cx)) cx = 0.5;
      if (!std::isfinite(cy)) cy = 0.5;
      if (lb.shape == FocusShape::Wide) rx = 0.32, ry = 0.17;
      if (lb.shape == FocusShape::Tall) rx = 0.17, ry = 0.32;
    }
    // The centre may lie outside the photo, down to -1 or up to 2, but the radius never falls
    // below 0.02, so the ellipse cannot collapse to nothing.
    const auto centre = [](double v) { return std::isfinite(v) ? std::clamp(v, -1.0, 2.0) : 0.5; };
    const auto radius = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.02, 1.0) : 0.22; };
    const shape::Radial ellipse{{centre(cx), centre(cy)}, radius(rx), radius(ry), 0.0, 40.0, false};
    focus = masks::eval_mask(sandrel_develop::MaskShape{ellipse}, input(0.0));
  } else if (plan != nullptr) {
    focus = Plane32f{std::vector<float>(image.width * image.height, 0.0f), image.width, image.height};
    focus_from_proxy(image, frame, *plan, focus);
  } else {
    focus = masks::eval_mask(sandrel_develop::MaskShape{shape::Subject{}}, input(0.0));
    // Same curve as in plan, so both routes to the subject treat an estimate alike: 0.25 or less
    // becomes 0, and 0.55 or more becomes 1.
    for (float& v : focus.data) v = subject_focus(v);
  }
  if (!lb.focus_strokes.empty()) {
    const Plane32f s = masks::eval_mask(sandrel_develop::MaskShape{shape::Brush{lb.focus_strokes}}, input(0.0));
    for (std::size_t i = 0; i < std::min(s.data.size(), focus.data.size()); ++i) {
      // Taking the larger value means a focus stroke can raise the focus but not lower it.
      focus.data[i] = max_skip_nan(focus.data[i], s.data[i]) ;
    }
  }
  if (!lb.blur_strokes.empty()) {
    const Plane32f s = masks::eval_mask(sandrel_develop::MaskShape{shape::Brush{lb.blur_strokes}}, input(0.0));
    for (std::size_t i = 0; i < std::min(s.data.size(), focus.data.size()); ++i) {
      // Applied after the focus strokes, so a blur stroke wins where both overlap: focus 0.8 under
      // a stroke of 0.75 drops to 0.2.
      focus.data[i] *= 1.0f - std::clamp(s.data[i], 0.0f, 1.0f);
    }
  }
  // Guarantees values in 0..1 for the callers, which compute 1 - focus as a weight. A value that
  // is not finite counts as out of focus.
  for (float& v : focus.data) v = std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
  return focus;
}

std::optional<TransitionMap> transition_map(const Plane32f& focus, float T, double scale, std::uint64_t ox,
                                            std::uint64_t oy) {
  const std::uint64_t w = focus.width, h = focus.height;
  if (!(T > 0.5f) || w == 0 || h == 0 || focus.data.size() != w * h) return std::nullopt;
  const double q = scale / 384.0;
  const double f0 = std::isfinite(q) ? std::ceil(q) : 1.0;
  // The cell size is a whole number of pixels, at least 1 and at most the longer side. Scale 2000
  // gives 2000 / 384 = 5.2, rounded up to 6.
  const auto f = static_cast<std::uint64_t>(std::clamp(f0, 1.0, static_cast<double>(std::max(w, h))));
  // The phase places cell borders at multiples of f in the whole frame. With ox = 100 and f = 6 it
  // is 4, so the first column of cells holds just two pixels of this view.
  const std::uint64_t cx = ox % f, cy = oy % f;
  // Rounded up so that the last, partly filled cell is included: w = 1000, cx = 4 and f = 6 give
  // 168 columns, and pixel 999 falls in column 167.
  const std::uint64_t n = (w + cx + f - 1) / f, m = (h + cy + f - 1) / f;

  // Mean focus per cell.
  std::vector<double> sum(n * m, 0.0);
  std::vector<std::uint64_t> count(n * m, 0);
  for (std::uint64_t y = 0; y < h; ++y) {
    const std::uint64_t Y = (y + cy) / f;
    for (std::uint64_t x = 0; x < w; ++x) {
      const std::uint64_t k = Y * n + (x + cx) / f;
      sum[k] += focus.data[y * w + x];
      ++count[k];
    }
  }
  std::vector<float> d(n * m, kFarCell);
  bool any = false;
  for (std::uint64_t k = 0; k < n * m; ++k) {
    // A cell belongs to the focus region when its mean is above one half; exactly 0.5 does not
    // count. The count test guards the division.
    if (count[k] > 0 && sum[k] / static_cast<double>(count[k]) > 0.5) {
      d[k] = 0.0f;
      any = true;
    }
  }
  // With no cell to measure from there is no ramp, and ramp_weights then leaves the weights as
  // they are.
  if (!any) return std::nullopt;

  // Two chamfer passes.
  constexpr float kDiagonal = 1.4142135f;
  // Lowers a cell to its neighbour's distance plus the step if that is shorter; neighbours beyond
  // the grid are skipped.
  const auto relax = [&](float& cell, std::uint64_t X, std::uint64_t Y, std::int64_t dx, std::int64_t dy,
                         float step) {
    const auto nx = static_cast<std::int64_t>(X) + dx, ny = static_cast<std::int64_t>(Y) + dy;
    if (nx < 0 || ny < 0 || nx >= static_cast<std::int64_t>(n) || ny >= static_cast<std::int64_t>(m)) return;
    const float v = std::min(d[static_cast<std::uint64_t>(ny) * n + static_cast<std::uint64_t>(nx)] + step, kFarCell);
    cell = std::min(cell, v);
  };
  // Runs from the top left and reads the left and the three upper neighbours, which are already
  // settled for this pass. It carries distances right and down.
  for (std::uint64_t Y = 0; Y < m; ++Y) {
    for (std::uint64_t X = 0; X < n; ++X) {
      float& c = d[Y * n + X];
      relax(c, X, Y, -1, 0, 1.0f);
      relax(c, X, Y, 0, -1, 1.0f);
      relax(c, X, Y, -1, -1, kDiagonal);
      relax(c, X, Y, 1, -1, kDiagonal);
    }
  }
  // Runs backwards to carry distances left and up; without it, cells above the focus region would
  // stay at kFarCell. The result approximates the straight distance: two cells across and one down
  // gives 1 + 1.414 = 2.414 instead of 2.236. The decrement in the condition lets the unsigned
  // counters reach 0 without wrapping inside the body.
  for (std::uint64_t Y = m; Y-- > 0;) {
    for (std::uint64_t X = n; X-- > 0;) {
      float& c = d[Y * n + X];
      relax(c, X, Y, 1, 0, 1.0f);
      relax(c, X, Y, 0, 1, 1.0f);
      relax(c, X, Y, 1, 1, kDiagonal);
      relax(c, X, Y, -1, 1, kDiagonal);
    }
  }
  TransitionMap map;
  // d is moved from here, so relax, which refers to it, must not be called afterwards.
  map.sampling = BlurSampling{std::move(d), n, m, f, w, cx, cy, T};
  return map;
}

void composite(Rgb32f& image, const Plane32f& weights, double R, float boost, std::uint64_t ox,
               std::uint64_t oy) {
  // On any mismatch the image is left unchanged.
  if (!pixels_match(image) || weights.width != image.width || weights.height != image.height ||
      !plane_matches(weights, image)) {
    return;
  }
  std::vector<LevelImage> levels;
  levels.reserve(4);
  // The four levels must be complete before the blend starts, because they are made from the sharp
  // image that the blend overwrites.
  for (std::uint32_t a = 1; a <= 4; ++a) timed_level(levels, image, weights, a, R, boost, ox, oy);
  // Every pixel reads only its own sharp value before it is blended, so the image serves as its
  // own sharp copy.
  level_blend_rows(image, weights, image, levels);
}

void apply(Rgb32f& image, const DevelopSettings& settings, const geometry::Frame& frame, double scale,
           const masks::SegPlanes* seg, const LensBlurPlan* plan) {
  if (!pixels_match(image)) return;
  const auto [ox, oy] = view_origin(frame);
  const std::size_t n = image.width * image.height;

  if (global_engaged(settings)) {
    const sandrel_develop::LensBlur& lb = settings.lens_blur;
    const double R = blur_radius(lb.amount, scale);
    // A radius under half a pixel skips the pass before the focus is computed: amount 10 at scale
    // 100 gives 0.35.
    if (static_cast<float>(R) >= 0.5f) {
      const Plane32f focus = timed_step("lens blur focus", [&] { return focus_map(image, settings, frame, seg, plan); });
      if (focus.data.size() == n) {
        Plane32f w{std::vector<float>(n), image.width, image.height};
        // Sharp pixels get weight 0 and fully unfocused ones 1; the ramp then reduces the weights
        // near the focus region.
        for (std::size_t i = 0; i < n; ++i) w.data[i] = 1.0f - focus.data[i];
        const auto T = static_cast<float>(transition_width(lb.transition, scale));
        ramp_weights(w, timed_step("lens blur transition", [&] { return transition_map(focus, T, scale, ox, oy); }));
        composite(image, w, R, boost_factor(lb.boost), ox, oy);
      }
    }
  }

  // Only the masks the render draws within its work bound blur.
  const std::vector<bool> drawn = masks::masks_within_bound(settings.masks, frame.mask_aspect());
  for (std::size_t i = 0; i < settings.masks.size(); ++i) {
    const sandrel_develop::Mask& mask = settings.masks[i];
    if (!drawn[i] || !mask_engaged(mask)) continue;
    const sandrel_develop::LocalAdjustments& adj = mask.adjust;
    const double r = blur_radius(adj.lens_blur, scale);
    if (!(static_cast<float>(r) >= 0.5f)) continue;
    // Computed anew for each mask, since an earlier pass may have changed the image.
    const Plane32f log_l = local::log_lum_plane(image);
    const Plane32f alpha = timed_step("lens blur mask", [&] {
      return masks::render_planes(
          mask, masks::EvalInput{frame, image.width, image.height, image, log_l, settings.light.exposure, seg});
    });
    if (alpha.data.size() != n) continue;
    const double p = adj.amount / 100.0;
    // P is used only for blurring outside the mask, as the weight where the mask is empty.
    const float P = std::isfinite(p) ? static_cast<float>(std::clamp(p, 0.0, 1.0)) : 0.0f;
    Plane32f w{std::vector<float>(n), image.width, image.height};
    Plane32f sharp{std::vector<float>(n), image.width, image.height};
    for (std::size_t i = 0; i < n; ++i) {
      const float a = std::isfinite(alpha.data[i]) ? std::clamp(alpha.data[i], 0.0f, 1.0f) : 0.0f;
      // Outside mode inverts the mask against P: amount 80 and alpha 0.3 give 0.8 - 0.3 = 0.5, and
      // an alpha above P gives 0.
      w.data[i] = adj.lens_blur_outside ? std::max(P - a, 0.0f) : a;
      // Taken before ramp_weights changes w, because the distance is measured from the region this
      // pass leaves sharp.
      sharp.data[i] = 1.0f - w.data[i];
    }
    ramp_weights(w, transition_map(sharp, static_cast<float>(transition_width(adj.lens_blur_transition, scale)),
                                   scale, ox, oy));
    composite(image, w, r, boost_factor(adj.lens_blur_boost), ox, oy);
  }
}

std::optional<LensBlurPlan> plan(const Rgb32f& image, const DevelopSettings& settings, const masks::SegPlanes* seg) {
  // Mirrors the order of choices in focus_map, so no estimate is made that it would not read.
  if (!global_engaged(settings) || usable_focus_mask(settings) != nullptr ||
      settings.lens_blur.shape != FocusShape::Auto) {
    return std::nullopt;
  }
  if (seg != nullptr && !masks::seg_classes(*seg, sandrel_develop::MaskShape{shape::Subject{}}).empty()) {
    return std::nullopt;
  }
  if (!pixels_match(image)) return std::nullopt;
  LensBlurPlan out;
  out.frame = geometry::Frame::make(image.width, image.height, settings, false, std::nullopt);
  // Needs the oriented size that make has just worked out, so it cannot be moved above it.
  out.frame.crop = sandrel_develop::CropGeometry::fitted(settings.crop.geometry, out.frame.ow, out.frame.oh);
  const auto [pw, ph] = out.frame.plan_size();
  const Rgb32f proxy = out.frame.sample(image, pw, ph);
  const Plane32f log_l = local::log_lum_plane(proxy);
  out.focus = masks::eval_mask(sandrel_develop::MaskShape{shape::Subject{}},
                               masks::EvalInput{out.frame, pw, ph, proxy, log_l, 0.0, nullptr});
  // The curve is applied here once; focus_from_proxy samples the finished focus values and must
  // not apply it again.
  for (float& v : out.focus.data) v = subject_focus(v);
  return out;
}

std::string plan_key(const DevelopSettings& settings, double aspect) {
  std::string text;
  if (global_engaged(settings)) {
    describe(settings.lens_blur, text);
    // The mask is written out in full because the lens blur block refers to it by id, and an edit
    // to the mask would not show there.
    if (const sandrel_develop::Mask* m = usable_focus_mask(settings)) {
      text += '|';
      describe(*m, text);
    }
  }
  const std::vector<bool> drawn = masks::masks_within_bound(settings.masks, aspect);
  for (std::size_t i = 0; i < settings.masks.size(); ++i) {
    const sandrel_develop::Mask& m = settings.masks[i];
    if (!drawn[i] || !mask_engaged(m)) continue;
    text += '|';
    describe(m, text);
  }
  // Exposure matters because masks are rendered with it. It is added only to a non-empty text, so
  // an empty key still means that no pass is engaged.
  if (!text.empty()) {
    text += '|';
    describe(settings.light.exposure, text);
  }
  return text;
}

// Takes the largest reach of the engaged passes, not their sum. At scale 2000, amount 50 with
// transition 20 gives 35 + 60 = 95, and a mask reaching 14 does not change that. The half-pixel
// cut-off of apply is not used here, so the result can be above 0 when no pass runs.
float reach(const DevelopSettings& settings, double scale, double aspect) {
  float best = 0.0f;
  const auto consider = [&](double v) {
    const auto f = static_cast<float>(v);
    if (!std::isnan(f) && f > best) best = f;
  };
  if (global_engaged(settings)) {
    consider(blur_radius(settings.lens_blur.amount, scale) + transition_width(settings.lens_blur.transition, scale));
  }
  const std::vector<bool> drawn = masks::masks_within_bound(settings.masks, aspect);
  for (std::size_t i = 0; i < settings.masks.size(); ++i) {
    const sandrel_develop::Mask& m = settings.masks[i];
    if (!drawn[i] || !mask_engaged(m)) continue;
    consider(blur_radius(m.adjust.lens_blur, scale) + transition_width(m.adjust.lens_blur_transition, scale));
  }
  return best;
}

}  // namespace sandrel_pipeline::lens_blur
