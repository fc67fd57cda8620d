#include "tovira/raw/erf.h"

#include "tovira/raw/detect.h"
#include "tovira/tiff/image.h"

namespace tovira_raw::erf {

const tovira_tiff::Ifd* find_raw_ifd(const tovira_tiff::Tiff& tiff, std::uint64_t file_length) {
  if (upper_make(tiff).find("EPSON") == std::string::npos) return nullptr;
  for (const tovira_tiff::Ifd* ifd : tiff.all_ifds()) {
    auto layout = tovira_tiff::image::ImageLayout::from_ifd(*ifd);
    if (!layout) continue;
    if (layout->photometric != 32803 || layout->compression != 32769 ||
        layout->bits_per_sample.front() != 12)
      continue;
    if (layout->width == 0 || layout->width % 10 != 0) continue;
    const auto chunks = layout->chunks(file_length);
    if (chunks.size() != 1) continue;
    const std::uint64_t row_bytes = std::uint64_t{layout->width} * 8 / 5;
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(row_bytes, std::uint64_t{layout->height}, &expected)) continue;
    if (chunks[0].byte_count == expected) return ifd;
  }
  return nullptr;
}

void unpack_12bit(std::span<const std::uint8_t> strip, std::span<std::uint16_t> out) {
  const std::size_t blocks = std::min(strip.size() / 16, out.size() / 10);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* p = strip.data() + 16 * b;
    std::uint16_t* o = out.data() + 10 * b;
    for (int g = 0; g < 5; ++g, p += 3) {
      *o++ = static_cast<std::uint16_t>((p[0] << 4) | (p[1] >> 4));
      *o++ = static_cast<std::uint16_t>(((p[1] & 15) << 8) | p[2]);
    }
  }
}

}  // namespace tovira_raw::erf
