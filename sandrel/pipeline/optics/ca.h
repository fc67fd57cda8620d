// The automatic lateral chromatic aberration estimate: how much larger the red and the blue image
// of a photo are than its green image, measured along strong radial edges away from the centre.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "sandrel/raster/image.h"

namespace sandrel_pipeline::optics {

// (red scale, blue scale): fractions by which each channel's image is larger than the green
// one, 0 where none is found (always for images under 32 x 32). Results are kept per image in a
// process-wide cache of 16 entries keyed by a hash of 512 sampled pixels, so re-rendering the same
// photo does not measure again.
std::pair<double, double> estimate_ca(const sandrel_raster::Rgb32f& image);

// One edge: its distance from the centre, the channel's shift along it in pixels and its weight.
struct CaRecord {
  double radius = 0.0;
  double shift = 0.0;
  double weight = 0.0;
};

// The weighted slope of shift over radius through the origin, refitted twice over the records
// near the line; 0 with fewer than 12 records.
double fit_ca_slope(std::span<const CaRecord> records);

// The cache key of an image, and the cached estimate for a key if there is one.
std::uint64_t ca_key(const sandrel_raster::Rgb32f& image);
std::optional<std::pair<double, double>> ca_cached(std::uint64_t key);

}  // namespace sandrel_pipeline::optics
