// Demosaicing: levelled sensor samples to float RGB of the same size, in camera channels. The
// driver picks the kernel from the samples per pixel, the pattern and the method byte: bilinear
// for method 0 and for images under 4 pixels on a side with a one-red, two-green, one-blue 2 x 2
// pattern; PPG (method 1) or AHD (any other method) for that pattern; the general-pattern kernel
// (X-Trans and every other pattern) otherwise. No kernel clamps or rescales, and none fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sandrel/raster/image.h"
#include "tovira/develop/sensor/sensor_data.h"

namespace tovira_develop::sensor::demosaic {

// The border rule of every kernel: index i on an axis of n reflected without repeating the edge
// (-1 reads 1, n reads n - 2); an axis of length 1 always reads 0.
inline std::size_t mirror_index(std::int64_t i, std::size_t n) {
  if (n <= 1) return 0;
  const auto p = static_cast<std::int64_t>(2 * n - 2);
  std::int64_t r = i % p;
  if (r < 0) r += p;
  return static_cast<std::size_t>(r < static_cast<std::int64_t>(n) ? r : p - r);
}

// An image of the input's size; width or height 0 gives an image with no pixels. A mosaic with a
// pattern holds width * height samples.
sandrel_raster::Rgb32f demosaic(const SensorData& input, std::uint8_t method);

}  // namespace tovira_develop::sensor::demosaic
