/*
 * Turns slider values into bounded per-mask terms, then blends the terms of several masks at one
 * pixel. Bounding happens once in `from_adjust`; `sum_terms` does not clamp again, so overlapping
 * masks can add up beyond a single slider's range.
 */
#include "sandrel/pipeline/masks/terms.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "sandrel/develop/registry.h"
#include "tovira/develop/color.h"

namespace sandrel_pipeline::masks {

namespace {

// A local slider within the range of its global twin in the registry, else within -100..100;
// a value that is not a number counts as 0.
double local_slider(double v, std::string_view twin = {}) {
  const sandrel_develop::ParamSpec* spec = twin.empty() ? nullptr : sandrel_develop::ParamSpec::find(twin);
  // Tested before the clamp, which would pass NaN through.
  if (std::isnan(v)) return 0.0;
  return spec ? std::clamp(v, spec->min, spec->max) : std::clamp(v, -100.0, 100.0);
}

}  // namespace

double mask_amount(double amount) { return std::isnan(amount) ? 0.0 : std::clamp(amount, 0.0, kMaskAmountMax); }

MaskTerms MaskTerms::from_adjust(const sandrel_develop::LocalAdjustments& a) {
  MaskTerms t;
  auto& w = t.words;
  const auto pct = [](double v, std::string_view twin = {}) {
    return static_cast<float>(local_slider(v, twin) / 100.0);
  };
  // Exposure stays in stops, while the percent sliders are divided by 100.
  w[0] = static_cast<float>(local_slider(a.exposure, "light.exposure"));
  w[1] = pct(a.temp);
  w[2] = pct(a.tint);
  w[3] = pct(a.contrast, "light.contrast");
  w[4] = pct(a.highlights, "light.highlights");
  w[5] = pct(a.shadows, "light.shadows");
  w[6] = pct(a.whites, "light.whites");
  w[7] = pct(a.blacks, "light.blacks");
  w[8] = pct(a.texture, "effects.texture");
  w[9] = pct(a.clarity, "effects.clarity");
  w[10] = pct(a.dehaze, "effects.dehaze");
  w[11] = pct(a.saturation, "color.saturation");
  // Full deflection is 0.6 radians, so a hue slider of 50 gives 0.3.
  w[12] = static_cast<float>(0.6 * local_slider(a.hue) / 100.0);
  w[13] = pct(a.sharpness);
  w[14] = pct(a.noise);
  w[15] = pct(a.moire);
  w[16] = pct(a.defringe);
  // Zero, negative or NaN saturation leaves all four tint words at 0, which reads as tint off.
  if (a.color_sat > 0.0) {
    const float theta = tovira_develop::color::hue_to_rgb(std::isfinite(a.color_hue) ? a.color_hue : 0.0);
    w[17] = 1.0f;
    w[18] = std::cos(theta);
    w[19] = std::sin(theta);
    w[20] = static_cast<float>(std::min(a.color_sat, 100.0) / 100.0);
  }
  return t;
}

MaskTerms sum_terms(std::span<const MaskTerms> terms, std::span<const float> alphas) {
  MaskTerms out;
  const std::size_t n = terms.size() < alphas.size() ? terms.size() : alphas.size();
  for (std::size_t m = 0; m < n; ++m) {
    const float a = alphas[m];
    // Written as a negation so that a NaN weight is skipped too.
    if (!(a > 0.0f)) continue;
    const auto& w = terms[m].words;
    for (std::size_t k = 0; k < MaskTerms::kSums; ++k) out.words[k] += a * w[k];
    // Tints replace one another instead of adding, as averaged directions would no longer be unit
    // vectors. With weight 0.5 and amount 0.8, the result carries 0.4, whatever an earlier mask
    // had set.
    if (w[17] > 0.0f) {
      out.words[17] = 1.0f;
      out.words[18] = w[18];
      out.words[19] = w[19];
      out.words[20] = a * w[20];
    }
  }
  return out;
}

}  // namespace sandrel_pipeline::masks
