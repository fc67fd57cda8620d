#include "engine/lr_common.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace engine::lr {

std::array<float, 256> decode_table() {
  std::array<float, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = static_cast<float>(srgb_to_linear(b / 255.0));
  return t;
}

std::array<float, 4096> encode_table(float scale) {
  std::array<float, 4096> t{};
  for (int i = 0; i < 4096; ++i) {
    const double s = i / 4095.0;
    t[i] = static_cast<float>(scale * srgb_from_linear(std::min(1.0, s * s)));
  }
  return t;
}

void map_rgb_bytes(std::span<std::uint8_t> rgba, const ByteTable& r, const ByteTable& g, const ByteTable& b) {
  static_assert(std::endian::native == std::endian::little);
  constexpr std::size_t kChunkPixels = 16384;
  const std::size_t pixels = rgba.size() / 4;
  std::uint8_t* data = rgba.data();
  base::parallel::for_range((pixels + kChunkPixels - 1) / kChunkPixels, [&](std::size_t first, std::size_t last) {
    // Copies of the tables on the stack, so the compiler knows the pixel stores leave them alone
    // and each pixel is one word read and one word written.
    ByteTable tr = r, tg = g, tb = b;
    const std::size_t end = std::min(pixels, last * kChunkPixels);
    for (std::size_t i = first * kChunkPixels; i < end; ++i) {
      std::uint32_t w;
      std::memcpy(&w, data + i * 4, 4);
      w = (w & 0xFF000000u) | tr[w & 0xFFu] | static_cast<std::uint32_t>(tg[(w >> 8) & 0xFFu]) << 8 |
          static_cast<std::uint32_t>(tb[(w >> 16) & 0xFFu]) << 16;
      std::memcpy(data + i * 4, &w, 4);
    }
  });
}

}  // namespace engine::lr
