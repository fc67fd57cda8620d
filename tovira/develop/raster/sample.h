// Bilinear reads of a float RGB image at a position in pixel units, pixel centres at
// half-integers; positions beyond the edges repeat the edge pixels.
#pragma once

#include <array>

#include "sandrel/raster/image.h"

namespace tovira_develop::raster {

// The three channels at (u, v). Each coordinate is clamped to [-1, size + 1] and moved by -0.5;
// a NaN coordinate gives NaN values. The image must have at least one pixel.
std::array<float, 3> sample_bilinear(const sandrel_raster::Rgb32f& image, float u, float v);

}  // namespace tovira_develop::raster
