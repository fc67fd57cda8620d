/*
 * Builds the tone tables, applies one to a colour, and computes the parametric curve and a blur
 * gain. The tone tables share one axis: entry i stands for the scene luminance 0.18 *
 * 2^lut_stop(i), from -14 to +10 stops. The camera builders run the camera tone first, then the
 * slider curve if a slider is set, then the lift into the headroom; the filmic builder computes
 * its own curve and uses the same lift. lift_to_white changes a finished table in place, and
 * apply_tone reads a table by luminance and then scales chroma.
 */
#include "tovira/develop/tone/tone.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "sandrel/raster/blur.h"
#include "base/saturate.h"

namespace tovira_develop::tone {
namespace {

constexpr float kPiF = 3.14159265f;
constexpr float kFirstStopLuminance = ToneLut::kFirstStopLuminance;

// A result of at least 1 keeps log2(headroom) from going negative and headroom - 0.95 above zero,
// which the builders divide by.
float sanitise_headroom(float h) { return std::isfinite(h) ? std::max(h, 1.0f) : 1.0f; }

// std::fmax drops a NaN operand, so a NaN comes out as 0.
float clamp01(float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); }

// The white-point width in stops shared by the camera tone, knot and filmic builders.
float white_width(double whites, float headroom) {
  const float e = static_cast<float>(whites) / -100.0f * 1.6f + 2.9f;
  // With whites 0 and headroom 1 this is 2.9 + 0 + 1 - 1.5 = 2.4 stops; whites +100 gives 0.8. The
  // floor of 2 keeps the width at 0.5 or more, so dividing by it is defined.
  return std::max(e + std::log2(headroom) + 1.0f, 2.0f) - 1.5f;
}

// Above +1.5 stops, the value lifted towards the headroom (only for a headroom above 1).
float headroom_lift(float v, float s, float width, float headroom) {
  const float u = clamp01((s - 1.5f) / width);
  // A smoothstep, flat at both ends, so the lift joins the curve without a kink. With headroom 4
  // it adds 3 at full width.
  return v + (3.0f - 2.0f * u) * u * u * (headroom - 1.0f);
}

ToneLut make_lut() {
  ToneLut lut;
  lut.values.assign(kToneLutSize, 0.0f);
  lut.chroma.fill(1.0f);
  return lut;
}

// The scene luminance at each table stop, 0.18 x 2^stop, the same for every camera table.
const std::array<float, kToneLutSize>& stop_luminances() {
  // Built on the first call and shared afterwards; C++ makes this initialisation happen once even
  // with several threads.
  static const std::array<float, kToneLutSize> table = [] {
    std::array<float, kToneLutSize> out{};
    for (std::size_t i = 0; i < kToneLutSize; ++i) out[i] = std::exp2(lut_stop(i)) * 0.18f;
    return out;
  }();
  return table;
}

ToneLut camera_lut(const CameraTone& tone, double contrast, double whites, double blacks,
                   float headroom, bool extended) {
  const float h = sanitise_headroom(headroom);
  const bool plain = contrast == 0.0 && whites == 0.0 && blacks == 0.0;
  // The base curve shapes the camera curve only when a slider moves.
  const ToneLut base = plain ? ToneLut{} : base_curve_lut(contrast, whites, blacks, 1.0f);
  const float width = white_width(whites, h);
  const auto& stops = stop_luminances();
  ToneLut lut = make_lut();
  for (std::size_t i = 0; i < kToneLutSize; ++i) {
    const float s = lut_stop(i);
    const float x = stops[i];
    float l = extended ? tone.eval_extended(x) : tone.eval(x);
    // With the sliders at 0 the base table is empty, so it must not be looked up. It is built with
    // headroom 1 because the lift below is what adds the headroom.
    if (!plain) l = base.lookup(l);
    if (h > 1.0f) l = std::clamp(headroom_lift(l, s, width, h), 0.0f, h);
    lut.values[i] = l;
  }
  lut.chroma = tone.chroma;
  return lut;
}

}  // namespace

// Each step is 24/4095, about 0.006 stops; entry 0 is exactly -14 and entry 4095 exactly +10.
float lut_stop(std::size_t i) { return static_cast<float>(i) * 24.0f / 4095.0f + -14.0f; }

std::array<double, 3> apply_tone(const std::array<double, 3>& rgb, const ToneLut& table) {
  const std::array<double, 3> c{std::max(rgb[0], 0.0), std::max(rgb[1], 0.0),
                                std::max(rgb[2], 0.0)};
  const double y = 0.2627 * c[0] + 0.678 * c[1] + 0.0593 * c[2];
  // Written as a negated comparison so that a NaN luminance also gives black, and so that the
  // division by y below is defined.
  if (!(y > 0.0)) return {0.0, 0.0, 0.0};
  // 2^-150: below it the luminance has no float value above zero.
  const float d = y <= 7.006492321624085e-46 ? 0.0f : table.lookup(static_cast<float>(y));
  const float s = std::isfinite(d) ? table.chroma_scale(d) : 1.0f;
  const double dd = d;
  const double ds = s;
  std::array<double, 3> out{};
  // For grey, c equals y and the bracket is 0, so the output is d whatever the chroma factor. The
  // luminance weights add up to 1, so colours keep luminance d too. Nothing is clamped: with d
  // 0.5, factor 1.5 and an empty channel the result is -0.25.
  for (std::size_t k = 0; k < 3; ++k) out[k] = dd + ds * (c[k] * dd / y - dd);
  return out;
}

ToneLut base_curve_lut(double contrast, double whites, double blacks, float headroom) {
  const float h = sanitise_headroom(headroom);
  const float ka = static_cast<float>(contrast / 100.0) * 0.35f;
  const float kb = static_cast<float>(whites / 100.0) * 0.12f;
  const float kc = static_cast<float>(blacks / 100.0) * 0.07f;
  const bool any = contrast != 0.0 || whites != 0.0 || blacks != 0.0;
  ToneLut lut = make_lut();
  for (std::size_t i = 0; i < kToneLutSize; ++i) {
    const float g = std::pow(0.18f * std::exp2(lut_stop(i)), 0.45454544f);
    const float u = 2.0f * g - 1.0f;
    // 0.45865646 is the encoded value of 0.18, so contrast leaves grey in place, and 1 - u * u is
    // 0 at g = 0 and g = 1, which fixes both ends. At contrast 100, g = 0.7 becomes about 0.771.
    const float h1 = (1.0f - u * u) * (g - 0.45865646f) * ka + g;
    const float t = clamp01((h1 - 0.45f) / 0.55f);
    const float h2 = (1.0f - 0.5f * h1) * ((3.0f - 2.0f * t) * t * t) * kb + h1;
    const float j = clamp01(h2 / 0.45f);
    // The blacks term fades out by 0.45 and is also 0 at black, so it moves only the tones
    // between.
    const float h3 = std::min(2.0f * h2, 1.0f) * (1.0f - (3.0f - 2.0f * j) * j * j) * kc + h2;
    // At g = 1 the contrast and blacks terms are 0 and the whites term is 0.5 * kb, so the two
    // branches meet there.
    float v = g > 1.0f ? g + 0.5f * kb : h3;
    v = std::fmax(v, 0.0f);
    const float l = std::pow(v, 2.2f);
    float out = l;
    // Both roll-offs leave 0.95 with slope 1. The first nears the headroom without an end; the
    // second takes at most 0.1 of input and gives 0.1 - 0.05, ending at 1. A neutral curve with
    // headroom 1 skips both and is just cut at 1.
    if (h > 1.0f && l > 0.95f) {
      out = 0.95f + (h - 0.95f) * (1.0f - std::exp(-(l - 0.95f) / (h - 0.95f)));
    } else if (any && l > 0.95f) {
      // Grouped so that the end of the roll-off is exactly 1 in floats.
      const float o = std::min(l - 0.95f, 0.1f);
      out = 0.95f + (o - o * o / 0.2f);
    }
    lut.values[i] = std::fmin(std::fmax(out, 0.0f), h);
  }
  return lut;
}

// Past the last knot this uses the tone's exponential shoulder.
ToneLut camera_tone_lut(const CameraTone& tone, double contrast, double whites, double blacks,
                        float headroom) {
  return camera_lut(tone, contrast, whites, blacks, headroom, false);
}

// The same path as camera_tone_lut, but with the tone's rational shoulder past the last knot.
ToneLut curve_lut_with_knots(const CameraTone& tone, double contrast, double whites,
                             double blacks, float headroom) {
  return camera_lut(tone, contrast, whites, blacks, headroom, true);
}

ToneLut filmic_lut(double contrast, double whites, double blacks, float headroom, bool shoulder) {
  const float h = sanitise_headroom(headroom);
  const double a = contrast / 100.0;
  const float k = contrast < 0.0 ? 0.4f : 0.55f;
  // Contrast scales the stops, so stop 0 stays put: +100 multiplies them by 1.55 and -100 by 0.6.
  const float q = 1.0f + static_cast<float>(a) * k;

  const float e = static_cast<float>(whites) / -100.0f * 1.6f + 2.9f;
  const float wlin = 0.18f * std::exp2(e);
  const float wlin2 = wlin * wlin;
  const float pre = 0.18f / wlin + 1.0f;
  // Reaches exactly 1 at x = wlin in real arithmetic and grows beyond it, so its callers in the
  // loop cut it at 1.
  auto reinhard = [wlin2](float x) { return (x / wlin2 + 1.0f) * x / (x + 1.0f); };
  const float m = 0.70710677f * wlin;
  const float o = reinhard(m);
  // The derivative of the curve above at m. Together with g it gives the shoulder the same value
  // and slope at m, so any change to the curve needs the matching change here.
  const float slope = ((m + 2.0f) * m / wlin2 + 1.0f) / ((m + 1.0f) * (m + 1.0f));
  const float g = std::min(slope * m / (1.0f - o), 1e30f);

  const double c = blacks / 100.0;
  const float r = -0.035f * static_cast<float>(c);
  // A smooth maximum of x and 0; at x = 0 it gives 0.002 instead of a corner.
  auto smax = [](float x) { return (x + std::sqrt(x * x + 1.6e-5f)) / 2.0f; };
  const float t0 = smax(0.0f - r);
  const float u0 = smax(1.0f - r) - t0;
  const float lift = 0.03f * static_cast<float>(c);
  const float width = white_width(whites, h);

  ToneLut lut = make_lut();
  for (std::size_t i = 0; i < kToneLutSize; ++i) {
    // The lift into the headroom also gets the scaled stop, so contrast moves its start: at
    // contrast 40 it begins at table stop 1.5 / 1.22, about 1.23.
    const float s = lut_stop(i) * q;
    const float x = std::exp2(s) * 0.18f * pre;
    float f;
    if (shoulder && x > m && o < 1.0f) {
      const float eps = std::exp2(std::log2(x / m)) - 1.0f;
      const float l = 1.0f + g * eps;
      f = std::min(1.0f - (1.0f - o) / l, 1.0f);
    } else {
      f = std::min(reinhard(x), 1.0f);
    }
    if (c < 0.0) {
      // Subtracting t0 and dividing by u0 keeps 0 at 0 and 1 at 1 while the darks are pushed down
      // by r.
      f = (smax(f - r) - t0) / u0;
    } else if (c > 0.0) {
      f = f * (1.0f - lift) + lift;
    }
    if (h > 1.0f) f = headroom_lift(f, s, width, h);
    lut.values[i] = std::fmin(std::fmax(f, 0.0f), h);
  }
  return lut;
}

void lift_to_white(ToneLut& lut, float white, float lack, double whites, float headroom) {
  if (!(white > 0.0f) || !std::isfinite(white) || !(lack > 0.0f) || !std::isfinite(lack)) return;
  const float h = sanitise_headroom(headroom);
  const float top = std::log2(white / 0.18f);
  const float width = white_width(whites, h);
  // The start is at least half a width and at most a full width below the top, so the division by
  // top - start is by 0.25 stops or more.
  const float start = std::max(std::min(1.5f, top - 0.5f * width), top - width);
  for (std::size_t i = 0; i < lut.values.size(); ++i) {
    const float u = clamp01((lut_stop(i) - start) / (top - start));
    const float lifted = lut.values[i] + (3.0f - 2.0f * u) * u * u * lack;
    lut.values[i] = std::fmin(std::fmax(lifted, 0.0f), h);
  }
}

ParametricCurve parametric_curve_lut(const ToneCurve& curve) {
  const float s1 = std::isnan(curve.split_shadows)
                       ? 0.25f
                       : static_cast<float>(std::clamp(curve.split_shadows / 100.0, 0.0, 1.0));
  // Each split is kept at or above the one before it, so a region can be empty but never reversed.
  const float s2 =
      std::isnan(curve.split_mid)
          ? std::max(s1, 0.5f)
          : static_cast<float>(std::clamp(curve.split_mid / 100.0, static_cast<double>(s1), 1.0));
  const float s3 = std::isnan(curve.split_highlights)
                       ? std::max(s2, 0.75f)
                       : static_cast<float>(std::clamp(curve.split_highlights / 100.0,
                                                       static_cast<double>(s2), 1.0));
  auto amount = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, -100.0, 100.0); };

  ParametricCurve out;
  out.shadows = amount(curve.shadows);
  out.darks = amount(curve.darks);
  out.lights = amount(curve.lights);
  out.highlights = amount(curve.highlights);
  out.split_shadows = s1;
  out.split_mid = s2;
  out.split_highlights = s3;

  struct Region {
    float lo, hi;
    double amount;
  };
  const Region regions[] = {{0.0f, s1, out.shadows},
                            {s1, s2, out.darks},
                            {s2, s3, out.lights},
                            {s3, 1.0f, out.highlights}};
  out.table.assign(kCurveTableSize, 0.0f);
  float prev = 0.0f;
  for (std::size_t i = 0; i < kCurveTableSize; ++i) {
    const float t = static_cast<float>(i) / 1023.0f;
    float sum = 0.0f;
    for (const Region& reg : regions) {
      if (reg.amount == 0.0) continue;
      // This is half the width of the bump, so neighbouring regions overlap: the region 0.25 to
      // 0.5 gets 0.2375 on each side of 0.375.
      const float w = (reg.hi - reg.lo) * 0.75f + 0.05f;
      if (w <= 1.1920929e-7f) continue;
      const float z = std::clamp((t - (reg.lo + reg.hi) / 2.0f) / w, -1.0f, 1.0f);
      // A raised cosine, 1 at the region's centre and 0 at z = -1 and 1; amount 100 peaks at 0.22.
      sum += static_cast<float>(reg.amount / 100.0) * 0.22f * (std::cos(z * kPiF) * 0.5f + 0.5f);
    }
    // The factor 4t(1 - t) is 0 at both ends, so black and white stay fixed. Lights at 100 alone,
    // with default splits, move 0.625 to about 0.831.
    const float y = std::fmin(std::fmax(t + 4.0f * sum * t * (1.0f - t), 0.0f), 1.0f);
    // The running maximum turns a dip into a flat stretch, so the table never falls.
    prev = std::fmax(prev, y);
    out.table[i] = prev;
  }
  return out;
}

float nyquist_gain(float sigma) {
  if (!(sigma > 0.0f) || !std::isfinite(sigma)) return 0.0f;
  if (sigma >= 1.0f) return 1.0f;
  const std::vector<float> taps = sandrel_raster::blur::taps(std::max(0.5f, sigma));
  const auto radius = static_cast<std::ptrdiff_t>(taps.size() / 2);
  float a = 0.0f;
  for (std::size_t j = 0; j < taps.size(); ++j) {
    // The sign alternates from the centre tap outwards, so the sum is the kernel's response to a
    // signal that flips on every sample.
    const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(j) - radius;
    a += (k % 2 == 0) ? taps[j] : -taps[j];
  }
  // expm1 keeps its precision for a small sigma, where 1 - exp would lose digits.
  const float b = std::expm1(-4.9348025f * (sigma * sigma));
  // Up to sigma 0.5 the blend weight is 1 and the gain is -b / (1 - a); from there it fades to 1,
  // with weight 0.5 at sigma 0.75. The floor of 1e-6 prevents a division by zero.
  return 1.0f + (-1.0f - b / std::max(1.0f - a, 1e-6f)) * std::clamp(2.0f * (1.0f - sigma), 0.0f, 1.0f);
}

}  // namespace tovira_develop::tone
