// The mask kernels that are more than an element-wise formula: segmentation logits brought to
// output size from their grids, and 8-bit class planes box-reduced before they are sampled.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/function_ref.h"
#include "sandrel/pipeline/geometry/frame.h"
#include "sandrel/raster/image.h"

namespace sandrel_pipeline::masks {

using sandrel_raster::Plane32f;
using sandrel_raster::Plane8;

// One decoded segmentation grid: side x side logits, cell (i, j) at j * side + i, covering the
// rectangle (x0, y0) .. (x1, y1) of normalised photo coordinates.
struct SegGrid {
  std::uint32_t side = 0;
  std::vector<float> logits;
  double x0 = 0.0, y0 = 0.0, x1 = 1.0, y1 = 1.0;

  // Whether p lies in the rectangle, its edges included.
  bool contains(std::array<double, 2> p) const {
    return x0 <= p[0] && p[0] <= x1 && y0 <= p[1] && p[1] <= y1;
  }
};

// The logit a component reads where a grid has no data.
inline constexpr float kMissingLogit = -16.0f;

// Output pixel centre to normalised mask coordinates.
using MaskPoint = base::FunctionRef<std::array<double, 2>(double, double)>;

// Bilinear sample of a grid at p with clamped edges; a cell beyond the grid's data reads -16.
float seg_tile_sample(const SegGrid& grid, std::array<double, 2> p);

// The component plane (width W) of segmentation logits times `gain`: the first tile holding the
// pixel's mask point, raised to the larger sample of every later tile that holds it too; outside
// every tile the whole-photo grid, else -16.
void eval_component_rows_c(Plane32f& dst, MaskPoint to_mask, std::span<const SegGrid> tiles,
                           const SegGrid* whole, float gain);

// The class plane reduced by `factor`: each value the mean of the bytes of its block (dst is
// ceil(width / factor) x ceil(height / factor)).
void eval_mask_rows_c(Plane32f& dst, const Plane8& classes, std::uint64_t factor);

// The cross guided filter's result at reduced size (w' x h'): blurred coefficients a and b,
// blurred input mean m and blurred variance ratio r.
struct GuidedPlanes {
  const Plane32f* a = nullptr;
  const Plane32f* b = nullptr;
  const Plane32f* mean = nullptr;
  const Plane32f* ratio = nullptr;
};

// In place over the component plane (W x H): where the smoothed logit lies within seven gains of
// 0 and the guide varies, the value is pulled towards b + a J of the full-size guide J; fully
// within three gains. sx = w' / W, sy = h' / H.
void eval_component_rows_b(Plane32f& plane, const GuidedPlanes& g, const Plane32f& guide, float sx,
                           float sy, float gain);

// In place over the component plane: each value raised to the class plane (reduced, 0..255)
// sampled at the pixel's source position scaled by (kx, ky); pixels whose source lies off a warped
// photo keep their value.
void eval_mask_rows_b(Plane32f& plane, const geometry::SourceMap& to_source, const Plane32f& classes,
                      float kx, float ky);

}  // namespace sandrel_pipeline::masks
