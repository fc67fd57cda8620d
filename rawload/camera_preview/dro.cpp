/*
 * Lowers the knots of a tone to a reference curve, repairs the slope of the last segment, and then
 * tests the result against the input over the whole table range. Whenever a step fails, the input
 * comes back unchanged.
 */
#include "rawload/camera_preview/dro.h"

#include "rawload/camera_preview/sony_tone.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace rawload::camera_preview {

CameraTone dro_off_tone(const CameraTone& tone, const std::optional<CameraTone>& dro_off_curve) {
  if (!dro_off_curve) return tone;
  const CameraTone& maker = *dro_off_curve;
  auto knots = tone.knots;
  for (auto& k : knots) {
    const float b = maker.eval(k[0]);
    // A NaN from the maker's curve leaves the knot alone.
    if (std::isnan(b)) continue;
    k[1] = std::isnan(k[1]) ? b : std::min(k[1], b);
  }
  const auto& in = tone.knots;
  const float dx = in[31][0] - in[30][0];
  float s = (in[31][1] - in[30][1]) / dx;
  if (!std::isnan(s)) s = std::clamp(s, 0.1f, 16.0f);
  const float y31 = knots[31][1];
  // The slope scales with the headroom: if the top knot drops from 0.9 to 0.8, headroom doubles
  // from 0.1 to 0.2 and so does the slope. The 0.01 floors prevent division by zero.
  const float e = y31 - std::max(1.0f - y31, 0.01f) * s / std::max(1.0f - in[31][1], 0.01f) * dx;
  // Knot 30 may be raised but not above knot 31, so the last segment cannot fall.
  if (!std::isnan(e)) knots[30][1] = std::min(std::max(knots[30][1], e), y31);

  if (!CameraTone::from_knots(knots)) return tone;
  const auto candidate = CameraTone::make(knots, tone.chroma);
  if (!candidate) return tone;
  for (std::size_t j = 0; j < tovira_develop::tone::kToneLutSize; ++j) {
    const float v = 0.18f * std::exp2(tovira_develop::tone::lut_stop(j));
    if (candidate->eval(v) > tone.eval(v) + 1e-5f) return tone;
  }
  return *candidate;
}

CameraTone dro_off_tone(const CameraTone& tone) { return dro_off_tone(tone, sony_dro_off_tone()); }

}  // namespace rawload::camera_preview
