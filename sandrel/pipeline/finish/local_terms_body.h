// The bodies of the local terms, inline for the finish's row loop; local_terms.h has their
// contracts. The checked forms read the planes with bounds checks, the unchecked ones serve rows
// whose planes are known to cover the image.
#pragma once

#include <algorithm>
#include <cmath>

#include "sandrel/pipeline/finish/local_terms.h"
#include "sandrel/pipeline/rows.h"

namespace sandrel_pipeline::finish {
namespace local_body {

// Positions of the summed terms in a mask record.
enum Term : std::size_t {
  // Indices into MaskTerms::words, which must match the order the masks write. Positions 11 and 12
  // are not read here.
  kExposure = 0,
  kTemp = 1,
  kTint = 2,
  kContrast = 3,
  kHighlights = 4,
  kShadows = 5,
  kWhites = 6,
  kBlacks = 7,
  kTexture = 8,
  kClarity = 9,
  kDehaze = 10,
  kSharpness = 13,
  kNoise = 14,
  kMoire = 15,
  kDefringe = 16,
};

// e0 and e1 must differ, since their distance is the divisor; callers with a variable lower edge
// add a fixed width.
inline float smoothstep(float e0, float e1, float x) { return smooth01((x - e0) / (e1 - e0)); }

inline float luma(const Rgb& c) { return luma_2020(c[0], c[1], c[2]); }

// Checked: a plane shorter than i + 1 throws std::out_of_range; unchecked: the caller has
// made sure every plane covers the pixel.
template <bool kChecked>
float at(const sandrel_raster::Plane32f& p, std::size_t i) {
  if constexpr (kChecked) return p.data.at(i);
  return p.data[i];
}

}  // namespace local_body

// Each step works on the colour left by the one before, so their order matters. p stays the colour
// before gain, for comparison with planes made before exposure.
template <bool kChecked>
inline LocalColour local_colour_body(const LocalPlanes& planes, const LocalParams& params,
                                     std::size_t i, const Rgb& p, const masks::MaskTerms& lt) {
  using namespace local_body;
  const auto& t = lt.words;
  Rgb c = p;
  if (params.gain != 1.0f) {
    for (float& v : c) v *= params.gain;
  }

  // Noise reduction adds half its amount, and only when positive: moire 0.2 with noise 0.6 gives
  // 0.5. A negative sum pushes colour away from the chroma plane.
  const float mt = std::clamp(t[kMoire] + 0.5f * std::max(t[kNoise], 0.0f), -1.0f, 1.0f);
  if (mt != 0.0f && planes.chroma) {
    const float yp = std::max(luma(p), 1e-6f);
    const float yc = luma(c);
    // Checking the last of the three samples covers the whole triple; the pointer then steps back
    // to the first.
    const float* cb =
        kChecked ? &planes.chroma->data.at(3 * i + 2) - 2 : &planes.chroma->data[3 * i];
    for (std::size_t k = 0; k < 3; ++k) {
      // Mixing channel-to-luminance ratios and multiplying by the gained luminance changes the
      // colour while leaving brightness largely alone.
      const float ch0 = p[k] / yp;
      c[k] = std::max((ch0 + (cb[k] - ch0) * mt) * yc, 0.0f);
    }
  }

  const float df = std::clamp(t[kDefringe], 0.0f, 1.0f);
  if (df > 0.0f && planes.texture) {
    const float yd = std::max(luma(c), 1e-6f);
    // Purple is positive when red and blue both exceed green, green when green exceeds both.
    // Dividing by luminance makes the thresholds independent of exposure.
    const float purple = (std::min(c[0], c[2]) - c[1]) / yd;
    const float green = (c[1] - std::max(c[0], c[2])) / yd;
    const float edge = smoothstep(
        0.04f, 0.3f, std::fabs(at<kChecked>(*planes.log_l, i) - at<kChecked>(*planes.texture, i)));
    const float k =
        df * edge * std::max(smoothstep(0.02f, 0.2f, purple), smoothstep(0.02f, 0.2f, green));
    if (k > 0.0f) {
      const float y = luma(c);
      // Pulling every channel towards the luminance by the same share removes colour but keeps the
      // luminance.
      for (float& v : c) v = v + (y - v) * k;
    }
  }

  const float dz = params.dehaze + t[kDehaze];
  if (dz != 0.0f && planes.dark) {
    // The dark plane predates exposure and is divided by air_pre, whereas c already has the gain
    // and is divided by air. The smaller ratio is the haze estimate; a zero airlight gives 0.
    const float from_dark =
        params.air_pre > 0.0f ? at<kChecked>(*planes.dark, i) / params.air_pre : 0.0f;
    const float from_pixel =
        params.air > 0.0f ? std::min(std::min(c[0], c[1]), c[2]) / params.air : 0.0f;
    const float d = std::clamp(std::min(from_dark, from_pixel), 0.0f, 1.0f);
    if (dz > 0.0f) {
      // The floor of 0.12 limits the amplification below to about 8.3 times. dz = 1 and d = 0.5
      // give 0.525.
      const float tr = std::max(1.0f - 0.95f * std::min(dz, 1.0f) * d, 0.12f);
      for (float& v : c) v = std::max((v - params.air * (1.0f - tr)) / tr, 0.0f);
    } else if (dz < 0.0f) {
      // Negative amounts add haze by blending towards 0.9 of the airlight; at dz = -1 the share
      // runs from 0.245 at d = 0 to 0.7 at d = 1.
      const float k = std::min(-dz, 1.0f) * 0.7f * (0.35f + 0.65f * d);
      for (float& v : c) v = v + (0.9f * params.air - v) * k;
    }
  }

  if (t[kExposure] != 0.0f) {
    const float g = std::exp2(t[kExposure]);
    for (float& v : c) v *= g;
  }

  if (t[kTemp] != 0.0f || t[kTint] != 0.0f) {
    const float y0 = luma(c);
    c = {c[0] * (1.0f + 0.3f * t[kTemp]), c[1] * (1.0f - 0.22f * t[kTint]),
         c[2] * std::max(1.0f - 0.3f * t[kTemp], 0.0f)};
    // Restores the luminance from before the shift, so temperature and tint change colour only.
    const float s = y0 / std::max(luma(c), 1e-9f);
    for (float& v : c) v *= s;
  }

  // The log_l plane knows nothing of mask exposure or dehaze, so either one forces a fresh
  // logarithm. Otherwise the stored value plus ev saves that cost.
  const float l1 = (t[kExposure] != 0.0f || dz != 0.0f)
                       ? std::log2(std::max(luma(c), 1e-7f) / 0.18f)
                       : at<kChecked>(*planes.log_l, i) + params.ev;
  return {c, l1};
}

// Sums independent log2 offsets and leaves the colour to the caller. Highlights and shadows follow
// the base value x; whites, blacks and contrast follow the pixel's own l1.
template <bool kChecked>
inline float local_tone_ev_body(const LocalPlanes& planes, const LocalParams& params, std::size_t i,
                                float x, float l1, const masks::MaskTerms& lt) {
  using namespace local_body;
  const auto& t = lt.words;
  float delta = 0.0f;
  const float hh = params.highlights + t[kHighlights];
  const float ss = params.shadows + t[kShadows];
  if (hh != 0.0f || ss != 0.0f) {
    // Shadows have full weight up to x = -4.8 and none from 0.3; highlights rise from -1 to 2.8.
    // Multiplying ws by its root makes the shadow weight fall off faster.
    const float ws = 1.0f - smoothstep(-4.8f, 0.3f, x);
    const float wh = smoothstep(-1.0f, 2.8f, x);
    delta += 1.7f * ss * ws * std::sqrt(ws) + 1.7f * hh * wh;
  }
  if (t[kWhites] != 0.0f) delta += 0.8f * t[kWhites] * smoothstep(0.5f, 3.0f, l1);
  if (t[kBlacks] != 0.0f) delta += 0.8f * t[kBlacks] * (1.0f - smoothstep(-6.0f, -1.5f, l1));
  if (t[kContrast] != 0.0f) delta += 0.14f * t[kContrast] * std::clamp(l1, -6.0f, 4.0f);

  const float log_l = at<kChecked>(*planes.log_l, i);
  const float cl = params.clarity + t[kClarity];
  if (cl != 0.0f && planes.clarity) {
    const float det = std::clamp(log_l - at<kChecked>(*planes.clarity, i), -2.5f, 2.5f);
    const float q = x / 3.2f;
    // Clarity is strongest at x = 0; at x = 3.2 its factor has dropped to 0.59.
    const float mid = std::exp(-(q * q));
    delta += 0.85f * cl * det * (0.35f + 0.65f * mid);
  }
  const float tx = params.texture + t[kTexture];
  if (tx != 0.0f && planes.texture) {
    const float det = log_l - at<kChecked>(*planes.texture, i);
    // Strong differences are mostly edges, so from 1.6 stops on the effect is down to 40 percent.
    delta += 1.1f * tx * std::clamp(det, -1.0f, 1.0f) *
             (1.0f - 0.6f * smoothstep(0.4f, 1.6f, std::fabs(det)));
  }
  const float sp = 0.6f * t[kSharpness] + params.sharpen;
  const float m = params.sharpen_mask;
  if (params.sharpen_v3) {
    if (sp != 0.0f && planes.sharpen) {
      const float det = log_l - at<kChecked>(*planes.sharpen, i);
      // Detail below the threshold stays unsharpened: m = 0.5 starts at 0.05 and reaches full
      // strength at 0.11.
      const float mask = m > 0.0f ? smoothstep(0.1f * m, 0.1f * m + 0.06f, std::fabs(det)) : 1.0f;
      // The divisor bends large detail towards sharpen_limit instead of cutting it off; detail
      // equal to the limit is halved.
      delta += 7.0f * sp * params.sharpen_gain * mask * det /
               (1.0f + std::fabs(det) / params.sharpen_limit);
    }
  } else if (sp != 0.0f && planes.texture) {
    const float det = log_l - at<kChecked>(*planes.texture, i);
    const float mask = m > 0.0f ? smoothstep(0.25f * m, 0.25f * m + 0.15f, std::fabs(det)) : 1.0f;
    delta += 1.3f * sp * std::clamp(det, -0.8f, 0.8f) * mask;
  }
  if (t[kNoise] != 0.0f && planes.texture) {
    const float det = log_l - at<kChecked>(*planes.texture, i);
    // Differences up to 0.1 count as noise and are reduced by up to 90 percent; from 0.5 on they
    // are left as edges. A negative amount strengthens them instead.
    delta -= 0.9f * std::clamp(t[kNoise], -1.0f, 1.0f) * det *
             (1.0f - smoothstep(0.1f, 0.5f, std::fabs(det)));
  }
  return delta;
}

}  // namespace sandrel_pipeline::finish
