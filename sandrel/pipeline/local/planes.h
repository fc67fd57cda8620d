// Images turned into one-channel planes pixel by pixel: log luminance, the dark channel and a
// single colour channel.
#pragma once

#include <cstddef>

#include "sandrel/raster/image.h"

namespace sandrel_pipeline {

using sandrel_raster::Plane32f;
using sandrel_raster::Rgb32f;

namespace local {

// log2(max(Y, 1e-7) / 0.18) of the Rec.2020 luminance: stops around mid grey; a negative or NaN
// luminance counts as black.
float log_lum(float r, float g, float b);

Plane32f log_lum_plane(const Rgb32f& image);

// Per pixel the smallest channel, a NaN channel yielding to the others.
Plane32f dark_plane(const Rgb32f& image);

}  // namespace local

namespace optics {

// One channel (0 red, 1 green, 2 blue) copied bit for bit.
Plane32f channel_plane(const Rgb32f& image, std::size_t channel);

}  // namespace optics
}  // namespace sandrel_pipeline
