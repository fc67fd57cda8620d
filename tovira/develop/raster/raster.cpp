/*
 * Forwards to the library's box_gaussian with the signed-zero mode fixed to Positive, so callers
 * here cannot pick another.
 */
#include "tovira/develop/raster/raster.h"

#include "base/parallel.h"
#include "sandrel/raster/blur.h"

namespace tovira_develop::raster::blur {

using sandrel_raster::blur::box_gaussian;
using sandrel_raster::blur::SignedZero;

Rgb32f gaussian(const Rgb32f& image, float sigma) {
  return box_gaussian(image, sigma, SignedZero::Positive);
}

Plane32f gaussian_plane(const Plane32f& plane, float sigma) {
  return box_gaussian(plane, sigma, SignedZero::Positive);
}

// Squaring comes before blurring: equal weights on 3 and 5 give 17, not the 16 of a squared mean.
// Each row index writes only its own row.
Plane32f gaussian_plane_squared(const Plane32f& plane, float sigma) {
  Plane32f squared{std::vector<float>(plane.data.size()), plane.width, plane.height};
  base::parallel::for_each(plane.height, [&](std::size_t y) {
    const std::size_t a = y * plane.width;
    for (std::size_t x = 0; x < plane.width; ++x) {
      squared.data[a + x] = plane.data[a + x] * plane.data[a + x];
    }
  });
  return gaussian_plane(squared, sigma);
}

}  // namespace tovira_develop::raster::blur
