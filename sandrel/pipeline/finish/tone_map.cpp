/*
 * Builds a ToneMap once per render from the settings, frame and source, so later work can read
 * ready scalars and tables. ToneMap::make runs the sections in order and hands grain, vignette,
 * curves and sharpening radius to the helpers above it. Some steps feed later ones: the grain
 * mapping is needed to decide on grain, and the HDR peak must be known before the tone table is
 * built and lifted. Sliders are mostly divided by 100, with extra scaling chosen by the process
 * version.
 */
#include "sandrel/pipeline/finish/tone_map.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>
#include <utility>

#include "base/saturate.h"
#include "sandrel/color/color.h"
#include "sandrel/color/spline.h"
#include "sandrel/pipeline/finish/base_lut.h"
#include "sandrel/pipeline/kernel_settings.h"
#include "tovira/cms/maths.h"
#include "tovira/develop/crystal.h"

namespace sandrel_pipeline {

namespace {

using sandrel_develop::DevelopSettings;
namespace vt = tovira_develop::tone;

// An empty list counts as identity, since all_of is true for no elements. A NaN coordinate fails
// the comparison and makes the curve count as shaped.
bool tone_points_identity(const std::vector<sandrel_develop::Point>& points) {
  return std::all_of(points.begin(), points.end(),
                     [](const sandrel_develop::Point& p) { return std::abs(p.x - p.y) < 1e-9; });
}

std::vector<float> sampled_spline(const std::vector<sandrel_develop::Point>& points) {
  std::vector<std::pair<double, double>> knots;
  knots.reserve(points.size());
  for (const auto& p : points) knots.emplace_back(p.x, p.y);
  const auto spline = sandrel_color::spline::Spline::make(knots);
  std::vector<float> table(vt::kCurveTableSize);
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The divisor is the last index of a 1024-entry table, so the final entry samples the spline
    // at exactly 1.0. It must change together with kCurveTableSize.
    table[i] = static_cast<float>(spline.eval(static_cast<double>(static_cast<float>(i) / 1023.0f)));
  }
  return table;
}

std::optional<finish::CurveTables> tone_curve_tables(const DevelopSettings& s,
                                                     const tovira_develop::KernelSettings& ks) {
  const auto& c = s.curve;
  // NaN differs from 0.0, so a NaN slider also takes the path that builds tables.
  const bool parametric = c.highlights != 0.0 || c.lights != 0.0 || c.darks != 0.0 || c.shadows != 0.0;
  if (!parametric && tone_points_identity(c.master) && tone_points_identity(c.red) &&
      tone_points_identity(c.green) && tone_points_identity(c.blue)) {
    return std::nullopt;
  }
  std::vector<float> base = vt::parametric_curve_lut(ks.curve).table;
  // The master curve goes onto the parametric one first, and the result is the base for the three
  // channels. Composition is not commutative, so swapping these steps would change the picture.
  if (!tone_points_identity(c.master)) {
    base = tovira_cms::curve::compose(sampled_spline(c.master), base, vt::kCurveTableSize);
  }
  finish::CurveTables tables;
  const std::vector<sandrel_develop::Point>* channels[3] = {&c.red, &c.green, &c.blue};
  for (std::size_t k = 0; k < 3; ++k) {
    tables.rgb[k] = tone_points_identity(*channels[k])
                        ? base
                        : tovira_cms::curve::compose(sampled_spline(*channels[k]), base,
                                                     vt::kCurveTableSize);
  }
  return tables;
}

// Output pixel (px, py) of a W x H render to normalised oriented-photo coordinates: mirror,
// crop, then the straighten rotation about the oriented centre.
std::array<double, 6> grain_frame(const geometry::Frame& f, double W, double H) {
  const double ow = f.ow, oh = f.oh;
  const auto& r = f.crop.rect;
  // Scale and offset are in photo pixels per output pixel. With ow = 600, W = 600 and a crop from
  // 0.25 to 0.75, sx is 0.5 and tx is 150.
  double sx = ow * (r.x1 - r.x0) / W, tx = ow * r.x0;
  double sy = oh * (r.y1 - r.y0) / H, ty = oh * r.y0;
  // Mirroring moves the origin to the far edge and reverses the step. The offset must be updated
  // while sx is still positive: 150 + 0.5 * 600 = 450, then sx = -0.5.
  if (f.flip_h) {
    tx += sx * W;
    sx = -sx;
  }
  if (f.flip_v) {
    ty += sy * H;
    sy = -sy;
  }
  const double theta = -f.crop.angle * std::numbers::pi / 180.0;
  const double c = std::cos(theta), s = std::sin(theta);
  // The rotation is done in pixels and normalised afterwards. Rotating normalised coordinates
  // would skew a photo that is not square.
  const double ex = ow / 2.0 + c * (tx - ow / 2.0) - s * (ty - oh / 2.0);
  const double ey = oh / 2.0 + s * (tx - ow / 2.0) + c * (ty - oh / 2.0);
  // The layout is by column: u = a[0]x + a[2]y + a[4] and v = a[1]x + a[3]y + a[5]. A zero
  // dimension yields non-finite entries, which grain_for rejects.
  return {c * sx / ow, s * sx / oh, -s * sy / ow, c * sy / oh, ex / ow, ey / oh};
}

finish::GrainParams grain_for(const ToneMapInputs& in, const std::array<double, 6>& affine, bool effects) {
  const DevelopSettings& s = in.settings;
  const double ow = in.frame.ow, oh = in.frame.oh;
  const bool usable = effects && std::isfinite(in.out_long) && in.out_long > 0.0 && std::isfinite(ow) &&
                      std::isfinite(oh) && std::max(ow, oh) > 0.0 &&
                      std::all_of(affine.begin(), affine.end(), [](double v) { return std::isfinite(v); });
  if (!usable) return finish::NoGrain{};
  const auto& g = s.grain;
  if (s.process <= 6) {
    // Written as a negation so that a NaN amount also means no grain.
    if (!(g.amount > 0.0)) return finish::NoGrain{};
    finish::ClassicGrain classic;
    classic.amount = static_cast<float>(g.amount / 100.0 * 0.13);
    // Grain size follows the output's long side, so it keeps its proportion to the picture. The
    // floor holds it at 0.6 in small renders: size 25 gives 0.72 at 600 but 0.36, raised to 0.6,
    // at 300.
    classic.size = static_cast<float>(std::max(0.6, (g.size / 100.0 * 0.0024 + 0.0006) * in.out_long));
    classic.roughness = static_cast<float>(g.roughness / 100.0);
    classic.seed = g.seed;
    return classic;
  }
  const tovira_develop::Grain kg{g.amount, g.size, g.roughness, g.seed};
  // An empty result from the builder means no grain, the same outcome as unusable geometry.
  if (auto crystal = tovira_develop::crystal::build_grain(kg, in.out_long, !in.grain_flag)) {
    return *std::move(crystal);
  }
  return finish::NoGrain{};
}

finish::VignetteParams vignette_for(const DevelopSettings& s, bool effects) {
  finish::VignetteParams v;
  const auto& in = s.vignette;
  // The default-constructed parameters are the "no vignette" value, so the other sliders have no
  // effect while the amount is zero.
  if (!effects || in.amount == 0.0) return v;
  v.amount = static_cast<float>(in.amount / 100.0);
  v.start = static_cast<float>(0.15 + 0.95 * in.midpoint / 100.0);
  v.width = static_cast<float>(0.05 + 1.1 * in.feather / 100.0);
  const double r = in.roundness / 100.0;
  // Roundness -1, 0 and 1 map to a mix of 0, 0.5 and 1. The power stays at 2 for positive
  // roundness and climbs to 8 at -1.
  v.aspect_mix = static_cast<float>(std::clamp((r + 1.0) / 2.0, 0.0, 1.0));
  v.power = static_cast<float>(r >= 0.0 ? 2.0 : 2.0 - 6.0 * r);
  v.highlights = static_cast<float>(in.highlights / 100.0);
  v.style = static_cast<std::uint8_t>(in.style);
  return v;
}

float sharpen_radius_gain(const ToneMapInputs& in) {
  const double r = in.settings.detail.sharpen_radius;
  // A non-finite radius acts as a radius of 1. Others are held between 0.1 and 10.
  const double scaled = std::isfinite(r) ? std::clamp(r, 0.1, 10.0) * in.out_long : in.out_long;
  std::uint64_t long_side = base::saturate_cast<std::uint64_t>(std::max(in.frame.ow, in.frame.oh));
  // The larger of frame and full-resolution source is the reference, so a reduced source does not
  // widen the radius. The 1 keeps the division below defined for an empty frame.
  long_side = std::max<std::uint64_t>({long_side, in.source.full_res_long.value_or(0), 1});
  return vt::nyquist_gain(static_cast<float>(scaled / static_cast<double>(long_side)));
}

}  // namespace

ToneMap ToneMap::make(const ToneMapInputs& in) {
  const DevelopSettings& s = in.settings;
  const tovira_develop::KernelSettings ks = kernel_settings(s);
  ToneMap t;

  // Effects.
  const bool effects = DevelopSettings::section_enabled(s, "effects");
  if (effects) {
    t.clarity = static_cast<float>(s.effects.clarity / 100.0);
    t.dehaze = static_cast<float>(s.effects.dehaze / 100.0);
    t.texture = static_cast<float>(s.effects.texture / 100.0);
    // Positive texture keeps its full strength; just the negative side is softened, -0.5 becoming
    // -0.335.
    if (t.texture < 0.0f && s.process >= 13) t.texture *= 0.67f;
  }

  // Grain frame and grain.
  const double W = static_cast<double>(in.width), H = static_cast<double>(in.height);
  t.grain_affine = grain_frame(in.frame, W, H);
  t.grain = grain_for(in, t.grain_affine, effects);

  // Peak.
  if (s.hdr.enabled) {
    // The peak therefore lies between 1 and 32. The finiteness test comes first because std::clamp
    // would hand a NaN straight back.
    const double max_ev = std::isfinite(s.hdr.max_ev) ? std::clamp(s.hdr.max_ev, 0.0, 5.0) : 3.0;
    t.peak = static_cast<float>(std::exp2(max_ev));
  }

  // Calibration.
  if (DevelopSettings::section_enabled(s, "calibration")) {
    t.calibration = ks.calibration.matrix();
    t.shadow_tint = static_cast<float>(s.calibration.shadows_tint / 100.0);
  }

  // Tone core, light operators, look table and colour operations.
  const vt::CameraTone* camera_tone = in.source.camera_tone ? &*in.source.camera_tone : nullptr;
  t.tone_lut = tone::base_lut(s, in.source.camera_look, camera_tone, t.peak);
  // Both conditions are needed: a source without the camera look keeps its curve even when it
  // records a white.
  if (in.source.camera_look && in.source.clip_white) {
    // The sensor's white is the brightest the picture shows. Lowered whites keep the distance
    // they put between the curve and the peak: the lift is what the curve with whites 0 lacks.
    float reached = t.tone_lut.lookup(*in.source.clip_white);
    if (s.light.whites < 0.0) {
      // Whites are reset on a copy to measure what the neutral curve reaches. If that is 0.93 of a
      // peak of 1 and the lowered curve gives 0.85, the lift is 0.07, not 0.15, so the slider
      // still darkens.
      DevelopSettings open = s;
      open.light.whites = 0.0;
      reached = tone::base_lut(open, true, camera_tone, t.peak).lookup(*in.source.clip_white);
    }
    // This changes the table in place, so the lookup for reached has to come before it.
    vt::lift_to_white(t.tone_lut, *in.source.clip_white, t.peak - reached,
                      std::max(s.light.whites, 0.0), t.peak);
  }
  t.light_ops = vt::amount_tables(ks, in.source.camera_look, camera_tone != nullptr);
  if (s.profile.id.starts_with("lut:")) {
    t.look = tovira_develop::lut::find_registered(s.profile.id);
    // The amount is set just when the look is found, and may go up to 2, twice the table's full
    // strength.
    if (t.look) t.look_amount = static_cast<float>(std::clamp(s.profile.amount / 100.0, 0.0, 2.0));
  }
  t.color_ops = tovira_develop::color::ColorOps::from_settings(ks);
  // Newer processes weaken the first two values of the last wheel and leave its remaining values
  // alone.
  if (t.color_ops.grading != 0 && s.process >= 13) {
    t.color_ops.wheels[3][0] *= 0.45f;
    t.color_ops.wheels[3][1] *= 0.45f;
  }

  t.curves = tone_curve_tables(s, ks);
  t.vignette = vignette_for(s, effects);

  // Output space.
  const sandrel_color::RgbSpace& space = finish::rgb_space(in.output_space);
  t.out_matrix = sandrel_color::rgb_to_rgb(sandrel_color::RgbSpace::REC2020, space).to_f32();
  t.out_trc = finish::output_trc(in.output_space);
  if (in.output_space == OutputSpace::Srgb) {
    t.out_luma = {0.2126f, 0.7152f, 0.0722f};
  } else {
    const auto y = sandrel_color::rgb_to_xyz(space).to_f32();
    // Entries 3 to 5 are the middle row of the RGB to XYZ matrix, the one that yields Y, and so
    // the luminance weights.
    t.out_luma = {y[3], y[4], y[5]};
  }

  // Highlights and shadows.
  t.highlights = static_cast<float>(s.light.highlights / 100.0);
  float sh = static_cast<float>(s.light.shadows / 100.0);
  if (s.process >= 13) {
    // Clamping before the curve bounds the result to 1 / 2.33, about 0.43, either way. NaN
    // survives both steps and is zeroed after them. Older processes skip all of this and keep the
    // plain quotient.
    sh = std::clamp(sh, -1.0f, 1.0f);
    sh = sh / (1.33f * std::abs(sh) + 1.0f);
    if (!std::isfinite(sh)) sh = 0.0f;
  }
  t.shadows = sh;

  // Sharpening.
  t.sharpen = static_cast<float>(s.detail.sharpen_amount / 150.0);
  t.sharpen_mask = static_cast<float>(s.detail.sharpen_masking / 100.0);
  // The order of arguments matters: std::max returns its first one when the second is NaN, so NaN
  // detail becomes 0, as negative detail does.
  const double d = std::max(0.0, s.detail.sharpen_detail / 100.0);
  // The limit grows exponentially: 0.03 at 0, about 0.21 at 0.5 and 1.5 at 1, where the cap joins
  // without a jump.
  t.sharpen_limit = d > 1.0 ? 1.5f : static_cast<float>(0.03 * std::pow(50.0, d));
  t.sharpen_gain = sharpen_radius_gain(in);
  t.sharpen_v3 = s.process >= 3;

  const float refine = static_cast<float>(s.curve.refine_saturation / 100.0);
  // Limits the value to 0..1, and NaN becomes 0 for the same reason as the sharpening detail.
  t.refine_sat = refine > 1.0f ? 1.0f : std::max(0.0f, refine);

  // Exposure.
  t.ev = static_cast<float>(s.light.exposure);
  t.gain = std::exp2(t.ev);
  // Both forms are kept: air_pre without the exposure gain, air with it.
  t.air_pre = in.air;
  t.air = in.air * t.gain;

  if (in.frame.view) {
    const auto& v = *in.frame.view;
    t.view = {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.full_w),
              static_cast<float>(v.full_h)};
  } else {
    // Without a window the render is the whole picture, so it starts at the origin and spans its
    // own size.
    t.view = {0.0f, 0.0f, static_cast<float>(W), static_cast<float>(H)};
  }
  t.size = {in.width, in.height};
  t.out_long = in.out_long;
  t.grain_extent = {in.frame.ow, in.frame.oh};
  return t;
}

}  // namespace sandrel_pipeline
