/*
 * Packs 4-byte pixels into 3-byte ones by dropping the fourth byte; bytes short of a whole pixel
 * are ignored, so 10 in give 6 out.
 */
#include "engine/image.h"

#include <utility>

namespace engine::image {

std::vector<std::uint8_t> rgba_to_rgb(std::vector<std::uint8_t> rgba) {
  const std::vector<std::uint8_t> source = std::move(rgba);
  const std::size_t pixels = source.size() / 4;
  std::vector<std::uint8_t> out(pixels * 3);
  for (std::size_t p = 0; p < pixels; ++p) {
    out[p * 3] = source[p * 4];
    out[p * 3 + 1] = source[p * 4 + 1];
    out[p * 3 + 2] = source[p * 4 + 2];
  }
  return out;
}

}  // namespace engine::image
