// One writer per record, run over either output form: the compact text that is fingerprinted
// and the value tree that merges and blends work on.
#include <cstdint>
#include <string_view>

#include "sandrel/develop/json_write.h"
#include "sandrel/develop/settings.h"

namespace sandrel_develop {

namespace {

using json_write::TextWriter;
using json_write::TreeWriter;

// The name tables here are indexed by the enum's numeric value with no bound check. Their order
// must follow the enum declarations, and a new enumerator needs its name at the same position.
constexpr std::string_view kTreatmentNames[] = {"color", "bw"};
constexpr std::string_view kWbModeNames[] = {"asShot", "auto", "daylight", "cloudy", "shade",
                                             "tungsten", "fluorescent", "flash", "custom"};
// The names run in the order of the EXIF orientation values 1 to 8, with the first at index 0.
constexpr std::string_view kOrientationNames[] = {"Normal", "FlipH", "Rotate180", "FlipV",
                                                  "Transpose", "Rotate90", "Transverse",
                                                  "Rotate270"};
constexpr std::string_view kUprightNames[] = {"off", "auto", "guided", "level", "vertical", "full"};
constexpr std::string_view kVignetteStyleNames[] = {"highlightPriority", "colorPriority",
                                                    "paintOverlay"};
constexpr std::string_view kMaskOpNames[] = {"add", "subtract", "intersect"};
constexpr std::string_view kSpotModeNames[] = {"remove", "heal", "clone", "fill"};
constexpr std::string_view kFocusShapeNames[] = {"round", "wide", "tall", "auto"};

// A key and its value belong together in both writers, so this helper and the next keep the pair
// in one call. W is either writer; the two forms get the same members because they share this
// code.
template <class W>
void number(W& w, std::string_view key, double v) {
  w.key(key);
  w.f64(v);
}

template <class W>
void flag(W& w, std::string_view key, bool v) {
  w.key(key);
  w.boolean(v);
}

// No key is written, so a point can stand as an array element or follow a key the caller has just
// written.
template <class W>
void point(W& w, const Point& p) {
  w.begin_object();
  number(w, "x", p.x);
  number(w, "y", p.y);
  w.end_object();
}

// The key is present even without a point, with null as its value, unlike the optional members
// elsewhere that are left out entirely.
template <class W>
void optional_point(W& w, std::string_view key, const std::optional<Point>& p) {
  w.key(key);
  if (p) {
    point(w, *p);
  } else {
    w.null();
  }
}

// An empty list is written as an empty array. Callers that want the key left out for an empty list
// test for that themselves, as the Object shape does for "exclude".
template <class W>
void points(W& w, std::string_view key, const std::vector<Point>& list) {
  w.key(key);
  w.begin_array();
  for (const Point& p : list) point(w, p);
  w.end_array();
}

template <class W>
void profile(W& w, const Profile& p) {
  w.key("profile");
  w.begin_object();
  w.key("id");
  w.string(p.id);
  number(w, "amount", p.amount);
  // Written only when true, so false adds nothing to the text or to the fingerprint.
  if (p.camera_local_tone) flag(w, "camera_local_tone", true);
  w.end_object();
}

template <class W>
void white_balance(W& w, const WhiteBalance& wb) {
  w.key("wb");
  w.begin_object();
  w.key("mode");
  w.string(kWbModeNames[static_cast<int>(wb.mode)]);
  number(w, "temp", wb.temp);
  number(w, "tint", wb.tint);
  // Only the Kelvin scale is named. A merge onto a Kelvin base therefore finds "scale" already in
  // the tree, which is why merged_with looks at the patch to decide whether the legacy scale
  // applies.
  if (wb.scale == WbModel::Kelvin) {
    w.key("scale");
    w.string("kelvin");
  }
  w.end_object();
}

// The sliders are written even at their defaults, so a patch such as {"light": {"exposure": 1}}
// replaces one number in a full object and the other five keep the base's values.
template <class W>
void light(W& w, const Light& l) {
  w.key("light");
  w.begin_object();
  number(w, "exposure", l.exposure);
  number(w, "contrast", l.contrast);
  number(w, "highlights", l.highlights);
  number(w, "shadows", l.shadows);
  number(w, "whites", l.whites);
  number(w, "blacks", l.blacks);
  w.end_object();
}

// Writes the object without its key, because it serves two callers: the record, which writes "hdr"
// first, and Hdr::serialize_value, where the object is the whole output.
template <class W>
void hdr_members(W& w, const Hdr& h) {
  w.begin_object();
  flag(w, "enabled", h.enabled);
  number(w, "max_ev", h.max_ev);
  number(w, "sdr_brightness", h.sdr_brightness);
  number(w, "sdr_contrast", h.sdr_contrast);
  number(w, "sdr_highlights", h.sdr_highlights);
  number(w, "sdr_shadows", h.sdr_shadows);
  number(w, "sdr_whites", h.sdr_whites);
  number(w, "sdr_clarity", h.sdr_clarity);
  w.end_object();
}

// The four point lists are arrays, so a patch that gives "master" replaces that whole curve, while
// the sliders beside it merge one by one.
template <class W>
void curve(W& w, const ToneCurve& c) {
  w.key("curve");
  w.begin_object();
  number(w, "highlights", c.highlights);
  number(w, "lights", c.lights);
  number(w, "darks", c.darks);
  number(w, "shadows", c.shadows);
  number(w, "split_shadows", c.split_shadows);
  number(w, "split_mid", c.split_mid);
  number(w, "split_highlights", c.split_highlights);
  points(w, "master", c.master);
  points(w, "red", c.red);
  points(w, "green", c.green);
  points(w, "blue", c.blue);
  number(w, "refine_saturation", c.refine_saturation);
  w.end_object();
}

template <class W>
void color(W& w, const ColorAdj& c) {
  w.key("color");
  w.begin_object();
  number(w, "vibrance", c.vibrance);
  number(w, "saturation", c.saturation);
  w.end_object();
}

// T can be any type with hue, sat and lum members, which lets the mixer's colors and the grading's
// tonal ranges share one form.
template <class W, class T>
void hue_sat_lum(W& w, std::string_view key, const T& v) {
  w.key(key);
  w.begin_object();
  number(w, "hue", v.hue);
  number(w, "sat", v.sat);
  number(w, "lum", v.lum);
  w.end_object();
}

template <class W>
void mixer(W& w, const Mixer& m) {
  w.key("mixer");
  w.begin_object();
  hue_sat_lum(w, "red", m.red);
  hue_sat_lum(w, "orange", m.orange);
  hue_sat_lum(w, "yellow", m.yellow);
  hue_sat_lum(w, "green", m.green);
  hue_sat_lum(w, "aqua", m.aqua);
  hue_sat_lum(w, "blue", m.blue);
  hue_sat_lum(w, "purple", m.purple);
  hue_sat_lum(w, "magenta", m.magenta);
  w.end_object();
}

// The list is an array, so a patch cannot change one entry: it has to bring the whole list. The
// common "range" is written next to the separate hue, sat and lum ranges, with none derived from
// another.
template <class W>
void point_colors(W& w, const std::vector<PointColor>& list) {
  w.key("point_colors");
  w.begin_array();
  for (const PointColor& p : list) {
    w.begin_object();
    number(w, "lum", p.lum);
    number(w, "chroma", p.chroma);
    number(w, "hue", p.hue);
    number(w, "hue_shift", p.hue_shift);
    number(w, "sat_shift", p.sat_shift);
    number(w, "lum_shift", p.lum_shift);
    number(w, "variance", p.variance);
    number(w, "range", p.range);
    number(w, "hue_range", p.hue_range);
    number(w, "sat_range", p.sat_range);
    number(w, "lum_range", p.lum_range);
    w.end_object();
  }
  w.end_array();
}

// Written whatever the treatment is, so a record in color keeps its black and white mix through a
// merge.
template <class W>
void bw_mix(W& w, const BwMix& b) {
  w.key("bw_mix");
  w.begin_object();
  number(w, "red", b.red);
  number(w, "orange", b.orange);
  number(w, "yellow", b.yellow);
  number(w, "green", b.green);
  number(w, "aqua", b.aqua);
  number(w, "blue", b.blue);
  number(w, "purple", b.purple);
  number(w, "magenta", b.magenta);
  w.end_object();
}

// The nested objects let json_merge descend one level further: a patch can set the hue of
// "shadows" alone and keep its sat and lum.
template <class W>
void grading(W& w, const ColorGrading& g) {
  w.key("grading");
  w.begin_object();
  hue_sat_lum(w, "shadows", g.shadows);
  hue_sat_lum(w, "midtones", g.midtones);
  hue_sat_lum(w, "highlights", g.highlights);
  hue_sat_lum(w, "global", g.global);
  number(w, "blending", g.blending);
  number(w, "balance", g.balance);
  w.end_object();
}

// The place of these functions in the source has no effect on the output; record() decides the
// order and writes this section after "enhance".
template <class W>
void calibration(W& w, const Calibration& c) {
  w.key("calibration");
  w.begin_object();
  number(w, "shadows_tint", c.shadows_tint);
  number(w, "red_hue", c.red_hue);
  number(w, "red_sat", c.red_sat);
  number(w, "green_hue", c.green_hue);
  number(w, "green_sat", c.green_sat);
  number(w, "blue_hue", c.blue_hue);
  number(w, "blue_sat", c.blue_sat);
  w.end_object();
}

template <class W>
void effects(W& w, const Effects& e) {
  w.key("effects");
  w.begin_object();
  number(w, "texture", e.texture);
  number(w, "clarity", e.clarity);
  number(w, "dehaze", e.dehaze);
  w.end_object();
}

template <class W>
void vignette(W& w, const Vignette& v) {
  w.key("vignette");
  w.begin_object();
  number(w, "amount", v.amount);
  number(w, "midpoint", v.midpoint);
  number(w, "roundness", v.roundness);
  number(w, "feather", v.feather);
  number(w, "highlights", v.highlights);
  w.key("style");
  w.string(kVignetteStyleNames[static_cast<int>(v.style)]);
  w.end_object();
}

template <class W>
void grain(W& w, const Grain& g) {
  w.key("grain");
  w.begin_object();
  number(w, "amount", g.amount);
  number(w, "size", g.size);
  number(w, "roughness", g.roughness);
  w.key("seed");
  // The seed goes out as an integer, not through f64, so it stays a whole number in both forms.
  w.u32(g.seed);
  w.end_object();
}

template <class W>
void detail_section(W& w, const Detail& d) {
  w.key("detail");
  w.begin_object();
  number(w, "sharpen_amount", d.sharpen_amount);
  number(w, "sharpen_radius", d.sharpen_radius);
  number(w, "sharpen_detail", d.sharpen_detail);
  number(w, "sharpen_masking", d.sharpen_masking);
  number(w, "nr_luminance", d.nr_luminance);
  number(w, "nr_detail", d.nr_detail);
  number(w, "nr_contrast", d.nr_contrast);
  number(w, "nr_color", d.nr_color);
  number(w, "nr_color_detail", d.nr_color_detail);
  number(w, "nr_color_smoothness", d.nr_color_smoothness);
  // Left out when false; detail_and_optics puts the key back for callers that need it in the tree.
  if (d.nr_outliers) flag(w, "nr_outliers", true);
  w.end_object();
}

template <class W>
void optics(W& w, const Optics& o) {
  w.key("optics");
  w.begin_object();
  flag(w, "remove_ca", o.remove_ca);
  flag(w, "lens_profile", o.lens_profile);
  number(w, "profile_distortion", o.profile_distortion);
  number(w, "profile_vignetting", o.profile_vignetting);
  number(w, "defringe_purple_amount", o.defringe_purple_amount);
  number(w, "defringe_purple_hue_lo", o.defringe_purple_hue_lo);
  number(w, "defringe_purple_hue_hi", o.defringe_purple_hue_hi);
  number(w, "defringe_green_amount", o.defringe_green_amount);
  number(w, "defringe_green_hue_lo", o.defringe_green_hue_lo);
  number(w, "defringe_green_hue_hi", o.defringe_green_hue_hi);
  number(w, "distortion", o.distortion);
  number(w, "vignetting", o.vignetting);
  number(w, "vignetting_midpoint", o.vignetting_midpoint);
  number(w, "ca_red", o.ca_red);
  number(w, "ca_blue", o.ca_blue);
  if (o.ai_defringe != 0.0) number(w, "ai_defringe", o.ai_defringe);  // a NaN is written
  // An optional switch has three states: unset leaves the key out, while false and true are both
  // written. Testing the value instead of its presence would lose an explicit false.
  if (o.ai_defringe_on) flag(w, "ai_defringe_on", *o.ai_defringe_on);
  w.end_object();
}

template <class W>
void geometry(W& w, const Geometry& g) {
  w.key("geometry");
  w.begin_object();
  w.key("upright");
  w.string(kUprightNames[static_cast<int>(g.upright)]);
  w.key("guides");
  w.begin_array();
  // A guide is an array of its two end points, so the nesting is a list of pairs of point objects.
  for (const Guide& guide : g.guides) {
    w.begin_array();
    point(w, guide.first);
    point(w, guide.second);
    w.end_array();
  }
  w.end_array();
  // The key is written in either case: an array of numbers when a transform is held, null when it
  // is not.
  w.key("upright_transform");
  if (g.upright_transform) {
    w.begin_array();
    for (double v : *g.upright_transform) w.f64(v);
    w.end_array();
  } else {
    w.null();
  }
  number(w, "vertical", g.vertical);
  number(w, "horizontal", g.horizontal);
  number(w, "rotate", g.rotate);
  number(w, "aspect", g.aspect);
  number(w, "scale", g.scale);
  number(w, "offset_x", g.offset_x);
  number(w, "offset_y", g.offset_y);
  flag(w, "constrain_crop", g.constrain_crop);
  w.end_object();
}

// The rectangle is an object with a key per edge, so a patch may move a single edge. With a base
// x1 of 0.5, a patched x0 of 0.6 gives an inverted rectangle, which merged_with then replaces with
// the base's.
template <class W>
void crop(W& w, const Crop& c) {
  w.key("crop");
  w.begin_object();
  w.key("geometry");
  w.begin_object();
  w.key("rect");
  w.begin_object();
  number(w, "x0", c.geometry.rect.x0);
  number(w, "y0", c.geometry.rect.y0);
  number(w, "x1", c.geometry.rect.x1);
  number(w, "y1", c.geometry.rect.y1);
  w.end_object();
  number(w, "angle", c.geometry.angle);
  w.end_object();
  w.key("aspect");
  // The aspect is a pair of whole numbers in an array, or null when no ratio is set.
  if (c.aspect) {
    w.begin_array();
    w.u32(c.aspect->first);
    w.u32(c.aspect->second);
    w.end_array();
  } else {
    w.null();
  }
  flag(w, "flip_h", c.flip_h);
  flag(w, "flip_v", c.flip_v);
  w.end_object();
}

template <class W>
void brush_stroke(W& w, const BrushStroke& b) {
  w.begin_object();
  points(w, "points", b.points);
  number(w, "size", b.size);
  number(w, "feather", b.feather);
  number(w, "flow", b.flow);
  number(w, "density", b.density);
  flag(w, "erase", b.erase);
  flag(w, "auto_mask", b.auto_mask);
  // Strokes without pressure values carry no key. The values are single precision and go through
  // f32, not widened to f64 here.
  if (!b.pressure.empty()) {
    w.key("pressure");
    w.begin_array();
    for (float p : b.pressure) w.f32(p);
    w.end_array();
  }
  w.end_object();
}

// The list is written even when empty, as a brush shape needs; lens_blur tests for empty lists
// before it calls this.
template <class W>
void brush_strokes(W& w, std::string_view key, const std::vector<BrushStroke>& list) {
  w.key(key);
  w.begin_array();
  for (const BrushStroke& b : list) brush_stroke(w, b);
  w.end_array();
}

// The data is always written; an identifier held in the record is not.
template <class W>
void seg_mask(W& w, const SegMask& m) {
  // Because "grid" is left out, two masks that differ only in it give the same text and
  // fingerprint though operator== tells them apart, and a record that went through merged_with has
  // lost it.
  w.begin_object();
  w.key("side");
  w.u32(m.side);
  w.key("data");
  w.string(m.data);
  // No key stands for the whole photo, so a rectangle is written only when one is held.
  if (m.rect) {
    w.key("rect");
    w.begin_array();
    for (double v : *m.rect) w.f64(v);
    w.end_array();
  }
  w.end_object();
}

// Shared by the Object and Prompt shapes. Without a mask, detail masks or an edge it writes
// nothing, and a NaN edge compares unequal to zero and so is written.
template <class W>
void seg_fields(W& w, const std::optional<SegMask>& seg, const std::vector<SegMask>& detail,
                double edge) {
  if (seg) {
    w.key("seg");
    seg_mask(w, *seg);
  }
  if (!detail.empty()) {
    w.key("detail");
    w.begin_array();
    for (const SegMask& m : detail) seg_mask(w, m);
    w.end_array();
  }
  if (edge != 0.0) number(w, "edge", edge);
}

// The kind comes from the variant's index, so the names must stand in the order of the variant's
// alternatives: index 1 gives "linear". The branches below add the members of the shape held;
// "subject", "sky" and "background" have no branch and consist of the kind alone.
template <class W>
void mask_shape(W& w, const MaskShape& shape) {
  static constexpr std::string_view kKinds[] = {
      "brush",      "linear", "radial", "colorRange", "luminanceRange", "depthRange", "subject",
      "sky",        "background", "object", "prompt", "people", "landscape"};
  w.begin_object();
  w.key("kind");
  w.string(kKinds[shape.index()]);
  if (const auto* b = std::get_if<shape::Brush>(&shape)) {
    brush_strokes(w, "strokes", b->strokes);
  } else if (const auto* l = std::get_if<shape::Linear>(&shape)) {
    w.key("start");
    point(w, l->start);
    w.key("end");
    point(w, l->end);
  } else if (const auto* r = std::get_if<shape::Radial>(&shape)) {
    w.key("center");
    point(w, r->center);
    number(w, "rx", r->rx);
    number(w, "ry", r->ry);
    number(w, "angle", r->angle);
    number(w, "feather", r->feather);
    flag(w, "invert", r->invert);
  } else if (const auto* c = std::get_if<shape::ColorRange>(&shape)) {
    // Each sample is a bare array of its components, without names, so the component order is part
    // of the form.
    w.key("samples");
    w.begin_array();
    for (const OkLab& lab : c->samples) {
      w.begin_array();
      for (double v : lab) w.f64(v);
      w.end_array();
    }
    w.end_array();
    number(w, "refine", c->refine);
  } else if (const auto* lr = std::get_if<shape::LuminanceRange>(&shape)) {
    number(w, "lo", lr->lo);
    number(w, "hi", lr->hi);
    number(w, "lo_feather", lr->lo_feather);
    number(w, "hi_feather", lr->hi_feather);
  } else if (const auto* d = std::get_if<shape::DepthRange>(&shape)) {
    number(w, "lo", d->lo);
    number(w, "hi", d->hi);
    number(w, "feather", d->feather);
  } else if (const auto* o = std::get_if<shape::Object>(&shape)) {
    // The hint points are written even when there are none, the excluded points only when there
    // are some.
    points(w, "hint", o->hint);
    if (!o->exclude.empty()) points(w, "exclude", o->exclude);
    seg_fields(w, o->seg, o->detail, o->edge);
  } else if (const auto* p = std::get_if<shape::Prompt>(&shape)) {
    w.key("text");
    w.string(p->text);
    seg_fields(w, p->seg, p->detail, p->edge);
  } else if (const auto* pe = std::get_if<shape::People>(&shape)) {
    w.key("person");
    w.u32(pe->person);
    w.key("parts");
    w.begin_array();
    for (const std::string& part : pe->parts) w.string(part);
    w.end_array();
  } else if (const auto* la = std::get_if<shape::Landscape>(&shape)) {
    // The key differs from the member's name, since class is a reserved word in C++.
    w.key("class");
    w.string(la->class_name);
  }
  w.end_object();
}

// Most adjustments are written even at zero. The lens blur ones appear only when set, so a mask
// that does not use them has the same text as if they did not exist.
template <class W>
void local_adjustments(W& w, const LocalAdjustments& a) {
  w.begin_object();
  number(w, "temp", a.temp);
  number(w, "tint", a.tint);
  number(w, "exposure", a.exposure);
  number(w, "contrast", a.contrast);
  number(w, "highlights", a.highlights);
  number(w, "shadows", a.shadows);
  number(w, "whites", a.whites);
  number(w, "blacks", a.blacks);
  number(w, "texture", a.texture);
  number(w, "clarity", a.clarity);
  number(w, "dehaze", a.dehaze);
  number(w, "hue", a.hue);
  number(w, "saturation", a.saturation);
  number(w, "sharpness", a.sharpness);
  number(w, "noise", a.noise);
  number(w, "moire", a.moire);
  number(w, "defringe", a.defringe);
  // Zero and negative zero compare equal and are both left out; a NaN compares unequal and is
  // written.
  if (a.lens_blur != 0.0) number(w, "lens_blur", a.lens_blur);
  if (a.lens_blur_off) flag(w, "lens_blur_off", true);
  if (a.lens_blur_outside) flag(w, "lens_blur_outside", true);
  if (a.lens_blur_boost != 0.0) number(w, "lens_blur_boost", a.lens_blur_boost);
  if (a.lens_blur_transition != 0.0) number(w, "lens_blur_transition", a.lens_blur_transition);
  number(w, "color_hue", a.color_hue);
  number(w, "color_sat", a.color_sat);
  number(w, "amount", a.amount);
  w.end_object();
}

template <class W>
void masks(W& w, const std::vector<Mask>& list) {
  w.key("masks");
  w.begin_array();
  for (const Mask& m : list) {
    w.begin_object();
    w.key("id");
    w.u32(m.id);
    w.key("name");
    w.string(m.name);
    flag(w, "visible", m.visible);
    flag(w, "invert", m.invert);
    w.key("components");
    w.begin_array();
    // Components are written in list order, and each carries its own "op" and "invert" next to the
    // mask's own "invert".
    for (const MaskComponent& c : m.components) {
      w.begin_object();
      // Presence is what counts: a name that is set but empty is still written.
      if (c.name) {
        w.key("name");
        w.string(*c.name);
      }
      w.key("op");
      w.string(kMaskOpNames[static_cast<int>(c.op)]);
      flag(w, "invert", c.invert);
      w.key("shape");
      mask_shape(w, c.shape);
      w.end_object();
    }
    w.end_array();
    w.key("adjust");
    local_adjustments(w, m.adjust);
    if (m.refine != 0.0) number(w, "refine", m.refine);
    if (m.on_photo) flag(w, "on_photo", true);
    w.end_object();
  }
  w.end_array();
}

// The lists of masks, spots and red eyes are arrays, so a patch replaces each of them whole, and
// one edited spot means sending all spots.
template <class W>
void spots(W& w, const std::vector<Spot>& list) {
  w.key("spots");
  w.begin_array();
  for (const Spot& s : list) {
    w.begin_object();
    w.key("mode");
    w.string(kSpotModeNames[static_cast<int>(s.mode)]);
    points(w, "points", s.points);
    number(w, "size", s.size);
    number(w, "feather", s.feather);
    number(w, "opacity", s.opacity);
    optional_point(w, "source_offset", s.source_offset);
    w.end_object();
  }
  w.end_array();
}

template <class W>
void red_eye(W& w, const std::vector<RedEye>& list) {
  w.key("red_eye");
  w.begin_array();
  for (const RedEye& r : list) {
    w.begin_object();
    w.key("center");
    point(w, r.center);
    number(w, "rx", r.rx);
    number(w, "ry", r.ry);
    number(w, "pupil_size", r.pupil_size);
    number(w, "darken", r.darken);
    flag(w, "pet", r.pet);
    // Null when no catchlight is placed, in the same way as a spot's source offset.
    optional_point(w, "catchlight", r.catchlight);
    w.end_object();
  }
  w.end_array();
}

template <class W>
void lens_blur(W& w, const LensBlur& b) {
  w.key("lens_blur");
  w.begin_object();
  flag(w, "enabled", b.enabled);
  number(w, "amount", b.amount);
  number(w, "focal_distance", b.focal_distance);
  number(w, "focal_range", b.focal_range);
  if (b.boost != 0.0) number(w, "boost", b.boost);
  // Presence decides, not the number, so a focus mask of 0 is written.
  if (b.focus_mask) {
    w.key("focus_mask");
    w.u32(*b.focus_mask);
  }
  if (!b.focus_strokes.empty()) brush_strokes(w, "focus_strokes", b.focus_strokes);
  if (!b.blur_strokes.empty()) brush_strokes(w, "blur_strokes", b.blur_strokes);
  // The value left out here is 50, not zero. It must equal what the reader assumes for an absent
  // "transition", or the setting would change on a round trip through the tree. The same holds for
  // the other omissions in this section.
  if (b.transition != 50.0) number(w, "transition", b.transition);
  if (b.shape != FocusShape::Auto) {
    w.key("shape");
    w.string(kFocusShapeNames[static_cast<int>(b.shape)]);
  }
  if (b.area) {
    w.key("area");
    w.begin_object();
    w.key("center");
    point(w, b.area->center);
    number(w, "rx", b.area->rx);
    number(w, "ry", b.area->ry);
    w.end_object();
  }
  w.end_object();
}

template <class W>
void enhance(W& w, const Enhance& e) {
  w.key("enhance");
  w.begin_object();
  number(w, "denoise", e.denoise);
  // Three states as for "ai_defringe_on": unset is left out, an explicit false is written.
  if (e.denoise_on) flag(w, "denoise_on", *e.denoise_on);
  flag(w, "raw_details", e.raw_details);
  flag(w, "super_resolution", e.super_resolution);
  w.end_object();
}

// The single place that fixes which sections are written and in what order. That order is part of
// the compact text, so moving a call changes the fingerprint of every record, even when no value
// has changed.
template <class W>
void record(W& w, const DevelopSettings& s) {
  w.begin_object();
  w.key("version");
  w.u32(s.version);
  // A process of 1 is left out and from_value reads the missing key as 1, so the round trip holds.
  // A fresh record has 14 and does carry the key.
  if (s.process != 1) {
    w.key("process");
    w.u32(s.process);
  }
  profile(w, s.profile);
  w.key("treatment");
  w.string(kTreatmentNames[static_cast<int>(s.treatment)]);
  white_balance(w, s.wb);
  light(w, s.light);
  // Since the omitted section was at its defaults, a patch that brings only some "hdr" members can
  // be stored as it is, and the reader fills in the rest.
  if (!Hdr::is_default(s.hdr)) {
    w.key("hdr");
    hdr_members(w, s.hdr);
  }
  curve(w, s.curve);
  color(w, s.color);
  mixer(w, s.mixer);
  point_colors(w, s.point_colors);
  bw_mix(w, s.bw_mix);
  grading(w, s.grading);
  effects(w, s.effects);
  vignette(w, s.vignette);
  grain(w, s.grain);
  detail_section(w, s.detail);
  optics(w, s.optics);
  geometry(w, s.geometry);
  crop(w, s.crop);
  w.key("orientation");
  w.string(kOrientationNames[static_cast<int>(s.orientation)]);
  masks(w, s.masks);
  spots(w, s.spots);
  red_eye(w, s.red_eye);
  lens_blur(w, s.lens_blur);
  enhance(w, s.enhance);
  calibration(w, s.calibration);
  // Names are written as held, in order and with any repeats, so the same names in another order
  // give another fingerprint.
  w.key("disabled_sections");
  w.begin_array();
  for (const std::string& name : s.disabled_sections) w.string(name);
  w.end_array();
  w.end_object();
}

}  // namespace

// nlohmann::json sorts the keys of an object, so the tree does not keep the order in which
// record() writes; only the compact text does.
nlohmann::json DevelopSettings::to_value(const DevelopSettings& s) {
  TreeWriter w;
  record(w, s);
  return w.take();
}

nlohmann::json Hdr::serialize_value(const Hdr& h) {
  TreeWriter w;
  hdr_members(w, h);
  return w.take();
}

std::string DevelopSettings::text(const DevelopSettings& s) {
  TextWriter w;
  record(w, s);
  return w.text();
}

// Hashes the text and not the record's memory, so only written members count: records that differ
// in something the writers leave out, such as a mask's "grid", share a fingerprint.
std::uint64_t DevelopSettings::fingerprint(const DevelopSettings& s) {
  TextWriter w;
  record(w, s);
  // The standard 64-bit FNV offset basis; the multiplier below is the matching FNV prime.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : w.text()) {
    // Without the cast a byte above 127 could be sign-extended where char is signed: 0xC3 would
    // become -61 and flip the upper 56 bits too, giving a different hash on platforms where char
    // is unsigned.
    h ^= static_cast<unsigned char>(c);
    // The XOR comes before the multiplication, which makes this FNV-1a and not FNV-1. The product
    // wraps modulo 2^64, which is defined for unsigned types.
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace sandrel_develop
