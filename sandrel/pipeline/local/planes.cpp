#include "sandrel/pipeline/local/planes.h"

#include <cmath>
#include <span>

#include "sandrel/pipeline/finish/plain_rows.h"
#include "sandrel/pipeline/rows.h"

namespace sandrel_pipeline {

namespace {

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
  return std::log2((y > 1e-7f ? y : 1e-7f) / 0.18f);
}

Plane32f log_lum_plane(const Rgb32f& image) {
  Plane32f out{std::vector<float>(image.width * image.height, 0.0f), image.width, image.height};
  run_rows(std::span<float>(out.data), image.width, [&](std::span<float> row, std::size_t y) {
    const float* px = image.data.data() + 3 * y * image.width;
    // log_lum with its log2 in vector lanes, and the library's for those the lanes leave to it.
    for (std::size_t x = 0; x < row.size(); ++x) {
      const float l = luma_2020(px[3 * x], px[3 * x + 1], px[3 * x + 2]);
      row[x] = (l > 1e-7f ? l : 1e-7f) / 0.18f;
    }
    finish::plain::log2_run(row.data(), row.size(), row.data());
    for (std::size_t x = 0; x < row.size(); ++x) {
      if (row[x] != row[x]) row[x] = log_lum(px[3 * x], px[3 * x + 1], px[3 * x + 2]);
    }
  });
  return out;
}

Plane32f dark_plane(const Rgb32f& image) {
  return map_plane(image, [](const float* p) { return min_skip_nan(min_skip_nan(p[0], p[1]), p[2]); });
}

}  // namespace local

namespace optics {

Plane32f channel_plane(const Rgb32f& image, std::size_t channel) {
  return map_plane(image, [channel](const float* p) { return p[channel]; });
}

}  // namespace optics
}  // namespace sandrel_pipeline
