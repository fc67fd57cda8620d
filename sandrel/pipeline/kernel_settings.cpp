/*
 * Translates between the stored develop record and the record the image kernels read. Small
 * converters, one per section or element, do the copying: kernel_settings combines the kernel_
 * ones into a full record, and with_look_sections uses the develop_ ones to overwrite sections on
 * a copy of the stored settings. Values pass through without clamping or validation, and no state
 * is kept between calls. Many records are brace-initialised by position, so the argument order
 * here has to follow the member order of the target type; swapping two members of the same type
 * would still compile.
 */
#include "sandrel/pipeline/kernel_settings.h"

#include <utility>

namespace sandrel_pipeline {

namespace {

namespace sd = sandrel_develop;
namespace td = tovira_develop;

// Both records declare their enumerations with the same values, so a cast keeps the meaning.
template <class To, class From>
To same_enum(From v) {
  // Carries just the number across, through From's underlying integer type. No check is made that
  // To has an enumerator for it, so an enumerator added or moved in one record needs the same
  // change in the other.
  return static_cast<To>(static_cast<std::underlying_type_t<From>>(v));
}

// Shares its name with the optional overload below. A plain point binds here exactly, while the
// other overload would need a conversion to std::optional.
td::Point kpoint(const sd::Point& p) { return {p.x, p.y}; }
sd::Point dpoint(const td::Point& p) { return {p.x, p.y}; }

// Keeps the order of the points, and an empty list gives an empty list. The copy goes element by
// element because the two records use distinct point types.
std::vector<td::Point> kpoints(const std::vector<sd::Point>& v) {
  std::vector<td::Point> out;
  out.reserve(v.size());
  for (const auto& p : v) out.push_back(kpoint(p));
  return out;
}
std::vector<sd::Point> dpoints(const std::vector<td::Point>& v) {
  std::vector<sd::Point> out;
  out.reserve(v.size());
  for (const auto& p : v) out.push_back(dpoint(p));
  return out;
}

// An unset point stays unset instead of turning into (0, 0), which is a valid position. The
// dereferenced value is a plain point, so the inner call picks the other overload and does not
// recurse.
std::optional<td::Point> kpoint(const std::optional<sd::Point>& p) {
  if (!p) return std::nullopt;
  return kpoint(*p);
}

// Sections that go both ways (the ones a profile look rewrites), in the kernels' direction ...

td::Light kernel_light(const sd::Light& l) {
  return {l.exposure, l.contrast, l.highlights, l.shadows, l.whites, l.blacks};
}
td::ToneCurve kernel_curve(const sd::ToneCurve& c) {
  // Filled by name, so member order does not matter here, but a member without an assignment would
  // keep its default.
  td::ToneCurve k;
  k.highlights = c.highlights;
  k.lights = c.lights;
  k.darks = c.darks;
  k.shadows = c.shadows;
  k.split_shadows = c.split_shadows;
  k.split_mid = c.split_mid;
  k.split_highlights = c.split_highlights;
  k.master = kpoints(c.master);
  k.red = kpoints(c.red);
  k.green = kpoints(c.green);
  k.blue = kpoints(c.blue);
  k.refine_saturation = c.refine_saturation;
  return k;
}
td::Hsl kernel_hsl(const sd::Hsl& h) { return {h.hue, h.sat, h.lum}; }
td::Mixer kernel_mixer(const sd::Mixer& m) {
  // Positional, in the order red, orange, yellow, green, aqua, blue, purple, magenta. kernel_bw
  // and the two converters back use the same order.
  return {kernel_hsl(m.red),  kernel_hsl(m.orange), kernel_hsl(m.yellow), kernel_hsl(m.green),
          kernel_hsl(m.aqua), kernel_hsl(m.blue),   kernel_hsl(m.purple), kernel_hsl(m.magenta)};
}
td::BwMix kernel_bw(const sd::BwMix& b) {
  return {b.red, b.orange, b.yellow, b.green, b.aqua, b.blue, b.purple, b.magenta};
}
td::Wheel kernel_wheel(const sd::Wheel& w) { return {w.hue, w.sat, w.lum}; }
td::ColorGrading kernel_grading(const sd::ColorGrading& g) {
  // The four wheels come first, with global last among them, followed by the two plain values.
  return {kernel_wheel(g.shadows), kernel_wheel(g.midtones), kernel_wheel(g.highlights),
          kernel_wheel(g.global),  g.blending,               g.balance};
}
td::Detail kernel_detail(const sd::Detail& d) {
  // Eleven positional values: four for sharpening, then seven for noise reduction. develop_detail
  // lists them in the same order.
  return {d.sharpen_amount, d.sharpen_radius, d.sharpen_detail,   d.sharpen_masking,
          d.nr_luminance,   d.nr_detail,      d.nr_contrast,      d.nr_color,
          d.nr_color_detail, d.nr_color_smoothness, d.nr_outliers};
}
td::Calibration kernel_calibration(const sd::Calibration& c) {
  td::Calibration k;
  k.shadows_tint = c.shadows_tint;
  k.red_hue = c.red_hue;
  k.red_sat = c.red_sat;
  k.green_hue = c.green_hue;
  k.green_sat = c.green_sat;
  k.blue_hue = c.blue_hue;
  k.blue_sat = c.blue_sat;
  return k;
}

// ... and back.

sd::Light develop_light(const td::Light& l) {
  // Mirrors kernel_light. with_look_sections replaces a section as a whole, so a field handled in
  // one direction but not the other would lose its stored value there.
  return {l.exposure, l.contrast, l.highlights, l.shadows, l.whites, l.blacks};
}
sd::ToneCurve develop_curve(const td::ToneCurve& k) {
  // Starts from a default curve, not from the stored one, so a member left out here would be reset
  // by a look.
  sd::ToneCurve c;
  c.highlights = k.highlights;
  c.lights = k.lights;
  c.darks = k.darks;
  c.shadows = k.shadows;
  c.split_shadows = k.split_shadows;
  c.split_mid = k.split_mid;
  c.split_highlights = k.split_highlights;
  c.master = dpoints(k.master);
  c.red = dpoints(k.red);
  c.green = dpoints(k.green);
  c.blue = dpoints(k.blue);
  c.refine_saturation = k.refine_saturation;
  return c;
}
sd::Hsl develop_hsl(const td::Hsl& h) { return {h.hue, h.sat, h.lum}; }
sd::Mixer develop_mixer(const td::Mixer& m) {
  return {develop_hsl(m.red),  develop_hsl(m.orange), develop_hsl(m.yellow), develop_hsl(m.green),
          develop_hsl(m.aqua), develop_hsl(m.blue),   develop_hsl(m.purple), develop_hsl(m.magenta)};
}
sd::BwMix develop_bw(const td::BwMix& b) {
  return {b.red, b.orange, b.yellow, b.green, b.aqua, b.blue, b.purple, b.magenta};
}
sd::Wheel develop_wheel(const td::Wheel& w) { return {w.hue, w.sat, w.lum}; }
sd::ColorGrading develop_grading(const td::ColorGrading& g) {
  return {develop_wheel(g.shadows), develop_wheel(g.midtones), develop_wheel(g.highlights),
          develop_wheel(g.global),  g.blending,                g.balance};
}
sd::Detail develop_detail(const td::Detail& d) {
  return {d.sharpen_amount, d.sharpen_radius, d.sharpen_detail,   d.sharpen_masking,
          d.nr_luminance,   d.nr_detail,      d.nr_contrast,      d.nr_color,
          d.nr_color_detail, d.nr_color_smoothness, d.nr_outliers};
}
sd::Calibration develop_calibration(const td::Calibration& k) {
  sd::Calibration c;
  c.shadows_tint = k.shadows_tint;
  c.red_hue = k.red_hue;
  c.red_sat = k.red_sat;
  c.green_hue = k.green_hue;
  c.green_sat = k.green_sat;
  c.blue_hue = k.blue_hue;
  c.blue_sat = k.blue_sat;
  return c;
}

// One way only.

td::BrushStroke kernel_stroke(const sd::BrushStroke& s) {
  // Has no counterpart going back, since a look leaves strokes alone.
  td::BrushStroke k;
  k.points = kpoints(s.points);
  k.size = s.size;
  k.feather = s.feather;
  k.flow = s.flow;
  k.density = s.density;
  k.erase = s.erase;
  k.auto_mask = s.auto_mask;
  k.pressure = s.pressure;
  return k;
}

td::Mask kernel_mask(const sd::Mask& m) {
  td::Mask k;
  k.visible = m.visible;
  // Stores the count and not the components: a mask with three of them arrives as the number 3.
  k.components = m.components.size();
  // Nine positional values, to be kept in the target's member order.
  k.adjust = {m.adjust.highlights, m.adjust.shadows, m.adjust.texture,
              m.adjust.clarity,    m.adjust.dehaze,  m.adjust.sharpness,
              m.adjust.noise,      m.adjust.moire,   m.adjust.defringe};
  return k;
}

}  // namespace

td::KernelSettings kernel_settings(const sd::DevelopSettings& s) {
  // Starts from the defaults of the kernels' record; a section that is not assigned below would
  // silently keep them.
  td::KernelSettings k;
  k.version = s.version;
  k.process = s.process;
  k.profile = {s.profile.id, s.profile.amount, s.profile.camera_local_tone};
  k.treatment = same_enum<td::Treatment>(s.treatment);
  // The stored scale field feeds the kernels' WbModel, so these two enumerations are the ones that
  // must agree in value.
  k.wb = {same_enum<td::WbMode>(s.wb.mode), s.wb.temp, s.wb.tint,
          same_enum<td::WbModel>(s.wb.scale)};
  k.light = kernel_light(s.light);
  k.hdr = {s.hdr.enabled,        s.hdr.max_ev,         s.hdr.sdr_brightness, s.hdr.sdr_contrast,
           s.hdr.sdr_highlights, s.hdr.sdr_shadows,    s.hdr.sdr_whites,     s.hdr.sdr_clarity};
  k.curve = kernel_curve(s.curve);
  k.color = {s.color.vibrance, s.color.saturation};
  k.mixer = kernel_mixer(s.mixer);
  k.point_colors.reserve(s.point_colors.size());
  for (const auto& p : s.point_colors) {
    // Eleven positional values per entry; entries keep their stored order.
    k.point_colors.push_back({p.lum, p.chroma, p.hue, p.hue_shift, p.sat_shift, p.lum_shift,
                              p.variance, p.range, p.hue_range, p.sat_range, p.lum_range});
  }
  k.bw_mix = kernel_bw(s.bw_mix);
  k.grading = kernel_grading(s.grading);
  k.effects = {s.effects.texture, s.effects.clarity, s.effects.dehaze};
  k.vignette = {s.vignette.amount,     s.vignette.midpoint,   s.vignette.roundness,
                s.vignette.feather,    s.vignette.highlights,
                same_enum<td::VignetteStyle>(s.vignette.style)};
  k.grain = {s.grain.amount, s.grain.size, s.grain.roughness, s.grain.seed};
  k.detail = kernel_detail(s.detail);

  const auto& o = s.optics;
  // Fifteen positional values. Both defringe groups run amount, low hue, high hue, purple before
  // green, so a slip between neighbours would mix up the ranges.
  k.optics = {o.remove_ca,
              o.lens_profile,
              o.profile_distortion,
              o.profile_vignetting,
              o.defringe_purple_amount,
              o.defringe_purple_hue_lo,
              o.defringe_purple_hue_hi,
              o.defringe_green_amount,
              o.defringe_green_hue_lo,
              o.defringe_green_hue_hi,
              o.distortion,
              o.vignetting,
              o.vignetting_midpoint,
              o.ca_red,
              o.ca_blue};

  const auto& g = s.geometry;
  k.geometry.upright = same_enum<td::UprightMode>(g.upright);
  k.geometry.guides.reserve(g.guides.size());
  // A guide is a pair of points, converted end by end; the order of the guides and of their two
  // ends is kept.
  for (const auto& [a, b] : g.guides) k.geometry.guides.emplace_back(kpoint(a), kpoint(b));
  k.geometry.upright_transform = g.upright_transform;
  k.geometry.vertical = g.vertical;
  k.geometry.horizontal = g.horizontal;
  k.geometry.rotate = g.rotate;
  k.geometry.aspect = g.aspect;
  k.geometry.scale = g.scale;
  k.geometry.offset_x = g.offset_x;
  k.geometry.offset_y = g.offset_y;
  k.geometry.constrain_crop = g.constrain_crop;

  const auto& r = s.crop.geometry.rect;
  // The inner braces build the rectangle from its corners x0, y0, x1, y1, and the angle follows
  // it.
  k.crop.geometry = {{r.x0, r.y0, r.x1, r.y1}, s.crop.geometry.angle};
  k.crop.aspect = s.crop.aspect;
  k.crop.flip_h = s.crop.flip_h;
  k.crop.flip_v = s.crop.flip_v;
  k.orientation = same_enum<td::Orientation>(s.orientation);

  k.masks.reserve(s.masks.size());
  // Hidden masks are copied too, with visible false, so a mask has the same index in both records.
  for (const auto& m : s.masks) k.masks.push_back(kernel_mask(m));
  k.spots.reserve(s.spots.size());
  for (const auto& sp : s.spots) {
    k.spots.push_back({same_enum<td::SpotMode>(sp.mode), kpoints(sp.points), sp.size, sp.feather,
                       sp.opacity, kpoint(sp.source_offset)});
  }
  k.red_eye.reserve(s.red_eye.size());
  for (const auto& e : s.red_eye) {
    // kpoint picks its overload from the declared type of the field, so an optional point that is
    // unset is passed on as unset.
    k.red_eye.push_back({kpoint(e.center), e.rx, e.ry, e.pupil_size, e.darken, e.pet,
                         kpoint(e.catchlight)});
  }

  const auto& lb = s.lens_blur;
  k.lens_blur.enabled = lb.enabled;
  k.lens_blur.amount = lb.amount;
  k.lens_blur.focal_distance = lb.focal_distance;
  k.lens_blur.focal_range = lb.focal_range;
  k.lens_blur.boost = lb.boost;
  k.lens_blur.focus_mask = lb.focus_mask;
  // Strokes are appended in stored order to the new record's list.
  for (const auto& st : lb.focus_strokes) k.lens_blur.focus_strokes.push_back(kernel_stroke(st));
  for (const auto& st : lb.blur_strokes) k.lens_blur.blur_strokes.push_back(kernel_stroke(st));
  k.lens_blur.transition = lb.transition;
  k.lens_blur.shape = same_enum<td::FocusShape>(lb.shape);
  // Assigned just when an area is stored; otherwise the field keeps its initial state and no
  // ellipse is made up here.
  if (lb.area) k.lens_blur.area = td::FocusArea{kpoint(lb.area->center), lb.area->rx, lb.area->ry};

  k.enhance = {s.enhance.denoise, s.enhance.denoise_on, s.enhance.raw_details,
               s.enhance.super_resolution};
  k.calibration = kernel_calibration(s.calibration);
  // The list is passed on but not applied: a disabled section has still been copied above with its
  // values.
  k.disabled_sections = s.disabled_sections;
  return k;
}

sd::DevelopSettings with_look_sections(const sd::DevelopSettings& settings,
                                        const td::KernelSettings& look) {
  // The copy is what preserves crop, masks, optics and the other sections not assigned below; the
  // caller's settings stay untouched.
  sd::DevelopSettings out = settings;
  out.treatment = same_enum<sd::Treatment>(look.treatment);
  // Sections are replaced, not added to: a stored exposure of 1.0 and a look exposure of 0.3 give
  // 0.3, not 1.3. The look must therefore already hold the complete values.
  out.light = develop_light(look.light);
  out.curve = develop_curve(look.curve);
  out.color = {look.color.vibrance, look.color.saturation};
  out.mixer = develop_mixer(look.mixer);
  out.bw_mix = develop_bw(look.bw_mix);
  out.grading = develop_grading(look.grading);
  out.effects = {look.effects.texture, look.effects.clarity, look.effects.dehaze};
  out.detail = develop_detail(look.detail);
  out.calibration = develop_calibration(look.calibration);
  return out;
}

}  // namespace sandrel_pipeline
