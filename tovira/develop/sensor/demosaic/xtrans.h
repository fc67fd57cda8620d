// The general-pattern demosaic (X-Trans and every pattern other than the one-red, two-green,
// one-blue 2 x 2 cell): green at non-green pixels as a weighted mean of the nearest greens that
// favours those close to their median, then red and blue from colour differences to that green
// over the 5 x 5 window, weighted by distance and green similarity. Neighbourhoods come from
// per-cell offset tables; the two-pixel frame at the edges scans mirrored coordinates.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/memory.h"
#include "sandrel/raster/image.h"
#include "tovira/develop/sensor/demosaic/bilinear.h"
#include "tovira/develop/sensor/sensor_data.h"
#include "tovira/raw/cfa.h"

namespace tovira_develop::sensor::demosaic::xtrans {

using bilinear::Offset;

// The green offsets within radius r (1 or 2) of cell (cx, cy), centre excluded, row-major.
std::vector<Offset> green_offsets(const tovira_raw::CfaPattern& pattern, std::size_t cx,
                                  std::size_t cy, int radius);
// The offsets of colour k in the 5 x 5 window of cell (cx, cy), centre included, row-major.
std::vector<Offset> colour_offsets(const tovira_raw::CfaPattern& pattern, std::size_t cx,
                                   std::size_t cy, std::uint8_t colour);

// Per pattern cell (row outer, column inner): green offsets at radius 1 and 2; red and blue.
struct Tables {
  std::vector<std::array<std::vector<Offset>, 2>> green;
  std::vector<std::array<std::vector<Offset>, 2>> red_blue;
};
Tables tables(const tovira_raw::CfaPattern& pattern);

// The green plane, one float per pixel.
base::uninit_vector<float> green_rows(const SensorData& mosaic, const Tables& tables);
// Writes every value of out (sized by the caller) from the mosaic and the finished green plane.
void colour_rows(const SensorData& mosaic, const Tables& tables,
                 const base::uninit_vector<float>& green, sandrel_raster::Rgb32f& out);

sandrel_raster::Rgb32f demosaic(const SensorData& mosaic);

}  // namespace tovira_develop::sensor::demosaic::xtrans
