// The raw front end's own road from an opened raw to demosaiced camera RGB, for the places that
// do not run the whole sensor pipeline: the levelled active area (opcode lists 1 and 2 applied,
// the linearisation table still to apply, black at 0 and white at 1.0), the demosaic driver, then
// opcode list 3, the cut to the default crop and the pixel-aspect stretch.
#pragma once

#include "sandrel/raster/image.h"
#include "sandrel/raw/record.h"
#include "tovira/develop/sensor/sensor_data.h"

namespace sandrel_raw {

// The layout check, then the levelled active area with its pattern re-based to the area's
// top-left pixel.
std::expected<tovira_develop::sensor::SensorData, RawError> sensor_data(const OpenedRaw& raw);

// Opcode list 3, the cut to the default crop (the whole image when nothing is left of it) and the
// stretch to square pixels.
sandrel_raster::Rgb32f finish_proxy(sandrel_raster::Rgb32f image, const OpenedRaw& raw);

// sensor_data, the demosaic driver with the method, then finish_proxy.
std::expected<sandrel_raster::Rgb32f, RawError> demosaic_for_proxy(
    const OpenedRaw& raw, tovira_develop::sensor::DemosaicMethod method);

}  // namespace sandrel_raw
