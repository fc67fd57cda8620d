// The resampling bodies of the sample stage.
#pragma once

#include <array>

#include "sandrel/develop/geometry.h"
#include "sandrel/raster/image.h"

namespace sandrel_pipeline::geometry {

using sandrel_raster::Rgb32f;

// Output pixels to base pixels: (a0 x + a2 y + a4, a1 x + a3 y + a5).
using sandrel_develop::Affine;

using sandrel_develop::Point;

inline Point apply(const Affine& a, double x, double y) {
  return {(a[0] * x + a[2] * y) + a[4], (a[1] * x + a[3] * y) + a[5]};
}

// Every pixel of `dst` the bilinear sample of `src` at the affine image of its centre (edges
// clamped, so nothing counts as outside). `src` must not be empty.
void sample_affine_rows(Rgb32f& dst, const Rgb32f& src, const Affine& affine);

}  // namespace sandrel_pipeline::geometry
