// The packed 8-bit image record the engines hand between decoding, resizing, previews and the
// GPU develop: R, G, B, A per pixel, rows top to bottom, each exactly width x 4 bytes; and the
// packing of such pixels into RGB8 for the analyses that take three bytes a pixel.
#pragma once

#include <cstdint>
#include <vector>

namespace engine {

struct Rgba8Image {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Rgba8Image&, const Rgba8Image&) = default;
};

namespace image {

// The first three bytes of every complete 4-byte pixel, in order (3 x floor(size / 4) bytes); the
// source is released.
std::vector<std::uint8_t> rgba_to_rgb(std::vector<std::uint8_t> rgba);

}  // namespace image

}  // namespace engine
