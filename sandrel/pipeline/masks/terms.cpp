#include "sandrel/pipeline/masks/terms.h"

#include <cmath>

#include "tovira/develop/color.h"

namespace sandrel_pipeline::masks {

MaskTerms MaskTerms::from_adjust(const sandrel_develop::LocalAdjustments& a) {
  MaskTerms t;
  auto& w = t.words;
  const auto pct = [](double v) { return static_cast<float>(v / 100.0); };
  w[0] = static_cast<float>(a.exposure);
  w[1] = pct(a.temp);
  w[2] = pct(a.tint);
  w[3] = pct(a.contrast);
  w[4] = pct(a.highlights);
  w[5] = pct(a.shadows);
  w[6] = pct(a.whites);
  w[7] = pct(a.blacks);
  w[8] = pct(a.texture);
  w[9] = pct(a.clarity);
  w[10] = pct(a.dehaze);
  w[11] = pct(a.saturation);
  w[12] = static_cast<float>(0.6 * a.hue / 100.0);
  w[13] = pct(a.sharpness);
  w[14] = pct(a.noise);
  w[15] = pct(a.moire);
  w[16] = pct(a.defringe);
  if (a.color_sat > 0.0) {
    const float theta = tovira_develop::color::hue_to_rgb(a.color_hue);
    w[17] = 1.0f;
    w[18] = std::cos(theta);
    w[19] = std::sin(theta);
    w[20] = pct(a.color_sat);
  }
  return t;
}

MaskTerms sum_terms(std::span<const MaskTerms> terms, std::span<const float> alphas) {
  MaskTerms out;
  const std::size_t n = terms.size() < alphas.size() ? terms.size() : alphas.size();
  for (std::size_t m = 0; m < n; ++m) {
    const float a = alphas[m];
    if (!(a > 0.0f)) continue;
    const auto& w = terms[m].words;
    for (std::size_t k = 0; k < MaskTerms::kSums; ++k) out.words[k] += a * w[k];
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
