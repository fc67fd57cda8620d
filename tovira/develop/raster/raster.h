// The develop kernels' blurs: the three-box Gaussian approximation of the raster library with
// every -0 stored as +0, for three-channel images and for one-channel planes.
#pragma once

#include "sandrel/raster/image.h"

namespace tovira_develop::raster::blur {

using sandrel_raster::Plane32f;
using sandrel_raster::Rgb32f;

// A new image blurred with sigma; sigma <= 0.3, NaN or an empty image give a copy.
Rgb32f gaussian(const Rgb32f& image, float sigma);
Plane32f gaussian_plane(const Plane32f& plane, float sigma);
// The blur of the plane of squared values.
Plane32f gaussian_plane_squared(const Plane32f& plane, float sigma);

}  // namespace tovira_develop::raster::blur
