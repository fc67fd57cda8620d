#include "sandrel/codecs/jpeg.h"

#include <limits>
#include <vector>

#include "base/parallel.h"
#include "sandrel/color/transfer.h"

namespace sandrel_codecs::jpeg {
namespace {

// a * b + c, or SIZE_MAX when it overflows: the tables of downscale_linear come from the caller
// and their indices are checked against the buffer without trusting them.
std::size_t mul_add(std::size_t a, std::size_t b, std::size_t c) {
  std::size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r) || __builtin_add_overflow(r, c, &r)) {
    return std::numeric_limits<std::size_t>::max();
  }
  return r;
}

struct Rgb {
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;
};

}  // namespace

sandrel_raster::Rgba8Image expand_rgba8(std::span<const std::uint8_t> samples, std::size_t c,
                                        std::size_t width, std::size_t height) {
  sandrel_raster::Rgba8Image out{std::vector<std::uint8_t>(4 * width * height), width, height};
  if (width == 0 || height == 0) return out;
  const auto at = [&samples](std::size_t i) -> std::uint8_t {
    return i < samples.size() ? samples[i] : 0;
  };
  base::parallel::for_each(height, [&](std::size_t y) {
    std::uint8_t* o = out.data.data() + 4 * y * width;
    for (std::size_t x = 0; x < width; ++x) {
      const std::size_t pixel = y * width + x;
      if (c == 3) {
        const std::size_t p = 3 * pixel;
        o[4 * x] = at(p);
        o[4 * x + 1] = at(p + 1);
        o[4 * x + 2] = at(p + 2);
      } else {
        const std::uint8_t v = at(mul_add(pixel, c, 0));
        o[4 * x] = v;
        o[4 * x + 1] = v;
        o[4 * x + 2] = v;
      }
      o[4 * x + 3] = 255;
    }
  });
  return out;
}

sandrel_raster::Rgba8Image downscale_linear(std::span<const std::uint8_t> samples, std::size_t c,
                                            std::size_t src_width,
                                            const sandrel_raster::ResampleWeights& horizontal,
                                            const sandrel_raster::ResampleWeights& vertical,
                                            std::size_t dst_width, std::size_t dst_height) {
  using sandrel_color::transfer::linear_to_srgb8;
  sandrel_raster::Rgba8Image out{std::vector<std::uint8_t>(4 * dst_width * dst_height), dst_width,
                                 dst_height};
  if (dst_width == 0 || dst_height == 0) return out;
  const auto& dec = sandrel_color::transfer::srgb8_decode_table();
  const std::size_t row_bytes = mul_add(src_width, c, 0);
  base::parallel::for_each(dst_height, [&](std::size_t i) {
    std::vector<Rgb> acc(dst_width);
    std::vector<Rgb> h(dst_width);
    if (i < vertical.size() && (c == 1 || c == 3)) {
      const sandrel_raster::ResampleEntry& ve = vertical[i];
      for (std::size_t k = 0; k < ve.weights.size(); ++k) {
        const std::size_t s = ve.first + k;
        const std::size_t start = mul_add(s, row_bytes, 0);
        if (s < ve.first || start == std::numeric_limits<std::size_t>::max() ||
            row_bytes > samples.size() || start > samples.size() - row_bytes) {
          continue;
        }
        const std::uint8_t* row = samples.data() + start;
        for (std::size_t j = 0; j < dst_width; ++j) {
          h[j] = Rgb{};
          if (j >= horizontal.size()) continue;
          const sandrel_raster::ResampleEntry& he = horizontal[j];
          const std::size_t count = he.weights.size();
          if (he.first > src_width || count > src_width - he.first) continue;
          const float* w = he.weights.data();
          if (c == 1) {
            const std::uint8_t* p = row + he.first;
            float sum = 0.0f;
            for (std::size_t t = 0; t < count; ++t) sum = sum + w[t] * dec[p[t]];
            h[j] = Rgb{sum, sum, sum};
          } else {
            const std::uint8_t* p = row + 3 * he.first;
            float r = 0.0f, g = 0.0f, b = 0.0f;
            for (std::size_t t = 0; t < count; ++t) {
              r = r + w[t] * dec[p[3 * t]];
              g = g + w[t] * dec[p[3 * t + 1]];
              b = b + w[t] * dec[p[3 * t + 2]];
            }
            h[j] = Rgb{r, g, b};
          }
        }
        const float kw = ve.weights[k];
        for (std::size_t j = 0; j < dst_width; ++j) {
          acc[j].r = acc[j].r + kw * h[j].r;
          acc[j].g = acc[j].g + kw * h[j].g;
          acc[j].b = acc[j].b + kw * h[j].b;
        }
      }
    }
    std::uint8_t* o = out.data.data() + 4 * i * dst_width;
    for (std::size_t j = 0; j < dst_width; ++j) {
      o[4 * j] = linear_to_srgb8(acc[j].r);
      o[4 * j + 1] = linear_to_srgb8(acc[j].g);
      o[4 * j + 2] = linear_to_srgb8(acc[j].b);
      o[4 * j + 3] = 255;
    }
  });
  return out;
}

}  // namespace sandrel_codecs::jpeg
