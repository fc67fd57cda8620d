// The raw loader's raster operations: the packed RGBA8 result image, the eight ways a stored
// picture can lie and the turning of float, RGBA8 and byte images upright. Resizing and the
// bilinear sampler are the raster library's (`sandrel_raster::Rgb32f::resize` with the Box
// filter, `Rgb32f::sample_bilinear`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/function_ref.h"
#include "sandrel/raster/image.h"

namespace rawload {

using sandrel_raster::Rgb32f;

// Code n stands for the EXIF orientation value n + 1.
enum class Orientation : std::uint8_t {
  Normal,
  FlipH,
  Rotate180,
  FlipV,
  Transpose,
  Rotate90,
  Transverse,
  Rotate270,
};

// EXIF values 2..8 give codes 1..7; any other value is Normal.
Orientation orientation_from_exif(std::uint32_t value);

// Packed sRGB pixels, 4 bytes each (red, green, blue, alpha), row-major, top row first; pixels
// holds width x height x 4 bytes.
struct Rgba8Image {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Rgba8Image&, const Rgba8Image&) = default;
};

// The quarter turn clockwise of a row-major W x H buffer: the result is H wide and W high, each
// source column read from the bottom row up becoming one output row.
std::vector<float> orient_rgb_rows(std::vector<float> pixels, std::uint64_t width,
                                   std::uint64_t height);
std::vector<std::uint8_t> orient_rgba_rows(const std::vector<std::uint8_t>& pixels,
                                           std::uint64_t width, std::uint64_t height);
std::vector<std::uint8_t> orient_byte_rows(std::vector<std::uint8_t> plane, std::uint64_t width,
                                           std::uint64_t height);

// The image turned upright; Normal hands the same pixels back without copying.
Rgb32f orient(Rgb32f image, Orientation orientation);

// A new image turned upright (a copy for Normal); pixels are moved whole, never looked into.
Rgba8Image orient(const Rgba8Image& image, Orientation orientation);

// A new image turned upright as orient turns it (a copy for Normal), each of its rows handed to
// `row_fn` (the row's floats, its pixel count) once, in place, right after the row is written:
// a per-pixel pass done so meets the turned pixels while they are in cache, where a pass of its
// own over the image read and wrote them from memory again.
Rgb32f orient_then(const Rgb32f& image, Orientation orientation,
                   base::FunctionRef<void(float*, std::size_t)> row_fn);

}  // namespace rawload
