/*
 * Evaluates colour models and tone tables on pixels for the look fits. look_map is the shared path
 * from a raw value to linear colour, and pair_residual adds the tone table to it to score one
 * pair. render_profile_tables rewrites a whole proxy in place on the pool, one row per task, and
 * clipped_share counts what a tone table drives close to white.
 */
#include "rawload/camera_preview/measures.h"

#include <algorithm>
#include <cmath>

#include "base/parallel.h"

namespace rawload::camera_preview {
Rgb look_map(const Mat3& matrix, const LookTransform* look, const Rgb& raw) {
  const Rgb c = multiply(matrix, raw);
  if (!look) return c;
  const auto f = apply_look(*look, {static_cast<float>(c[0]), static_cast<float>(c[1]),
                                    static_cast<float>(c[2])});
  return {f[0], f[1], f[2]};
}

std::optional<LookTransform> transform_of(const std::optional<HsvTable>& table) {
  if (!table) return std::nullopt;
  // The transform points at the table inside the optional, which must stay alive and unchanged
  // while the transform is used.
  return prophoto_to_rec2020(*table);
}

void render_profile_tables(std::span<float> rgb, std::size_t width,
                           const sandrel_raw::profile::WorkingMaps& profile, double exposure_stops) {
  if (width == 0) return;
  const float s = std::exp2(static_cast<float>(exposure_stops));
  // Integer division: floats after the last full row are left untouched.
  const std::size_t rows = rgb.size() / (3 * width);
  base::parallel::for_each(rows, [&](std::size_t row) {
    for (std::size_t x = 0; x < width; ++x) {
      float* p = rgb.data() + 3 * (row * width + x);
      // The exposure gain is divided out for the hue/sat map and put back before the look table,
      // as both may depend on brightness. At +1 stop s is 2, so a value of 0.8 meets the first map
      // as 0.4 and the second as 0.8 again, if the map leaves it alone.
      auto q = multiply_f32(profile.to_prophoto, {p[0] / s, p[1] / s, p[2] / s});
      if (profile.hue_sat_map) q = sandrel_raw::hsv_apply(*profile.hue_sat_map, q[0], q[1], q[2]);
      q = {q[0] * s, q[1] * s, q[2] * s};
      if (profile.look_table) q = sandrel_raw::hsv_apply(*profile.look_table, q[0], q[1], q[2]);
      const auto out = multiply_f32(profile.from_prophoto, q);
      p[0] = out[0];
      p[1] = out[1];
      p[2] = out[2];
    }
  });
}

double pair_residual(const Mat3& matrix, const LookTransform* look, const ToneLut& tone,
                     const SamplePair& pair, double sum) {
  const Rgb o = tovira_develop::tone::apply_tone(look_map(matrix, look, pair.raw), tone);
  double e = 0.0;
  for (std::size_t c = 0; c < 3; ++c) e += (o[c] - pair.jpeg[c]) * (o[c] - pair.jpeg[c]);
  // The running sum is passed in and returned, so the caller can fold over many pairs and must
  // start from its own initial value.
  return sum + e;
}

std::pair<double, double> clipped_share(std::span<const std::array<float, 3>> pixels,
                                        const ToneLut& tone) {
  double clipped = 0.0;
  for (const auto& p : pixels) {
    // Of 100 pixels with 10 non-finite and 9 clipped, the share is 0.09, because the total below
    // still counts all 100.
    if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) continue;
    const float l = 0.2627f * std::fmax(p[0], 0.0f) + 0.678f * std::fmax(p[1], 0.0f) +
                    0.0593f * std::fmax(p[2], 0.0f);
    const float d = l > 0.0f ? tone.lookup(l) : 0.0f;
    if (d >= 0.98f) clipped += 1.0;
  }
  const double n = static_cast<double>(pixels.size());
  // An empty span gives (0, 0) instead of dividing by zero.
  return {clipped / std::max(n, 1.0), clipped};
}

}  // namespace rawload::camera_preview
