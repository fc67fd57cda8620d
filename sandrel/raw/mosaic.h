// sandrel/raw/mosaic.h -- the checks and small readings that the in-place mosaic passes
// (saturation handling, hot-pixel removal) share before they touch an opened raw's samples.
#pragma once

#include <cstdint>
#include <vector>

#include "sandrel/raw/record.h"

namespace sandrel_raw::mosaic {

// The 16-bit samples of a one-sample-per-pixel mosaic with a usable pattern (1..16 cells each
// way, one colour per cell) and exactly width x height samples; nullptr for anything else.
const tovira_raw::Samples::U16* plain_samples(const OpenedRaw& raw);
tovira_raw::Samples::U16* plain_samples(OpenedRaw& raw);

// The mean of the black values in f32, summed in order; 0 when there are none.
float mean_black(const CellLevels& black);

// The area lies inside width x height, its ends computed without overflow.
bool area_inside(const RawRect& area, std::uint64_t width, std::uint64_t height);

}  // namespace sandrel_raw::mosaic
