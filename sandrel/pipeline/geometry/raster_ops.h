// Raster steps of the render around the sample stage and the histogram: the affine resample and
// the cut of the packed output to a request's region.
#pragma once

#include <cstdint>
#include <optional>

#include "sandrel/develop/geometry.h"
#include "sandrel/pipeline/request.h"
#include "sandrel/raster/image.h"

namespace sandrel_pipeline {
namespace geometry {

// A width x height image whose pixel (c, r) is the bilinear sample of `source` at the affine image
// of its centre (c + 0.5, r + 0.5); an empty source gives a zero-filled image.
sandrel_raster::Rgb32f resample_affine(std::size_t width, std::size_t height,
                                       const sandrel_raster::Rgb32f& source,
                                       const sandrel_develop::Affine& affine);

}  // namespace geometry

// The part of a packed image the histogram counts: the region (x, y, w, h) cut at the image's
// edges (a region beyond them gives an empty image), or the whole image without one.
sandrel_raster::Rgba8Image histogram_stage(const std::optional<Region>& region,
                                           const sandrel_raster::Rgba8Image& image);

}  // namespace sandrel_pipeline
