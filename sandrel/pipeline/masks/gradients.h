// The linear and radial gradient shapes of the local masks: a plane of the render's output size
// filled with the shape's coverage (1 inside, 0 outside, a smooth ramp between), each output
// pixel carried back to the photo through the frame's mask space.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sandrel/pipeline/geometry/frame.h"

namespace sandrel_pipeline::masks {

// Positions in long-edge units: normalised photo (u, v) scaled to (u ow, v oh) / max(ow, oh).
struct LinearParams {
  sandrel_develop::Point start;
  sandrel_develop::Point dir;  // end - start
  double len2 = 1e-12;         // |dir|^2, floored at 1e-12 by the caller
};

struct RadialParams {
  sandrel_develop::Point center;
  double cos_t = 1.0, sin_t = 0.0;  // of minus the ellipse's angle
  double rx = 1e-6, ry = 1e-6;      // floored at 1e-6 by the caller
  float feather = 0.0f;             // 0..1
  bool invert = false;
};

// The stored value at long-edge position q, and at output pixel (x, y) with its centre carried
// through `space` (`longer` is max(ow, oh)). Every evaluation of these shapes goes through here,
// so a value is the same however many pixels around it were evaluated.
inline float gradient_value(float t, bool invert) {
  t = std::min(std::max(t, 0.0f), 1.0f);
  const float coverage = 1.0f - (3.0f - (t + t)) * (t * t);
  return invert ? 1.0f - coverage : coverage;
}
inline sandrel_develop::Point gradient_position(const geometry::MaskSpace& space, double longer,
                                                std::size_t x, std::size_t y) {
  const sandrel_develop::Point u =
      space.to_source(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5);
  return {u.x * space.ow / longer, u.y * space.oh / longer};
}
// gradient_position of pixels x0 .. x1 - 1 of row y into pos[x0 .. x1 - 1], the same bits,
// several at once where the space is the plain affine.
void gradient_positions(const geometry::MaskSpace& space, double longer, std::size_t y, std::size_t x0,
                        std::size_t x1, sandrel_develop::Point* pos);
inline float linear_at(sandrel_develop::Point q, const LinearParams& p) {
  return gradient_value(
      static_cast<float>(((q.y - p.start.y) * p.dir.y + (q.x - p.start.x) * p.dir.x) / p.len2),
      false);
}
inline float radial_at(sandrel_develop::Point q, const RadialParams& p) {
  const float inner = 1.0f - (p.feather >= 0.01f ? p.feather : 0.01f);
  const double ex = q.x - p.center.x, ey = q.y - p.center.y;
  const double qx = (p.cos_t * ex - p.sin_t * ey) / p.rx;
  const double qy = (p.cos_t * ey + p.sin_t * ex) / p.ry;
  const auto r = static_cast<float>(std::sqrt(qy * qy + qx * qx));
  return gradient_value((r - inner) / (1.0f - inner), p.invert);
}

// radial_at and linear_at of positions pos[0 .. n - 1] into out[0 .. n - 1], several at once.
void radial_values(const sandrel_develop::Point* pos, std::size_t n, const RadialParams& p,
                   float* out);
void linear_values(const sandrel_develop::Point* pos, std::size_t n, const LinearParams& p,
                   float* out);

// Where a gradient is not constant on an output row: pixels begin .. end - 1 need the formula,
// those before take `before` and those from `end` on take `after`, exactly the values the
// formula gives there.
struct RowSpan {
  std::uint32_t begin = 0, end = 0;
};
struct GradientSupport {
  enum class Kind : std::uint8_t { Linear, Radial } kind = Kind::Linear;
  float before = 0.0f, after = 0.0f;
  std::uint32_t width = 0;
  // Along a row the shape's own measure is a polynomial in the pixel centre's X: linear t =
  // kx X + (ky Y + t0), radial |q|^2 = a X^2 + 2 b X + c with q's row part from (gx, gy) and
  // the row offset (m01 Y + ox, m11 Y + oy) minus the centre.
  double kx = 0.0, ky = 0.0, t0 = 0.0, margin = 0.0;
  double a = 0.0, gx = 0.0, gy = 0.0, m01 = 0.0, m11 = 0.0, ox = 0.0, oy = 0.0, reach2 = 1.0;
  double cos_t = 1.0, sin_t = 0.0, rx = 1.0, ry = 1.0;

  RowSpan row(std::uint64_t y) const;
};

// The support of the shape on a width x height output, or none when it cannot be bounded (a warp
// in the mask space, positions not finite, magnitudes at which rounding could reach the margin):
// then every pixel needs the formula.
std::optional<GradientSupport> linear_support(const geometry::Frame& frame, std::uint64_t width,
                                              std::uint64_t height, const LinearParams& p);
std::optional<GradientSupport> radial_support(const geometry::Frame& frame, std::uint64_t width,
                                              std::uint64_t height, const RadialParams& p);

// Every value of `plane` (width x height) set to the coverage: 1 on and before the start line,
// 0 on and beyond the end line.
void linear_gradient(const geometry::Frame& frame, std::uint64_t width, std::uint64_t height,
                     std::span<float> plane, const LinearParams& p);

// Every value set to the coverage of the feathered ellipse (inverted when asked).
void radial_gradient(const geometry::Frame& frame, std::uint64_t width, std::uint64_t height,
                     std::span<float> plane, const RadialParams& p);

}  // namespace sandrel_pipeline::masks
