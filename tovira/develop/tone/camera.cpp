/*
 * Evaluates a camera tone curve given by 32 knots: straight lines between them and, beyond the
 * last one, a shoulder that approaches 1. eval and eval_extended agree up to the last knot and
 * differ only in that shoulder.
 */
#include <algorithm>
#include <cmath>

#include "tovira/develop/tone/tone.h"

namespace tovira_develop::tone {

std::optional<CameraTone> CameraTone::from_knots(const std::array<Knot, 32>& knots) {
  float prev_x = 0.0f;
  float prev_y = 0.0f;
  for (const Knot& k : knots) {
    const float x = k[0];
    const float y = k[1];
    // Starting from 0, x must rise strictly and y must not fall. This keeps the divisions by the
    // first x and by the knot gaps away from zero, and y below 1 leaves room for the shoulder.
    if (!std::isfinite(x) || !std::isfinite(y) || prev_x >= x || prev_y > y || y >= 1.0f) {
      return std::nullopt;
    }
    prev_x = x;
    prev_y = y;
  }
  CameraTone tone;
  tone.knots = knots;
  tone.chroma.fill(1.0f);
  return tone;
}

std::optional<CameraTone> CameraTone::make(const std::array<Knot, 32>& knots,
                                           const std::array<float, 8>& chroma) {
  for (const float c : chroma) {
    if (!std::isfinite(c) || c < 0.0f || c > 4.0f) return std::nullopt;
  }
  CameraTone tone;
  tone.knots = knots;
  tone.chroma = chroma;
  return tone;
}

float CameraTone::eval(float x) const {
  // The negated comparison also catches NaN.
  if (!(x > 0.0f) || !std::isfinite(x)) return 0.0f;
  const auto& k = knots;
  if (x <= k[0][0]) return k[0][1] * x / k[0][0];
  for (std::size_t i = 1; i < k.size(); ++i) {
    if (x <= k[i][0]) {
      return k[i - 1][1] + (k[i][1] - k[i - 1][1]) * (x - k[i - 1][0]) / (k[i][0] - k[i - 1][0]);
    }
  }
  const float x31 = k[31][0];
  const float y31 = k[31][1];
  const float g = std::clamp((y31 - k[30][1]) / (x31 - k[30][0]), 0.1f, 16.0f);
  // Starts at y31 with slope g and nears 1. With x31 = 1, y31 = 0.9 and g = 0.5, x = 1.2 gives 1 -
  // 0.1 * exp(-1) = 0.963.
  return 1.0f - (1.0f - y31) * std::exp(-(x - x31) * g / std::max(1.0f - y31, 0.01f));
}

float CameraTone::eval_extended(float x) const {
  const float x31 = knots[31][0];
  const float y31 = knots[31][1];
  if (!std::isfinite(x) || x <= x31) return eval(x);
  const float slope = std::max((y31 - knots[30][1]) / (x31 - knots[30][0]), 0.0f);
  const float g = std::min(slope * x31 / (1.0f - y31), 1e30f);
  // Tops up a slope that is too flat; its term below starts with zero slope, so the join stays
  // smooth.
  const float h = std::max(std::min(0.1f * x31 / (1.0f - y31), 1e30f) - g, 0.0f);
  const float eps = std::exp2(std::log2(x / x31)) - 1.0f;
  float l = g > 0.0f ? 1.0f + g * eps : 1.0f;
  if (h > 0.0f) {
    const double e = eps;
    // An infinite eps would give infinity minus infinity, which is NaN.
    const float term =
        std::isinf(eps) ? eps : static_cast<float>(std::max(e - std::log(1.0 + e), 0.0));
    l += h * term;
  }
  return 1.0f - (1.0f - y31) / l;
}

}  // namespace tovira_develop::tone
