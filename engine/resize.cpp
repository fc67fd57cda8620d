#include "engine/resize.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/parallel.h"
#include "sandrel/raster/resample.h"

namespace engine::resize {
namespace {

std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

std::expected<Rgba8Image, std::string> resize_cropped(std::span<const std::uint8_t> rgba,
                                                      std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t new_width,
                                                      std::uint32_t new_height) {
  if (width == 0 || height == 0 || new_width == 0 || new_height == 0) {
    return std::unexpected(std::string("Source or destination image is not supported"));
  }
  const std::size_t w = width, h = height, nw = new_width, nh = new_height;
  if (rgba.size() / 4 / w < h) {
    return std::unexpected(std::string("Size of buffer is smaller than required"));
  }
  using sandrel_raster::ResampleFilter;
  namespace rs = sandrel_raster::resample;
  const auto wx = rs::weights(w, nw, ResampleFilter::Lanczos3);
  const auto wy = rs::weights(h, nh, ResampleFilter::Lanczos3);

  // Horizontal pass into floats, so the vertical pass rounds only once.
  std::vector<float> mid(nw * h * 4);
  base::parallel::for_range(h, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* src = rgba.data() + y * w * 4;
      float* dst = mid.data() + y * nw * 4;
      for (std::size_t x = 0; x < nw; ++x) {
        float acc[4] = {0, 0, 0, 0};
        const auto& e = wx[x];
        for (std::size_t k = 0; k < e.weights.size(); ++k) {
          const std::uint8_t* p = src + (e.first + k) * 4;
          for (int c = 0; c < 4; ++c) acc[c] += e.weights[k] * static_cast<float>(p[c]);
        }
        for (int c = 0; c < 4; ++c) dst[x * 4 + static_cast<std::size_t>(c)] = acc[c];
      }
    }
  });
  Rgba8Image out;
  out.width = new_width;
  out.height = new_height;
  out.pixels.resize(nw * nh * 4);
  base::parallel::for_range(nh, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const auto& e = wy[y];
      std::uint8_t* dst = out.pixels.data() + y * nw * 4;
      for (std::size_t i = 0; i < nw * 4; ++i) {
        float acc = 0;
        for (std::size_t k = 0; k < e.weights.size(); ++k) {
          acc += e.weights[k] * mid[(e.first + k) * nw * 4 + i];
        }
        dst[i] = to_byte(acc);
      }
    }
  });
  return out;
}

}  // namespace engine::resize
