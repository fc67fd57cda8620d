#include "rawload/raster.h"

#include "base/memory.h"


namespace rawload {

Orientation orientation_from_exif(std::uint32_t value) {
  return value >= 2 && value <= 8 ? static_cast<Orientation>(value - 1) : Orientation::Normal;
}

std::vector<float> orient_rgb_rows(std::vector<float> pixels, std::uint64_t width,
                                   std::uint64_t height) {
  std::vector<float> out(pixels.size());
  sandrel_raster::orient_pixels(pixels.data(), out.data(), width, height, 3 * sizeof(float), 5);
  return out;
}

std::vector<std::uint8_t> orient_byte_rows(std::vector<std::uint8_t> plane, std::uint64_t width,
                                           std::uint64_t height) {
  std::vector<std::uint8_t> out(plane.size());
  sandrel_raster::orient_pixels(plane.data(), out.data(), width, height, 1, 5);
  return out;
}

std::vector<std::uint8_t> orient_rgba_rows(const std::vector<std::uint8_t>& pixels,
                                           std::uint64_t width, std::uint64_t height) {
  std::vector<std::uint8_t> out(pixels.size());
  sandrel_raster::orient_pixels(pixels.data(), out.data(), width, height, 4, 5);
  return out;
}

Rgb32f orient(Rgb32f image, Orientation orientation) {
  if (orientation == Orientation::Normal) return image;
  return image.orient(static_cast<std::uint8_t>(orientation));
}

Rgba8Image orient(const Rgba8Image& image, Orientation orientation) {
  const auto code = static_cast<std::uint8_t>(orientation);
  const bool turn = code >= 4;
  Rgba8Image out;
  out.pixels = base::large_reserved<std::vector<std::uint8_t>>(image.pixels.size());
  out.pixels.resize(image.pixels.size());
  out.width = turn ? image.height : image.width;
  out.height = turn ? image.width : image.height;
  sandrel_raster::orient_pixels(image.pixels.data(), out.pixels.data(), image.width, image.height, 4, code);
  return out;
}

}  // namespace rawload
