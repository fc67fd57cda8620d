/*
 * Provides two small raster steps: resampling an image through an affine, and cutting out the
 * region a histogram is taken from.
 */
#include "sandrel/pipeline/geometry/raster_ops.h"

#include <vector>

#include "sandrel/pipeline/geometry/rows.h"

namespace sandrel_pipeline {
namespace geometry {

sandrel_raster::Rgb32f resample_affine(std::size_t width, std::size_t height,
                                       const sandrel_raster::Rgb32f& source,
                                       const sandrel_develop::Affine& affine) {
  // The buffer length is checked against the stated size because the row sampler reads by it; a
  // mismatch or an empty source yields a zero-filled image of the requested size.
  const bool usable = source.width > 0 && source.height > 0 &&
                      source.data.size() == 3 * source.width * source.height;
  if (!usable)
    return {sandrel_raster::FloatBuffer(3 * width * height, 0.0f), width, height};
  // The rows write every pixel.
  sandrel_raster::Rgb32f out{sandrel_raster::FloatBuffer(3 * width * height), width, height};
  sample_affine_rows(out, source, affine);
  return out;
}

}  // namespace geometry

sandrel_raster::Rgba8Image histogram_stage(const std::optional<Region>& region,
                                           const sandrel_raster::Rgba8Image& image) {
  // No region means the whole image, returned as a copy.
  if (!region) return image;
  return image.crop(region->x, region->y, region->w, region->h);
}

}  // namespace sandrel_pipeline
