/*
 * Computes the plane behind the two sharpening views by subtracting a blurred base from the log
 * luminance. View 9 returns the signed difference; view 10 turns its size into a soft edge mask.
 * The settings' process number selects both the blur and the mask thresholds.
 */
#include "sandrel/pipeline/visualize/detail.h"

#include <algorithm>
#include <cmath>

#include "sandrel/pipeline/rows.h"
#include "sandrel/raster/blur.h"

namespace sandrel_pipeline::visualize {
std::optional<sandrel_raster::Plane32f> detail_plane(std::uint32_t view_mode,
                                                     const sandrel_develop::DevelopSettings& settings,
                                                     const sandrel_raster::Plane32f& log_l,
                                                     const sandrel_raster::Plane32f* base,
                                                     double scale, double source_long) {
  if (view_mode != 9 && view_mode != 10) return std::nullopt;
  const bool v3 = settings.process >= 3;
  // Declared out here because b may point at it until the end of the function.
  sandrel_raster::Plane32f blurred;
  const sandrel_raster::Plane32f* b = base;
  if (!b || b->width != log_l.width || b->height != log_l.height) {
    if (!v3) {
      blurred = sandrel_raster::blur::gaussian(
          log_l, std::max(0.0018f * static_cast<float>(scale), 0.6f));
    } else {
      const double radius = settings.detail.sharpen_radius;
      double k = scale / std::max(source_long, 1.0);
      if (std::isfinite(radius)) k *= std::clamp(radius, 0.1, 10.0);
      // For scale 1500, source_long 6000 and radius 4 this gives 1.0; radius 1 would give 0.25 and
      // is raised to 0.5.
      const float sigma = static_cast<float>(std::clamp(k, 0.5, 64.0));
      blurred = sandrel_raster::blur::gaussian_taps(log_l, sandrel_raster::blur::taps(sigma));
    }
    b = &blurred;
  }
  const std::size_t n = std::min(log_l.data.size(), b->data.size());
  sandrel_raster::Plane32f out{std::vector<float>(n), log_l.width, log_l.height};
  if (view_mode == 9) {
    for (std::size_t i = 0; i < n; ++i) out.data[i] = log_l.data[i] - b->data[i];
    return out;
  }
  const float m = std::clamp(static_cast<float>(settings.detail.sharpen_masking / 100.0), 0.0f, 1.0f);
  if (m == 0.0f) {
    std::fill(out.data.begin(), out.data.end(), 1.0f);
    return out;
  }
  // The ramp keeps a fixed width, so the division below never meets zero. With v3 and m = 0.5 it
  // runs from 0.05 to 0.11, and d = 0.08 lands halfway.
  const float lo = v3 ? 0.1f * m : 0.25f * m;
  const float hi = v3 ? 0.1f * m + 0.06f : 0.25f * m + 0.15f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = std::fabs(log_l.data[i] - b->data[i]);
    out.data[i] = smooth01((d - lo) / (hi - lo));
  }
  return out;
}

}  // namespace sandrel_pipeline::visualize
