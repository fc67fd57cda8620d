#include "sandrel/pipeline/masks/gradients.h"

#include <algorithm>
#include <cmath>

#include "sandrel/pipeline/rows.h"

namespace sandrel_pipeline::masks {

namespace {

// Runs value(p) for the long-edge position p of every output pixel centre.
template <class F>
void fill_gradient(const geometry::Frame& frame, std::uint64_t width, std::uint64_t height,
                   std::span<float> plane, bool invert, F&& value) {
  if (width == 0) return;
  const geometry::MaskSpace space =
      frame.to_mask_space(static_cast<double>(width), static_cast<double>(height));
  const double longer = std::max(frame.ow, frame.oh);
  run_rows(plane, width, [&](std::span<float> row, std::size_t y) {
    for (std::size_t x = 0; x < row.size(); ++x) {
      const sandrel_develop::Point u =
          space.to_source(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5);
      float t = value(sandrel_develop::Point{u.x * frame.ow / longer, u.y * frame.oh / longer});
      t = std::min(std::max(t, 0.0f), 1.0f);
      const float coverage = 1.0f - (3.0f - (t + t)) * (t * t);
      row[x] = invert ? 1.0f - coverage : coverage;
    }
  });
}

}  // namespace

void linear_gradient(const geometry::Frame& frame, std::uint64_t width, std::uint64_t height,
                     std::span<float> plane, const LinearParams& p) {
  fill_gradient(frame, width, height, plane, false, [&](sandrel_develop::Point q) {
    return static_cast<float>(((q.y - p.start.y) * p.dir.y + (q.x - p.start.x) * p.dir.x) / p.len2);
  });
}

void radial_gradient(const geometry::Frame& frame, std::uint64_t width, std::uint64_t height,
                     std::span<float> plane, const RadialParams& p) {
  const float inner = 1.0f - (p.feather >= 0.01f ? p.feather : 0.01f);
  fill_gradient(frame, width, height, plane, p.invert, [&](sandrel_develop::Point q) {
    const double ex = q.x - p.center.x, ey = q.y - p.center.y;
    const double qx = (p.cos_t * ex - p.sin_t * ey) / p.rx;
    const double qy = (p.cos_t * ey + p.sin_t * ex) / p.ry;
    const auto r = static_cast<float>(std::sqrt(qy * qy + qx * qx));
    return (r - inner) / (1.0f - inner);
  });
}

}  // namespace sandrel_pipeline::masks
