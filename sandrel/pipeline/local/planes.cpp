/*
 * Turns interleaved RGB images into planes row by row; dark_plane and channel_plane share one
 * pixel loop, while log_lum_plane goes through vector lanes and has to agree with log_lum bit for
 * bit.
 */
#include "sandrel/pipeline/local/planes.h"

#include <cmath>
#include <span>

#include "base/log2_lanes.h"
#include "sandrel/pipeline/rows.h"

namespace sandrel_pipeline {

namespace {

// f gets a pointer to the pixel's three floats and must cope with calls from several rows at once.
template <class F>
Plane32f map_plane(const Rgb32f& image, F&& f) {
  Plane32f out{std::vector<float>(image.width * image.height, 0.0f), image.width, image.height};
  run_rows(std::span<float>(out.data), image.width, [&](std::span<float> row, std::size_t y) {
    const float* px = image.data.data() + 3 * y * image.width;
    for (std::size_t x = 0; x < row.size(); ++x) row[x] = f(px + 3 * x);
  });
  return out;
}

}  // namespace

namespace local {

float log_lum(float r, float g, float b) {
  const float y = luma_2020(r, g, b);
  // The comparison is false for NaN, which therefore takes the floor; the result is never below
  // about -20.78.
  return std::log2((y > 1e-7f ? y : 1e-7f) / 0.18f);
}

Plane32f log_lum_plane(const Rgb32f& image) {
  Plane32f out{std::vector<float>(image.width * image.height, 0.0f), image.width, image.height};
  // log_lum of every pixel, in vector lanes.
  run_rows(std::span<float>(out.data), image.width, [&](std::span<float> row, std::size_t y) {
    base::log2_lanes::log_luminance_run(image.data.data() + 3 * y * image.width, row.size(),
                                        row.data());
  });
  return out;
}

Plane32f dark_plane(const Rgb32f& image) {
  return map_plane(image, [](const float* p) { return min_skip_nan(min_skip_nan(p[0], p[1]), p[2]); });
}

}  // namespace local

namespace optics {

Plane32f channel_plane(const Rgb32f& image, std::size_t channel) {
  // The channel is not checked: above 2 it would read into the next pixel, and past the buffer at
  // the last.
  return map_plane(image, [channel](const float* p) { return p[channel]; });
}

}  // namespace optics
}  // namespace sandrel_pipeline
