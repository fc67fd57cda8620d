// Patterned-pixel-grouping demosaicing for a 2 x 2 one-red, two-green, one-blue mosaic: green
// along the smallest of four gradients, then red and blue from colour differences to that green
// along rows and columns at green sites and along the better diagonal elsewhere. Every read goes
// through the mirrored border rule, so edge pixels follow the same formulas.
#pragma once

#include <vector>

#include "sandrel/raster/image.h"
#include "tovira/develop/sensor/sensor_data.h"

namespace tovira_develop::sensor::demosaic::ppg {

// The green plane, one float per pixel.
std::vector<float> green_rows(const SensorData& mosaic);

// Fills out (sized and zero-filled by the caller) from the mosaic and its finished green plane.
void colour_rows(const SensorData& mosaic, const std::vector<float>& green,
                 sandrel_raster::Rgb32f& out);

sandrel_raster::Rgb32f demosaic(const SensorData& mosaic);

}  // namespace tovira_develop::sensor::demosaic::ppg
