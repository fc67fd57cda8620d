/*
 * Turns the settings into a flat parameter record and applies that record to one pixel at a time.
 * A pixel goes to OkLab, then through the mixer, point colours, vibrance, saturation, local hue
 * and the black-and-white mix in that order, and leaves through the grading wheels, which also
 * convert back to RGB. Each step works on the values left by the one before, so reordering them
 * changes the picture. When nothing depends on hue, a shorter path scales a and b directly. Hues
 * are OkLab angles in radians throughout, with wheel degrees converted when the record is built.
 */
#include <algorithm>
#include <cmath>
#include <string_view>

#include "tovira/develop/color.h"

namespace tovira_develop::color {
namespace {

constexpr float kPi = 3.14159265f;
constexpr float kTwoPi = 6.28318531f;

float smoothstep(float e0, float e1, float x) {
  // The edges must differ, or this divides by zero.
  const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// The angle brought into -pi..pi.
float wrap(float a) {
  float r = std::fmod(a + kPi, kTwoPi);
  // fmod can return a negative remainder; lifting it by one turn keeps the result in range. An
  // angle of 3.5 comes out as about -2.78.
  if (r < 0.0f) r += kTwoPi;
  return r - kPi;
}

float non_negative(float a) { return a < 0.0f ? a + kTwoPi : a; }

const std::array<float, 8>& band_hues() {
  static const std::array<float, 8> hues = [] {
    std::array<float, 8> h{};
    const double degrees[8] = {0, 30, 60, 120, 180, 225, 270, 315};
    // Wheel degrees do not map evenly to OkLab hues, so the gaps between neighbouring bands differ
    // and are measured in band_weights.
    for (std::size_t i = 0; i < 8; ++i) h[i] = hue_to_rgb(degrees[i]);
    return h;
  }();
  return hues;
}

// A settings percentage as a fraction; NaN reads as the setting's default.
float fraction(double percent, double fallback = 0.0) {
  return static_cast<float>((std::isnan(percent) ? fallback : percent) / 100.0);
}

bool monochrome(const KernelSettings& s) {
  const std::string_view id = s.profile.id;
  return s.treatment == Treatment::Bw || id == "sd.mono" || id.starts_with("sd.bw.");
}

// The vibrance factor of a pixel whose chroma relative to 0.22, capped at 1, is `relative`, at
// hue h (read only for positive vibrance, which spares skin tones).
float vibrance_factor(float vibrance, float relative, float h, float skin_hue) {
  // The boost fades to nothing as relative reaches 1. With vibrance 0.5 and relative 0.5 the
  // factor is 1.15 far from the skin hue and 1.06 right on it, where skin drops to 0.4.
  const float low = 1.0f - relative;
  float skin = 1.0f;
  if (vibrance > 0.0f) {
    const float q = wrap(h - skin_hue) / 0.35f;
    skin = 1.0f - 0.6f * std::exp(-(q * q));
  }
  return std::max(1.0f + vibrance * low * low * skin * 1.2f, 0.0f);
}

}  // namespace

std::array<float, 8> band_weights(float h) {
  const auto& hues = band_hues();
  std::array<float, 8> w{};
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t j = (i + 1) % 8;
    const float span = non_negative(wrap(hues[j] - hues[i]));
    // Both distances run forward from band i, so the segment that crosses the -pi/pi seam needs no
    // special case.
    const float d = non_negative(wrap(h - hues[i]));
    if (d <= span) {
      const float t = d / span;
      // A cosine crossfade whose two weights sum to 1: a quarter of the way along gives about
      // 0.854 and 0.146.
      const float s = 0.5f - 0.5f * std::cos(kPi * t);
      w[i] += 1.0f - s;
      w[j] += s;
      // A hue exactly on a band centre ends one segment and starts the next; without the break it
      // could be counted twice.
      break;
    }
  }
  return w;
}

PointK PointK::make(const PointColor& p) {
  // Clamps and divisions in doubles (a NaN stays NaN), the constant factors in floats.
  auto capped = [](double v, double lo, double hi, double scale) {
    // The argument order matters: std::max(v, lo) returns a NaN v, while std::max(lo, v) would
    // return lo.
    return static_cast<float>(v > hi ? hi / scale : std::max(v, lo) / scale);
  };
  PointK k;
  k.l = static_cast<float>(p.lum);
  k.c = static_cast<float>(std::isnan(p.chroma) ? 0.0 : std::max(p.chroma, 0.0));
  k.h = static_cast<float>(p.hue) * 0.017453292f;
  k.hue_shift = 0.5f * capped(p.hue_shift, -100.0, 100.0, 100.0);
  k.sat_scale = capped(p.sat_shift, -100.0, 100.0, 100.0) * 1.0f;
  k.lum_shift = 0.2f * capped(p.lum_shift, -100.0, 100.0, 100.0);
  k.k = 0.8f * capped(p.variance, -100.0, 100.0, 100.0);
  const double range = p.range > 100.0 ? 2.0 : std::max(p.range, 0.0) / 50.0;
  // The 0.05 floor keeps the window widths above zero, so the smoothstep edges in weight() stay
  // apart. Range 50 gives s = 1; with hue_range 50 the hue width is then 0.4 radian, full strength
  // up to 0.2 and none from 0.4.
  const float s = static_cast<float>(std::max(range, 0.05));
  k.hue_width = s * (0.1f + 0.6f * capped(p.hue_range, 0.0, 100.0, 100.0));
  k.chroma_width = s * (0.02f + 0.12f * capped(p.sat_range, 0.0, 100.0, 100.0));
  k.lum_width = s * (0.05f + 0.4f * capped(p.lum_range, 0.0, 100.0, 100.0));
  return k;
}

std::vector<PointK> PointK::from_point_colors(std::span<const PointColor> colors) {
  std::vector<PointK> out;
  // The cut to eight comes before the neutral entries are skipped, so a neutral entry still uses
  // up a place.
  for (const PointColor& p : colors.first(std::min<std::size_t>(colors.size(), 8))) {
    if (p.hue_shift == 0.0 && p.sat_shift == 0.0 && p.lum_shift == 0.0 && p.variance == 0.0) {
      continue;
    }
    out.push_back(make(p));
  }
  return out;
}

float PointK::weight(float lum, float chroma, float hue) const {
  float wh = 1.0f;
  // A nearly grey sample has no dependable hue and matches all hues. Otherwise pixels fade out as
  // their own chroma falls from 0.025 to 0.005.
  if (c >= 0.02f) {
    wh = (1.0f - smoothstep(0.5f * hue_width, hue_width, std::fabs(wrap(hue - h)))) *
         smoothstep(0.005f, 0.025f, chroma);
    if (!(wh > 0.0f)) return 0.0f;
  }
  const float wc = 1.0f - smoothstep(0.5f * chroma_width, chroma_width, std::fabs(chroma - c));
  const float wl = 1.0f - smoothstep(0.5f * lum_width, lum_width, std::fabs(lum - l));
  return wh * wc * wl;
}

void PointK::apply(float& lum, float& chroma, float& hue) const {
  // The weight is taken once from the incoming values, before any of the three is changed.
  const float w = weight(lum, chroma, hue);
  if (!(w > 0.0f)) return;
  // Positive k pushes values away from the sample and negative k draws them in: with w = 1 and k =
  // -0.8, a hue 0.1 radian off ends 0.02 off, before the shift.
  hue += w * (k * wrap(hue - h) + hue_shift);
  chroma += w * k * (chroma - c);
  chroma = std::max(chroma * (1.0f + w * sat_scale), 0.0f);
  lum += w * (k * (lum - l) + lum_shift);
}

ColorOps ColorOps::from_settings(const KernelSettings& settings) {
  ColorOps ops;
  // Point colours stay empty in monochrome, but the mixer and grading below are still read.
  if (monochrome(settings)) {
    ops.mono = 1;
    const auto mix = settings.bw_mix.values();
    for (std::size_t i = 0; i < 8; ++i) ops.bw_mix[i] = fraction(mix[i]);
  } else {
    ops.points = PointK::from_point_colors(settings.point_colors);
  }

  const auto bands = settings.mixer.bands();
  for (std::size_t i = 0; i < 8; ++i) {
    ops.mix_hue[i] = fraction(bands[i]->hue) * 0.5f;
    ops.mix_sat[i] = fraction(bands[i]->sat);
    ops.mix_lum[i] = fraction(bands[i]->lum) * 0.18f;
  }
  ops.mixer = settings.mixer.is_zero() ? 0 : 1;

  const ColorGrading& g = settings.grading;
  const Wheel* wheels[4] = {&g.shadows, &g.midtones, &g.highlights, &g.global};
  // Wheel hue is left out of the test because without saturation or lightness it yields a zero
  // offset.
  const bool grading_off = std::all_of(wheels, wheels + 4, [](const Wheel* w) {
    return w->sat == 0.0 && w->lum == 0.0;
  });
  if (!grading_off) {
    ops.grading = 1;
    for (std::size_t i = 0; i < 4; ++i) {
      const float theta = hue_to_rgb(std::isnan(wheels[i]->hue) ? 0.0 : wheels[i]->hue);
      const float sat = fraction(wheels[i]->sat);
      ops.wheels[i] = {std::cos(theta) * 0.09f * sat, std::sin(theta) * 0.09f * sat,
                       0.12f * fraction(wheels[i]->lum)};
    }
    ops.blending = fraction(g.blending, 50.0);
    ops.balance = fraction(g.balance);
  }
  ops.vibrance = fraction(settings.color.vibrance);
  ops.saturation = fraction(settings.color.saturation);
  ops.skin_hue = hue_to_rgb(25.0);
  return ops;
}

Rgb ColorOps::apply(const Rgb& rgb, float local_saturation, float local_hue) const {
  const bool hue_path = mixer != 0 || !points.empty() || local_hue != 0.0f || mono != 0;
  if (!hue_path && vibrance == 0.0f && saturation == 0.0f && grading == 0 &&
      local_saturation == 0.0f) {
    // Returning early avoids the OkLab round trip, whose rounding would alter the pixel.
    return rgb;
  }
  Lab lab = to_oklab(rgb);
  const bool saturate = saturation != 0.0f || local_saturation != 0.0f;

  if (hue_path) {
    float c = std::sqrt(lab.a * lab.a + lab.b * lab.b);
    float h = c == 0.0f ? 0.0f : std::atan2(lab.b, lab.a);
    float l = lab.l;
    if (mixer != 0) {
      const auto w = band_weights(h);
      float dh = 0.0f;
      float ds = 0.0f;
      float dl = 0.0f;
      for (std::size_t i = 0; i < 8; ++i) {
        dh += w[i] * mix_hue[i];
        ds += w[i] * mix_sat[i];
        dl += w[i] * mix_lum[i];
      }
      // Hue and lightness moves fade in with chroma, at half strength for c = 0.06, so near-greys
      // do not jump. It is taken before c is scaled below.
      const float cw = std::min(c / 0.12f, 1.0f);
      h += dh * cw;
      c *= std::max(1.0f + ds, 0.0f);
      // The square root softens the shift in dark tones, and the floor keeps it defined when l is
      // negative.
      l += dl * cw * std::sqrt(std::max(l, 0.05f));
    }
    for (const PointK& p : points) p.apply(l, c, h);
    if (vibrance != 0.0f) {
      c *= vibrance_factor(vibrance, std::clamp(c / 0.22f, 0.0f, 1.0f), h, skin_hue);
    }
    // The global and local amounts add, so 0.5 and -0.5 cancel. The floor at 0 stops negative
    // chroma from flipping the hue.
    if (saturate) c *= std::max(1.0f + saturation + local_saturation, 0.0f);
    h += local_hue;
    if (mono != 0) {
      // The weights are computed afresh because the hue may have moved since the mixer. Chroma
      // also counts here: saturation at -1 leaves c = 0 and the mix without effect.
      const auto w = band_weights(h);
      float mix = 0.0f;
      for (std::size_t i = 0; i < 8; ++i) mix += w[i] * bw_mix[i];
      l = std::max(l + mix * std::min(c / 0.2f, 1.0f) * 0.25f, 0.0f);
      c = 0.0f;
    }
    lab = {l, c * std::cos(h), c * std::sin(h)};
  } else {
    const float c2 = lab.a * lab.a + lab.b * lab.b;
    const float c = std::sqrt(c2);
    float scaled = c;
    if (vibrance != 0.0f) {
      const float h = vibrance > 0.0f ? std::atan2(lab.b, lab.a) : 0.0f;
      scaled = vibrance_factor(vibrance, std::min(c / 0.22f, 1.0f), h, skin_hue) * c;
    }
    if (saturate) scaled *= std::max(1.0f + saturation + local_saturation, 0.0f);
    // A grey pixel would divide 0 by 0; it has nothing to scale and is left as it is.
    if (c2 > 0.0f) {
      lab.a = lab.a * scaled / c;
      lab.b = lab.b * scaled / c;
    }
  }
  return grade_to_rgb(lab);
}

Rgb ColorOps::grade_to_rgb(const Lab& lab) const {
  Lab out = lab;
  if (grading != 0) {
    const float m = 0.5f - balance * 0.25f;
    const float width = 0.15f + blending * 0.5f;
    // The two ramps overlap around m. With balance 0 and blending 0.5, m is 0.5 and width 0.4:
    // highlights rise from 0.4 to 0.9 and shadows fall from 0.1 to 0.6. At lightness 0.5 both
    // weigh about 0.104, leaving 0.792 for the midtones.
    const float wh = smoothstep(m - 0.25f * width, m + width, lab.l);
    const float ws = 1.0f - smoothstep(m - width, m + 0.25f * width, lab.l);
    const float wm = std::max(1.0f - ws - wh, 0.0f);
    const auto& s = wheels[0];
    const auto& md = wheels[1];
    const auto& hi = wheels[2];
    const auto& gl = wheels[3];
    // The global wheel is added unweighted, on top of the three tonal ones.
    out.a += ws * s[0] + wm * md[0] + wh * hi[0] + gl[0];
    out.b += ws * s[1] + wm * md[1] + wh * hi[1] + gl[1];
    out.l += ws * s[2] + wm * md[2] + wh * hi[2] + gl[2];
  }
  return from_oklab(out);
}

}  // namespace tovira_develop::color
