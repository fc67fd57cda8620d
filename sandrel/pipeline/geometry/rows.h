// The resampling bodies of the sample stage.
#pragma once

#include <array>

#include "sandrel/develop/geometry.h"
#include "sandrel/pipeline/optics/warp.h"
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

// The colour of a pixel whose source lies off the picture.
inline constexpr float kOutsideGrey = 0.55f;

// What the warp resample does besides the green-channel mapping.
struct WarpSampling {
  double kx = 1.0, ky = 1.0;  // oriented-source pixels to source-image pixels
  bool chromatic = false;     // red and blue from their own positions
  bool gain = false;          // the vignetting gain
};

// Every pixel of `dst`: its centre through the output-to-transformed affine, the perspective
// and the warp's green channel; grey when that lands off [-0.5, w + 0.5] x [-0.5, h + 0.5],
// else the bilinear sample of `src` there (red and blue at their own positions when
// chromatic), times the vignetting gain when asked.
void sample_warp_rows(Rgb32f& dst, const optics::Warp& warp, const Affine& affine, const Rgb32f& src,
                      const WarpSampling& how);

}  // namespace sandrel_pipeline::geometry
