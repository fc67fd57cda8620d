// The packed 8-bit image record the engines hand between decoding, resizing, previews and the
// GPU develop: R, G, B, A per pixel, rows top to bottom, each exactly width x 4 bytes.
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

}  // namespace engine
