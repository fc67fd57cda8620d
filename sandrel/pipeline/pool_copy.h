// An image-sized copy on the pool: one thread copying a 24 MP float image is the slowest step of
// a render that changes little.
#pragma once

#include <algorithm>
#include <cstddef>

#include "base/parallel.h"
#include "sandrel/raster/image.h"

namespace sandrel_pipeline {

// The same pixels in a new buffer, row by row on the pool; a buffer that does not hold exactly
// the pixels is copied as it is.
inline sandrel_raster::Rgb32f pool_copy(const sandrel_raster::Rgb32f& image) {
  if (image.data.size() != 3 * image.width * image.height || image.width == 0) return image;
  sandrel_raster::Rgb32f out{sandrel_raster::FloatBuffer(image.data.size()), image.width, image.height};
  const std::size_t row = 3 * image.width;
  base::parallel::for_each(image.height, [&](std::size_t y) {
    std::copy_n(image.data.data() + y * row, row, out.data.data() + y * row);
  });
  return out;
}

}  // namespace sandrel_pipeline
