/*
 * Applies the light operators to a linear pixel and builds the sRGB table they can use for
 * encoding. apply carries the pixel into ProPhoto, runs the operators in order, each on the result
 * of the one before, and carries it back. The fused form wins when present and looks up linear
 * values directly; the table form encodes each value first. The table is built once and is
 * read-only afterwards.
 */
#include "sandrel/pipeline/finish/light_v3.h"

#include <algorithm>
#include <cmath>

#include "base/saturate.h"

namespace sandrel_pipeline {

namespace finish {

const std::array<float, kSrgbLutSize>& srgb_lut() {
  static const std::array<float, kSrgbLutSize> table = [] {
    std::array<float, kSrgbLutSize> t{};
    for (std::size_t j = 0; j < kSrgbLutSize; ++j) {
      const double x = static_cast<double>(j) / 4096.0;
      t[j] = static_cast<float>(x < 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055);
    }
    return t;
  }();
  return table;
}

}  // namespace finish

namespace light_v3 {
namespace {

Rgb mat(const std::array<float, 9>& m, const Rgb& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// Linear interpolation in a table of n + 1 entries at f in [0, n]; an index that is not a
// number reads entry 0.
float lerp_table(std::span<const float> table, float f, std::size_t last) {
  // Stopping at last - 1 keeps j + 1 inside the table: f = last gives a fraction of 1 and so the
  // final entry. last must be at least 1.
  const std::size_t j = std::min(base::saturate_cast<std::size_t>(std::floor(f)), last - 1);
  return table[j] + (table[j + 1] - table[j]) * (f - static_cast<float>(j));
}

float encode(float v, bool exact, std::span<const float> srgb) {
  if (exact || srgb.size() < 2) {
    const double x = v;
    return static_cast<float>(x < 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055);
  }
  return lerp_table(srgb, 4096.0f * v, srgb.size() - 1);
}

float channel(const tovira_develop::tone::Operator& op, float v, bool exact,
              std::span<const float> srgb) {
  if (v > 1.0f) return v;
  // Negative values are shifted by the entry for 0, so the result joins the curve at 0 without a
  // jump.
  if (v < 0.0f) return v + op.table.front();
  const float e = std::clamp(encode(v, exact, srgb), 0.0f, 1.0f);
  // e = 0.5 gives 511.5, halfway between entries 511 and 512.
  return lerp_table(op.table, 1023.0f * e, op.table.size() - 1);
}

Rgb on_luminance(const tovira_develop::tone::Operator& op, const Rgb& p, bool exact,
                 std::span<const float> srgb) {
  const float y = 0.2880402f * p[0] + 0.7118741f * p[1] + 0.0000857f * p[2];
  // Written so that a NaN luminance also leaves the pixel alone. The lower bound keeps the
  // division below away from zero.
  if (!(y > 1e-6f && y <= 1.0f)) return p;
  const float s = channel(op, y, exact, srgb) / y;
  return {p[0] * s, p[1] * s, p[2] * s};
}

float fused_channel(const FusedOperator& op, float v) {
  if (v > 1.0f) return v;
  // Exactly 1 would index one past the last of the 16384 segments, so it has a stored value of its
  // own; v = 0.5 reads segment 8192.
  if (v == 1.0f) return op.at_one;
  if (v < 0.0f) return v + op.at_zero;
  const std::size_t s = std::min(base::saturate_cast<std::size_t>(std::floor(16384.0f * v)),
                                 op.segments.size() - 1);
  return v * op.segments[s][1] + op.segments[s][0];
}

}  // namespace

Rgb apply(const Rgb& pixel, const tovira_develop::tone::LightOps* ops, const FusedLightOps* fused,
          bool exact, std::span<const float> srgb) {
  if (fused) {
    Rgb p = mat(fused->to_prophoto, pixel);
    for (const FusedOperator& op : fused->operators) {
      // An empty list must be skipped, since size() - 1 in fused_channel would wrap around.
      if (op.segments.empty()) continue;
      for (float& v : p) v = fused_channel(op, v);
    }
    return mat(fused->from_prophoto, p);
  }
  if (!ops) return pixel;
  Rgb p = mat(ops->to_prophoto, pixel);
  for (const auto& op : ops->operators) {
    // A table too short to interpolate is no operator.
    if (op.table.size() < 2) continue;
    Rgb per_channel = p;
    if (op.mode != 1) {
      for (float& v : per_channel) v = channel(op, v, exact, srgb);
    }
    // Mode 0 takes the per-channel result and mode 1 scales by luminance, which keeps the channel
    // ratios. Other modes blend the two: weight 0.25 is a quarter per-channel.
    if (op.mode == 0) {
      p = per_channel;
    } else if (op.mode == 1) {
      p = on_luminance(op, p, exact, srgb);
    } else {
      const Rgb lum = on_luminance(op, p, exact, srgb);
      for (std::size_t k = 0; k < 3; ++k) {
        p[k] = op.weight * per_channel[k] + (1.0f - op.weight) * lum[k];
      }
    }
  }
  return mat(ops->from_prophoto, p);
}

}  // namespace light_v3

}  // namespace sandrel_pipeline
