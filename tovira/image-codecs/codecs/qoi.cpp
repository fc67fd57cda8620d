// The QOI reader behind the decoder interface: the 14-byte header, then the index, difference,
// luma, run and literal operations until every pixel is filled; 3 or 4 channels of 8 bits.
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "tovira/image-codecs/backend.h"

namespace tovira_image_codecs::backend {
namespace {
// Reads four bytes with the most significant first and does no bounds check, so the caller must
// have verified that at + 3 is inside b.
std::uint32_t be32(Bytes b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) |
         (std::uint32_t(b[at + 2]) << 8) | std::uint32_t(b[at + 3]);
}
}  // namespace

LibraryResult<Decoder> open_qoi(Bytes bytes, const Limits& limits) {
  // The size test comes first, so the magic compare and the fixed reads up to byte 13 stay inside
  // the input.
  if (bytes.size() < 14 || std::memcmp(bytes.data(), "qoif", 4) != 0)
    return lib_fail(ErrorClass::Other, "the QOI header is truncated");
  const std::uint32_t w = be32(bytes, 4), h = be32(bytes, 8);
  const unsigned channels = bytes[12], space = bytes[13];
  if (channels != 3 && channels != 4)
    return lib_fail(ErrorClass::Other, fmt::format("invalid QOI channel count {}", channels));
  if (space > 1) return lib_fail(ErrorClass::Other, fmt::format("invalid QOI colour space {}", space));
  if (auto ok = check_library_size(w, h, limits); !ok) return std::unexpected(ok.error());
  Decoder d;
  d.format = BackendFormat::Qoi;
  d.width = w;
  d.height = h;
  d.limits = limits;
  d.colour = channels == 4 ? ColourType::Rgba8 : ColourType::Rgb8;
  d.read = [bytes, w, h, channels](const Limits& lim) -> LibraryResult<std::vector<std::uint8_t>> {
    const std::uint64_t pixels = std::uint64_t(w) * h;
    if (auto ok = check_library_alloc(pixels * channels, lim); !ok) return std::unexpected(ok.error());
    std::vector<std::uint8_t> out(std::size_t(pixels * channels));
    // The table starts as all zeros, so an index operation naming a slot that was never written
    // yields a fully transparent black pixel.
    std::array<std::array<std::uint8_t, 4>, 64> index{};
    std::array<std::uint8_t, 4> px{0, 0, 0, 255};
    std::size_t p = 14;
    const std::size_t n = bytes.size();
    // Counts the repeats still owed after the current pixel. While it is non-zero, no input is
    // consumed and px is written out again.
    std::uint64_t run = 0;
    const auto truncated = [] { return lib_fail(ErrorClass::Other, "the QOI data ends before the image"); };
    for (std::uint64_t i = 0; i < pixels; ++i) {
      if (run != 0) {
        --run;
      } else {
        if (p >= n) return truncated();
        const std::uint8_t op = bytes[p++];
        // These two bytes must be tested before the two-bit tags, because their top bits are also
        // 11 and they would otherwise be taken for runs. 0xFE replaces three bytes and keeps the
        // previous alpha, while 0xFF replaces all four.
        if (op == 0xFE || op == 0xFF) {
          const std::size_t k = op == 0xFE ? 3 : 4;
          if (n - p < k) return truncated();
          std::memcpy(px.data(), bytes.data() + p, k);
          p += k;
        } else if ((op >> 6) == 0) {
          px = index[op & 63];
        } else if ((op >> 6) == 1) {
          // Each two-bit field stores the difference plus 2, so it spans -2 to 1. The cast wraps
          // modulo 256: 0 with a field of 0 becomes 254.
          px[0] = std::uint8_t(px[0] + ((op >> 4) & 3) - 2);
          px[1] = std::uint8_t(px[1] + ((op >> 2) & 3) - 2);
          px[2] = std::uint8_t(px[2] + (op & 3) - 2);
        } else if ((op >> 6) == 2) {
          if (p >= n) return truncated();
          // The green difference also shifts red and blue. For bytes 0xA5 0x9C, dg is 37 - 32 = 5,
          // red changes by 5 - 8 + 9 = 6 and blue by 5 - 8 + 12 = 9.
          const int dg = (op & 63) - 32;
          const std::uint8_t second = bytes[p++];
          px[0] = std::uint8_t(px[0] + dg - 8 + (second >> 4));
          px[1] = std::uint8_t(px[1] + dg);
          px[2] = std::uint8_t(px[2] + dg - 8 + (second & 15));
        } else {
          // The current pixel is the first of the run, so 0xC2 gives run = 2 and three equal
          // pixels in all. A run that is longer than the image simply ends with the loop.
          run = op & 63;
        }
        // The slot must be refreshed after each operation, since later index operations refer to
        // it. Opaque black lands in slot 255 * 11 % 64 = 53.
        index[(px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64] = px;
      }
      // With 3 channels the alpha is left out of the output, although it still takes part in the
      // table hash.
      std::memcpy(out.data() + i * channels, px.data(), channels);
    }
    return out;
  };
  return d;
}

}  // namespace tovira_image_codecs::backend
