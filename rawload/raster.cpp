#include "rawload/raster.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace rawload {

Orientation orientation_from_exif(std::uint32_t value) {
  return value >= 2 && value <= 8 ? static_cast<Orientation>(value - 1) : Orientation::Normal;
}

std::vector<float> orient_rgb_rows(std::vector<float> pixels, std::uint64_t width,
                                   std::uint64_t height) {
  const Rgb32f image{sandrel_raster::FloatBuffer(pixels.begin(), pixels.end()),
                     static_cast<std::size_t>(width), static_cast<std::size_t>(height)};
  std::vector<float>().swap(pixels);
  const sandrel_raster::FloatBuffer turned = sandrel_raster::rotate_cw(image).data;
  return {turned.begin(), turned.end()};
}

std::vector<std::uint8_t> orient_byte_rows(std::vector<std::uint8_t> plane, std::uint64_t width,
                                           std::uint64_t height) {
  const sandrel_raster::Plane8 image{std::move(plane), width, height};
  return sandrel_raster::rotate_cw(image).data;
}

std::vector<std::uint8_t> orient_rgba_rows(const std::vector<std::uint8_t>& pixels,
                                           std::uint64_t width, std::uint64_t height) {
  std::vector<std::uint8_t> out(pixels.size());
  std::uint8_t* dst = out.data();
  for (std::uint64_t x = 0; x < width; ++x) {
    for (std::uint64_t y = height; y-- > 0;) {
      std::memcpy(dst, pixels.data() + 4 * (y * width + x), 4);
      dst += 4;
    }
  }
  return out;
}

Rgb32f orient(Rgb32f image, Orientation orientation) {
  if (orientation == Orientation::Normal) return image;
  return image.orient(static_cast<std::uint8_t>(orientation));
}

namespace {

// Exchanges pixel k with pixel W - 1 - k within every row.
void mirror_rows(std::vector<std::uint8_t>& px, std::uint64_t width, std::uint64_t height) {
  for (std::uint64_t y = 0; y < height; ++y) {
    std::uint8_t* row = px.data() + 4 * y * width;
    for (std::uint64_t k = 0; k < width / 2; ++k)
      std::swap_ranges(row + 4 * k, row + 4 * k + 4, row + 4 * (width - 1 - k));
  }
}

// Reverses the order of all pixels (a half turn).
void reverse_pixels(std::vector<std::uint8_t>& px) {
  const std::size_t n = px.size() / 4;
  for (std::size_t k = 0; k < n / 2; ++k)
    std::swap_ranges(px.begin() + 4 * k, px.begin() + 4 * k + 4, px.begin() + 4 * (n - 1 - k));
}

}  // namespace

Rgba8Image orient(const Rgba8Image& image, Orientation orientation) {
  const int code = static_cast<int>(orientation);
  const bool mirror = code == 1 || code == 3 || code == 4 || code == 6;
  const bool reverse = code == 2 || code == 3 || code == 4 || code == 7;
  const bool turn = code >= 4;
  Rgba8Image out = image;
  if (mirror) mirror_rows(out.pixels, out.width, out.height);
  if (reverse) reverse_pixels(out.pixels);
  if (turn) {
    out.pixels = orient_rgba_rows(out.pixels, out.width, out.height);
    std::swap(out.width, out.height);
  }
  return out;
}

}  // namespace rawload
