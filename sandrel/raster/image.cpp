/*
 * Derives new images from existing ones: a colour matrix and a luminance reduction on float
 * pixels, and a window cut from packed bytes. The two float operations run their rows in parallel
 * without locks, since each row writes only its own range of the output. The crop copies row by
 * row on the calling thread.
 */
#include "sandrel/raster/image.h"

#include <algorithm>

#include "base/parallel.h"
#include "sandrel/color/color.h"

namespace sandrel_raster {

Rgb32f Rgb32f::apply_matrix(const std::array<float, 9>& m) const {
  // The buffer starts unwritten, so the loop below must fill all three channels of each pixel.
  Rgb32f out{FloatBuffer(3 * width * height), width, height};
  if (width == 0 || height == 0) return out;
  const std::size_t row = 3 * width;
  base::parallel::for_each(height, [&](std::size_t y) {
    const float* in = data.data() + y * row;
    float* o = out.data.data() + y * row;
    for (std::size_t x = 0; x < row; x += 3) {
      const float r = in[x], g = in[x + 1], b = in[x + 2];
      o[x] = m[0] * r + m[1] * g + m[2] * b;
      o[x + 1] = m[3] * r + m[4] * g + m[5] * b;
      o[x + 2] = m[6] * r + m[7] * g + m[8] * b;
    }
  });
  return out;
}

Plane32f Rgb32f::luminance() const {
  Plane32f out{std::vector<float>(width * height), width, height};
  if (width == 0 || height == 0) return out;
  base::parallel::for_each(height, [&](std::size_t y) {
    const float* in = data.data() + y * 3 * width;
    float* o = out.data.data() + y * width;
    for (std::size_t x = 0; x < width; ++x) {
      o[x] = sandrel_color::luminance_2020(in[3 * x], in[3 * x + 1], in[3 * x + 2]);
    }
  });
  return out;
}

Rgba8Image Rgba8Image::crop(std::uint64_t x, std::uint64_t y, std::uint64_t w,
                            std::uint64_t h) const {
  const std::uint64_t x0 = std::min(x, width);
  const std::uint64_t y0 = std::min(y, height);
  // Since x0 <= width, the subtraction cannot wrap, and x + w, which could overflow, is never
  // formed: width 100, x 90, w 30 gives 10.
  const std::uint64_t cw = std::min(w, width - x0);
  const std::uint64_t ch = std::min(h, height - y0);
  Rgba8Image out{std::vector<std::uint8_t>(4 * cw * ch), cw, ch};
  if (cw == 0 || ch == 0) return out;
  for (std::uint64_t j = 0; j < ch; ++j) {
    const std::uint8_t* src = data.data() + 4 * ((y0 + j) * width + x0);
    std::copy(src, src + 4 * cw, out.data.data() + 4 * j * cw);
  }
  return out;
}

}  // namespace sandrel_raster
