// Bilinear demosaicing for a filter pattern of any size: each missing colour is the plain mean of
// the nearest pixels of that colour (the 3 x 3 window, else the 5 x 5 one), from a per-cell
// table; the two-pixel frame at the edges scans mirrored coordinates. The same neighbourhoods
// give the bilinear form of the clip flag map.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sandrel/raster/image.h"
#include "tovira/develop/sensor/sensor_data.h"
#include "tovira/raw/cfa.h"
#include "tovira/raw/record.h"

namespace tovira_develop::sensor::demosaic::bilinear {

struct Offset {
  int dx = 0, dy = 0;
  friend bool operator==(const Offset&, const Offset&) = default;
};

// Per pattern cell (row outer, column inner) the offsets of each colour (red, green, blue) in the
// 3 x 3 window, centre included, row-major; the 5 x 5 window's when the 3 x 3 has none.
using NeighbourTable = std::vector<std::array<std::vector<Offset>, 3>>;
NeighbourTable neighbour_table(const tovira_raw::CfaPattern& pattern);

// Fills every row of out (sized and zero-filled by the caller) from the mosaic.
void demosaic_rows(const SensorData& mosaic, const NeighbourTable& table,
                   sandrel_raster::Rgb32f& out);

// The whole bilinear demosaic of a mosaic with a pattern.
sandrel_raster::Rgb32f demosaic(const SensorData& mosaic);

// The bilinear clip flag map of the crop rectangle (inside the mosaic): 1 << colour when the
// pixel's own sample is >= threshold, else 8 << e for each other colour e with a neighbour of the
// bilinear rule at or above it. Bits 6 and 7 stay 0.
std::vector<std::uint8_t> clip_mask(const SensorData& mosaic, const tovira_raw::RawRect& crop,
                                    float threshold);

}  // namespace tovira_develop::sensor::demosaic::bilinear
