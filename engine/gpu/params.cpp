/*
 * Turns a develop recipe into the numbers the shader reads, entirely on the CPU and with no state
 * kept between calls. A client preset goes through preset_recipe first, because build_params takes
 * the recipe as final and derives everything from it. Most sliders are copied through unscaled,
 * while grading, calibration and background values are scaled and bounded here. The tone table is
 * built last: each point curve is sampled by curve_table, then tone_table chains the samples into
 * one lookup per channel.
 */
#include "engine/gpu/params.h"

#include <algorithm>
#include <cmath>

#include "engine/auto_expo.h"

namespace engine::gpu {

namespace {

// min/max rather than std::clamp: the bounds of the split points are derived and must never
// trip clamp's precondition, and a stray NaN then falls to a bound instead of passing through.
float clampf(float x, float lo, float hi) { return std::min(std::max(x, lo), hi); }

// Band i lands in vector i / 4, component i % 4, so band 5 is the second component of the second
// vector.
void put_bands(std::array<Vec4, 2>& out, const std::array<float, 8>& bands) {
  for (std::size_t i = 0; i < 8; ++i) out[i / 4][i % 4] = bands[i];
}

// One colour-grading zone: the tint from hue and saturation, and the luminance term.
Vec4 grade_zone(float hue, float saturation, float luminance, float gain) {
  constexpr float kPi = 3.14159265358979323846f;
  // fmod keeps the sign of its input, so a hue of -30 stays -30 and needs the added turn to become
  // 330.
  float h = std::fmod(hue, 360.0f);
  if (h < 0.0f) h += 360.0f;
  h = h * (kPi / 180.0f);
  const float third = 120.0f * (kPi / 180.0f);
  // Three cosines 120 degrees apart sum to zero, so the tint shifts colour without lifting the
  // channels' average; subtracting the mean removes rounding residue. Hue 0 at saturation 100 with
  // gain 0.22 gives 0.22, -0.11, -0.11.
  const float c[3] = {std::cos(h), std::cos(h - third), std::cos(h - 2.0f * third)};
  const float mean = (c[0] + c[1] + c[2]) / 3.0f;
  const float s = clampf(saturation / 100.0f, 0.0f, 1.0f);
  return {(c[0] - mean) * s * gain, (c[1] - mean) * s * gain, (c[2] - mean) * s * gain,
          clampf(luminance / 100.0f, -1.0f, 1.0f) * 0.16f};
}

// Linear interpolation in a 256-entry table at x (0..1).
float table_at(const std::array<float, 256>& t, float x) {
  const float u = clampf(x, 0.0f, 1.0f) * 255.0f;
  const std::size_t j = std::min<std::size_t>(static_cast<std::size_t>(std::floor(u)), 255);
  const float f = u - static_cast<float>(j);
  // At x = 1, j is 255 and f is 0; capping j at 254 before adding 1 keeps the second read inside
  // the table.
  return (1.0f - f) * t[j] + f * t[std::min<std::size_t>(j, 254) + 1];
}

}  // namespace

std::array<Vec4, 256> tone_table(const Recipe& r) {
  const std::array<float, 256> master = xmp::curve_table(r.tone_curve);
  const std::array<float, 256> red = xmp::curve_table(r.curve_red);
  const std::array<float, 256> green = xmp::curve_table(r.curve_green);
  const std::array<float, 256> blue = xmp::curve_table(r.curve_blue);

  const bool parametric =
      std::fabs(r.parametric_shadows) >= 0.001f || std::fabs(r.parametric_darks) >= 0.001f ||
      std::fabs(r.parametric_lights) >= 0.001f || std::fabs(r.parametric_highlights) >= 0.001f;
  // Each split is held at least 0.1 above the one before, and the caps leave room for that: splits
  // of 70, 50 and 60 become 0.6, 0.7 and 0.8.
  const float s1 = clampf(r.split_shadows / 100.0f, 0.1f, 0.6f);
  const float s2 = clampf(r.split_midtones / 100.0f, s1 + 0.1f, 0.75f);
  const float s3 = clampf(r.split_highlights / 100.0f, s2 + 0.1f, 0.9f);

  std::array<Vec4, 256> out{};
  for (std::size_t i = 0; i < 256; ++i) {
    float v = static_cast<float>(i) / 255.0f;
    if (parametric) {
      // Shadows fade from full weight at black to none at s2, and highlights mirror that up to
      // white; darks and lights are tents peaking at s1 and s3. The max calls keep the divisors
      // above zero.
      const float ws = clampf(1.0f - v / std::max(s2, 0.01f), 0.0f, 1.0f);
      const float wd = 1.0f - std::min(1.0f, std::fabs(v - s1) / std::max(s2, 0.01f));
      const float wl = 1.0f - std::min(1.0f, std::fabs(v - s3) / std::max(1.0f - s1, 0.01f));
      const float wh = clampf((v - s2) / std::max(1.0f - s2, 0.01f), 0.0f, 1.0f);
      const float amount = r.parametric_shadows * ws * ws + r.parametric_darks * wd * wd +
                           r.parametric_lights * wl * wl + r.parametric_highlights * wh * wh;
      // The factor 4v(1 - v) is 1 at mid-grey and 0 at both ends, so black and white stay fixed.
      // At v = 0.5 an amount of 50 adds 0.11.
      v = clampf(v + 0.0022f * 4.0f * v * (1.0f - v) * amount, 0.0f, 1.0f);
    }
    // The order matters: the channel curves take the master curve's output as input, not v. These
    // values fall between table entries, hence the interpolation.
    const float y = table_at(master, v);
    out[i] = {table_at(red, y), table_at(green, y), table_at(blue, y), 0.0f};
  }
  return out;
}

Params build_params(const Recipe& r, std::uint32_t width, std::uint32_t height,
                    const Strengths& strengths) {
  Params p;
  p.dims = {static_cast<float>(width), static_cast<float>(height), r.temperature, r.tint};
  p.tone = {r.exposure, r.contrast, r.highlights, r.shadows};
  p.tone2 = {r.whites, r.blacks, r.clarity, r.texture};
  p.misc = {r.dehaze, r.vibrance, r.saturation, r.vignette_amount};
  p.vig = {r.vignette_midpoint / 100.0f, r.vignette_feather / 100.0f, r.grayscale ? 1.0f : 0.0f,
           clampf(r.grade_balance / 100.0f, -1.0f, 1.0f)};
  put_bands(p.hue, r.hsl_hue);
  put_bands(p.sat, r.hsl_saturation);
  put_bands(p.lum, r.hsl_luminance);
  put_bands(p.gray, r.gray_mix);
  for (std::size_t i = 0; i < 16; ++i) p.k[i / 4][i % 4] = strengths[i];

  p.cg_sh = grade_zone(r.grade_shadow_hue, r.grade_shadow_sat, r.grade_shadow_lum, 0.22f);
  p.cg_mid = grade_zone(r.grade_midtone_hue, r.grade_midtone_sat, r.grade_midtone_lum, 0.2f);
  p.cg_hi = grade_zone(r.grade_highlight_hue, r.grade_highlight_sat, r.grade_highlight_lum, 0.22f);
  p.cg_glob = grade_zone(r.grade_global_hue, r.grade_global_sat, r.grade_global_lum, 0.18f);

  // With hue and saturation sliders at zero the three rows form the identity matrix. A red hue of
  // 100 makes the first row 1, -0.12, 0.036; its fourth slot carries the shadow tint, not a matrix
  // term.
  p.cal_r = {1.0f + (r.red_saturation / 100.0f) * 0.22f, -(r.red_hue / 100.0f) * 0.12f,
             (r.red_hue / 100.0f) * 0.12f * 0.3f, (r.shadow_tint / 100.0f) * 0.1f};
  p.cal_g = {(r.green_hue / 100.0f) * 0.12f * 0.5f, 1.0f + (r.green_saturation / 100.0f) * 0.22f,
             -(r.green_hue / 100.0f) * 0.12f * 0.5f, 0.0f};
  p.cal_b = {-(r.blue_hue / 100.0f) * 0.12f * 0.3f, (r.blue_hue / 100.0f) * 0.12f,
             1.0f + (r.blue_saturation / 100.0f) * 0.22f, 0.0f};

  // The subject correction is not applied on the GPU: its slot stays empty.
  p.mask_subj = {0.0f, 0.0f, 0.0f, 0.0f};
  // Without a background correction both vectors keep their zero initial values, so the on flag
  // reads 0.
  if (r.has_background_local) {
    const LocalLight& b = r.background_local;
    // Dehaze has no slot of its own here and is folded into clarity before the clamp: clarity 80
    // with dehaze 50 gives 110, held to 100.
    p.mask_bg = {1.0f, clampf(b.exposure, -2.5f, 2.5f),
                 clampf(b.clarity + 0.6f * b.dehaze, -100.0f, 100.0f),
                 clampf(b.shadows, -100.0f, 100.0f)};
    p.mask_bg_tone = {clampf(b.highlights, -100.0f, 100.0f), clampf(b.whites, -100.0f, 100.0f),
                      clampf(b.blacks, -100.0f, 100.0f), clampf(b.contrast, -100.0f, 100.0f)};
  }
  // The second value assumes one photo pixel per delivered pixel; a caller that will reduce the
  // photo sets it after this call.
  p.sharp = {clampf(r.sharpness / 100.0f, 0.0f, 1.5f), 1.0f, 0.0f, 0.0f};
  p.tone_lut = tone_table(r);
  return p;
}

Recipe preset_recipe(const Recipe& preset, std::span<const std::uint8_t> rgba, std::uint32_t width,
                     std::uint32_t height) {
  const bool all_set =
      std::all_of(preset.keys_present.begin(), preset.keys_present.end(), [](bool b) { return b; });
  // Only the photo's measure depends on this condition; auto_tone below runs in either case.
  const auto photo = auto_expo::apply_if_enabled(rgba, width, height, preset.auto_tone && !all_set);
  return auto_expo::auto_tone(preset, photo);
}

}  // namespace engine::gpu

namespace engine::xmp {

std::array<float, 256> curve_table(std::span<const CurvePoint> points) {
  std::array<float, 256> out{};
  auto near = [](float a, float b) { return std::fabs(a - b) <= 0.001f; };
  // Fewer than two points count as no curve, so a lone point gives the identity rather than a
  // constant.
  const bool identity = points.size() < 2 ||
                        (points.size() == 2 && near(points[0].x, 0.0f) && near(points[0].y, 0.0f) &&
                         near(points[1].x, 255.0f) && near(points[1].y, 255.0f));
  if (identity) {
    for (std::size_t i = 0; i < 256; ++i) out[i] = static_cast<float>(i) / 255.0f;
    return out;
  }

  // Knots in the given order; a point that repeats the previous input adds nothing.
  std::vector<float> x, y;
  float last_input = 0.0f;
  for (const CurvePoint& pt : points) {
    // The comparison is with the last point kept, so the first of several points at one input
    // wins. Inputs must ascend, since the end tests and the segment search below rely on it.
    if (!x.empty() && std::fabs(pt.x - last_input) <= 0.001f) continue;
    last_input = pt.x;
    x.push_back(pt.x / 255.0f);
    y.push_back(pt.y / 255.0f);
  }
  const std::size_t n = x.size();
  // Reached when all the points share one input: the curve is then flat at the first point's
  // output. Past here n is at least 2, which the slope arrays need.
  if (n == 1) {
    out.fill(std::min(std::max(y[0], 0.0f), 1.0f));
    return out;
  }

  std::vector<float> d(n - 1), m(n);
  for (std::size_t k = 0; k + 1 < n; ++k) {
    d[k] = (y[k + 1] - y[k]) / std::max(x[k + 1] - x[k], 1e-5f);
  }
  m[0] = d[0];
  m[n - 1] = d[n - 2];
  for (std::size_t k = 1; k + 1 < n; ++k) {
    // A knot where the slope changes sign or is zero on one side gets a flat tangent, so the curve
    // does not overshoot a peak or dip.
    m[k] = d[k - 1] * d[k] <= 0.0f ? 0.0f : (d[k - 1] + d[k]) / 2.0f;
  }
  for (std::size_t k = 0; k + 1 < n; ++k) {
    // A level segment needs both tangents at zero to stay level, and skipping it avoids dividing
    // by a near-zero slope.
    if (std::fabs(d[k]) < 1e-6f) {
      m[k] = 0.0f;
      m[k + 1] = 0.0f;
      continue;
    }
    const float a = m[k] / d[k];
    const float b = m[k + 1] / d[k];
    const float len = std::hypot(a, b);
    // Tangents too steep for their segment would make it overshoot, so the pair is scaled back to
    // length 3: ratios of 4 and 3 have length 5 and become 2.4 and 1.8.
    if (len > 3.0f) {
      m[k] *= 3.0f / len;
      m[k + 1] *= 3.0f / len;
    }
  }

  for (std::size_t i = 0; i < 256; ++i) {
    const float p = static_cast<float>(i) / 255.0f;
    float v;
    // Outside the knots the end outputs are held, not extrapolated.
    if (p <= x[0]) {
      v = y[0];
    } else if (p >= x[n - 1]) {
      v = y[n - 1];
    } else {
      // The search stops at k = n - 2 at the latest, so knot k + 1 exists.
      std::size_t k = 0;
      while (k + 2 < n && x[k + 1] < p) ++k;
      const float h = std::max(x[k + 1] - x[k], 1e-5f);
      const float s = (p - x[k]) / h;
      const float s2 = s * s;
      const float s3 = s2 * s;
      // Cubic Hermite blend of the two knots' outputs and tangents; h converts slopes per unit of
      // input to the segment's own 0..1 scale. Points (0, 0) and (255, 128) give a straight line,
      // with entry 200 about 0.394.
      v = (2.0f * s3 - 3.0f * s2 + 1.0f) * y[k] + (s3 - 2.0f * s2 + s) * h * m[k] +
          (3.0f * s2 - 2.0f * s3) * y[k + 1] + (s3 - s2) * h * m[k + 1];
    }
    out[i] = std::min(std::max(v, 0.0f), 1.0f);
  }
  return out;
}

}  // namespace engine::xmp
