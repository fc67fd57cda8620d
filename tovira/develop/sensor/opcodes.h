// The geometric DNG opcodes applied to a three-channel float image: WarpRectilinear and
// WarpRectilinear2 resample it through a radial and tangential lens model, each colour plane with
// its own coefficients (a plane past the last set uses the last). Geometry is in f64, samples in
// f32. Neither fails.
#pragma once

#include "sandrel/raster/image.h"
#include "tovira/raw/opcodes.h"

namespace tovira_develop::sensor::opcodes {

// The optical centre in pixels and the normaliser: the largest distance from it to a corner
// pixel, at least 1e-9.
struct WarpFrame {
  double cx = 0, cy = 0, m = 1e-9;
};
WarpFrame warp_frame(std::size_t width, std::size_t height, double cx, double cy);

// A new image of the source's size; with no coefficient set (which a parsed opcode never has) the
// result is a copy.
sandrel_raster::Rgb32f warp_rectilinear(const sandrel_raster::Rgb32f& source,
                                        const tovira_raw::opcode::WarpRectilinear& warp);

// The same for WarpRectilinear2: the radius is clamped to the plane's range before the radial
// polynomial, a non-finite radial factor keeps the pixel's own position. No set: a copy.
sandrel_raster::Rgb32f warp_rectilinear2(const sandrel_raster::Rgb32f& source,
                                         const tovira_raw::opcode::WarpRectilinear2& warp);

}  // namespace tovira_develop::sensor::opcodes
