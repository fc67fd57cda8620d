/*
 * Selects bright sample pairs and runs tone fits in a fixed order of preference. A ladder stops at
 * its first successful fit, so reordering the attempts can change which look a photo gets. The
 * caller's check goes unchanged into each fit, and an empty result means that no attempt
 * succeeded.
 */
#include "rawload/camera_preview/attempts.h"

#include <cmath>
#include <limits>

namespace rawload::camera_preview {

std::vector<SamplePair> bright_pairs(const Rgb32f& raw, const Rgb32f& jpeg) {
  std::vector<SamplePair> out;
  // Both buffers are read at the same index below, so equal lengths keep the JPEG reads in bounds.
  if (raw.data.size() != jpeg.data.size()) return out;
  for (std::size_t i = 0; i + 2 < raw.data.size(); i += 3) {
    const float* r = raw.data.data() + i;
    const float* j = jpeg.data.data() + i;
    bool ok = true;
    for (std::size_t c = 0; c < 3; ++c) {
      ok = ok && std::isfinite(r[c]) && r[c] >= 0.0f && std::isfinite(j[c]) && j[c] >= 0.0f;
    }
    // The weights sum to 1: a grey of 0.9 scores 0.9 and stays, while pure green at 1.0 scores
    // 0.678 and is dropped.
    if (!ok || !(0.2627f * j[0] + 0.678f * j[1] + 0.0593f * j[2] >= 0.85f)) continue;
    out.push_back({{r[0], r[1], r[2]}, {j[0], j[1], j[2]}});
  }
  return out;
}

std::optional<CameraLook> fit_camera_tone_coded(const Rgb32f& raw, const Rgb32f& jpeg,
                                                const std::optional<ColourModel>& model,
                                                std::uint32_t code, const ToneCheck& check) {
  // Without the kWithModel bit the fit gets no model, even when the caller supplied one.
  const std::optional<ColourModel> handed = (code & kWithModel) != 0 ? model : std::nullopt;
  return fit_camera_tone(raw, jpeg, handed, (code & kAwayFromEdges) != 0,
                         (code & kConditionalMedian) != 0, (code & kNearBlack) != 0, check);
}

std::optional<std::pair<CameraLook, std::uint32_t>> retry_camera_tone(
    const Rgb32f& raw, const Rgb32f& jpeg, std::optional<ColourModel> model, const ToneCheck& check) {
  std::vector<std::uint32_t> codes;
  if (!model) {
    // With no model, kWithModel would only repeat these same fits.
    codes = {0, kAwayFromEdges, kConditionalMedian, kAwayFromEdges | kConditionalMedian};
  } else {
    // Conditional median is the outer loop, so all four plain variants, including those without
    // the model, are tried before it.
    for (const std::uint32_t cm : {0u, kConditionalMedian}) {
      for (const std::uint32_t c : {kWithModel, kWithModel | kAwayFromEdges, 0u, kAwayFromEdges}) {
        codes.push_back(c | cm);
      }
    }
  }
  for (const std::uint32_t code : codes) {
    if (auto look = fit_camera_tone_coded(raw, jpeg, model, code, check)) {
      return std::make_pair(std::move(*look), code);
    }
  }
  return std::nullopt;
}

std::optional<CameraLook> retry_luminance_look(const Rgb32f& raw, const Rgb32f& jpeg,
                                               std::optional<ColourModel> model,
                                               const ToneCheck& check) {
  constexpr float kEdgeRatio = 3.0f;
  for (const bool away : {false, true}) {
    const auto pairs = collect_pairs(raw, jpeg, -std::numeric_limits<float>::infinity(), away,
                                     kEdgeRatio, false);
    // A pass without pairs moves on to the next one instead of ending the search.
    if (!pairs) continue;
    if (auto look = fit_luminance_look(raw, jpeg, model, away, kEdgeRatio, pairs->fit, false, check)) {
      return look;
    }
  }
  return std::nullopt;
}

}  // namespace rawload::camera_preview
