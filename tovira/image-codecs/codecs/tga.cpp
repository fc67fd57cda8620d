// The TGA reader behind the decoder interface: colour-mapped, true-colour and grey images, raw
// or run-length encoded, with 15/16, 24 and 32-bit pixels, turned upright from the origin bits of
// the image descriptor (bit 4 right-to-left, bit 5 top-to-bottom).
#include <cstring>

#include <fmt/format.h>

#include "tovira/image-codecs/backend.h"

namespace tovira_image_codecs::backend {
namespace {

// Little-endian read without a bounds check. The 18-byte test in open_tga covers the header
// offsets used here.
std::uint16_t le16(Bytes b, std::size_t at) { return std::uint16_t(b[at] | (b[at + 1] << 8)); }

// The parsed header, copied into the read closure so that decoding does not have to parse it
// again.
struct TgaHeader {
  unsigned type = 0, depth = 0, descriptor = 0;
  unsigned map_type = 0, map_first = 0, map_length = 0, map_entry = 0;
  std::uint32_t width = 0, height = 0;
  std::uint64_t map_at = 0, data_at = 0;
};

// One stored pixel of `size` bytes as RGBA.
void expand(const std::uint8_t* p, unsigned bits, bool gray, std::uint8_t out[4]) {
  // Grey pixels are one byte, or a value byte followed by an alpha byte when bits is 16.
  if (gray) {
    out[0] = out[1] = out[2] = p[0];
    out[3] = bits == 16 ? p[1] : 255;
    return;
  }
  switch (bits) {
    case 15: case 16: {
      // Five bits each for red, green and blue, from high to low. The top bit is ignored, so these
      // pixels come out opaque.
      const unsigned v = unsigned(p[0] | (p[1] << 8));
      // Scales 0..31 to 0..255 with rounding: 31 gives 255, and 16 gives (4080 + 15) / 31 = 132.
      const auto five = [](unsigned x) { return std::uint8_t((x * 255 + 15) / 31); };
      out[0] = five((v >> 10) & 31);
      out[1] = five((v >> 5) & 31);
      out[2] = five(v & 31);
      out[3] = 255;
      break;
    }
    // Colour bytes are stored as blue, green, red, hence the swapped indices.
    case 24: out[0] = p[2]; out[1] = p[1]; out[2] = p[0]; out[3] = 255; break;
    default: out[0] = p[2]; out[1] = p[1]; out[2] = p[0]; out[3] = p[3]; break;
  }
}

}  // namespace

LibraryResult<Decoder> open_tga(Bytes bytes, const Limits& limits) {
  const std::size_t n = bytes.size();
  if (n < 18) return lib_fail(ErrorClass::Other, "the TGA header is truncated");
  TgaHeader h;
  h.map_type = bytes[1];
  h.type = bytes[2];
  h.map_first = le16(bytes, 3);
  h.map_length = le16(bytes, 5);
  h.map_entry = bytes[7];
  h.width = le16(bytes, 12);
  h.height = le16(bytes, 14);
  h.depth = bytes[16];
  h.descriptor = bytes[17];
  // Clearing bit 3 folds the run-length types 9, 10 and 11 onto 1, 2 and 3, so the checks below
  // handle both encodings together.
  const unsigned base = h.type & ~8u;
  if (h.type != 1 && h.type != 2 && h.type != 3 && h.type != 9 && h.type != 10 && h.type != 11)
    return lib_fail(ErrorClass::Unsupported, fmt::format("unsupported TGA image type {}", h.type));
  if (h.map_type > 1) return lib_fail(ErrorClass::Other, fmt::format("invalid TGA colour map type {}", h.map_type));
  // The depth checks for the three base types leave a stored pixel size of 1 to 4 bytes. The read
  // closure divides by that size, so it must not become zero.
  if (base == 1 && (h.map_type != 1 || h.depth != 8))
    return lib_fail(ErrorClass::Unsupported, "only 8-bit indices into a colour map are supported");
  if (base == 1 && h.map_entry != 15 && h.map_entry != 16 && h.map_entry != 24 && h.map_entry != 32)
    return lib_fail(ErrorClass::Unsupported, fmt::format("unsupported TGA colour map entry size {}", h.map_entry));
  if (base == 2 && h.depth != 15 && h.depth != 16 && h.depth != 24 && h.depth != 32)
    return lib_fail(ErrorClass::Unsupported, fmt::format("unsupported TGA pixel depth {}", h.depth));
  if (base == 3 && h.depth != 8 && h.depth != 16)
    return lib_fail(ErrorClass::Unsupported, fmt::format("unsupported TGA grey depth {}", h.depth));
  if (auto ok = check_library_size(h.width, h.height, limits); !ok) return std::unexpected(ok.error());
  // The optional identification field, whose length is byte 0, sits between the header and the
  // colour map.
  h.map_at = 18 + std::uint64_t(bytes[0]);
  // A map is measured even when the image does not use it, because the pixel data starts after it.
  // Entries round up to whole bytes, so a 15-bit entry takes 2.
  const std::uint64_t map_bytes =
      h.map_type == 1 ? std::uint64_t(h.map_length) * ((h.map_entry + 7) / 8) : 0;
  h.data_at = h.map_at + map_bytes;
  // This guarantees that the whole map is readable and that n - p in the read closure starts
  // without wrapping.
  if (h.data_at > n) return lib_fail(ErrorClass::Other, "the TGA colour map is truncated");
  const unsigned colour_bits = base == 1 ? h.map_entry : h.depth;
  // A 32-bit colour counts as having alpha only if the low four descriptor bits are non-zero;
  // otherwise its fourth byte is dropped. Grey has alpha exactly when it is 16 bits deep.
  const bool alpha = base == 3 ? h.depth == 16 : colour_bits == 32 && (h.descriptor & 15) != 0;
  Decoder d;
  d.format = BackendFormat::Tga;
  d.width = h.width;
  d.height = h.height;
  d.limits = limits;
  d.colour = base == 3 ? (alpha ? ColourType::La8 : ColourType::L8)
                       : (alpha ? ColourType::Rgba8 : ColourType::Rgb8);
  d.read = [bytes, h, alpha](const Limits& lim) -> LibraryResult<std::vector<std::uint8_t>> {
    const unsigned base = h.type & ~8u;
    const bool gray = base == 3;
    const unsigned ch = gray ? (alpha ? 2 : 1) : (alpha ? 4 : 3);
    const std::uint64_t pixels = std::uint64_t(h.width) * h.height;
    if (auto ok = check_library_alloc(pixels * ch, lim); !ok) return std::unexpected(ok.error());
    const unsigned size = (h.depth + 7) / 8;
    // The stored pixels in file order, run-length packets expanded.
    std::vector<std::uint8_t> stored(std::size_t(pixels * size));
    std::uint64_t p = h.data_at;
    const std::size_t n = bytes.size();
    // Raw types hold one contiguous block, while the others go through the packet loop. Both fill
    // the same buffer in file order, so the orientation code below needs only one form.
    if (h.type < 9) {
      if (n - p < stored.size()) return lib_fail(ErrorClass::Other, "the TGA pixel data is truncated");
      if (!stored.empty()) std::memcpy(stored.data(), bytes.data() + p, stored.size());
    } else {
      std::uint64_t done = 0;
      while (done < pixels) {
        if (p >= n) return lib_fail(ErrorClass::Other, "the TGA pixel data is truncated");
        const unsigned head = bytes[p++];
        // The low seven bits store the length minus one, so 0x84 means five pixels. Clipping to
        // the pixels still missing keeps an overlong last packet from writing past the buffer:
        // with three left, only three are stored.
        const std::uint64_t count = std::min<std::uint64_t>((head & 0x7F) + 1, pixels - done);
        // With the high bit set, one stored pixel follows and is repeated; otherwise count
        // separate pixels follow.
        if (head & 0x80) {
          if (n - p < size) return lib_fail(ErrorClass::Other, "the TGA pixel data is truncated");
          for (std::uint64_t i = 0; i < count; ++i)
            std::memcpy(stored.data() + (done + i) * size, bytes.data() + p, size);
          p += size;
        } else {
          // Counts whole pixels left in the input: 10 bytes of 3-byte pixels hold 3, so a literal
          // packet of 4 is refused.
          if ((n - p) / size < count) return lib_fail(ErrorClass::Other, "the TGA pixel data is truncated");
          std::memcpy(stored.data() + done * size, bytes.data() + p, std::size_t(count * size));
          p += count * size;
        }
        done += count;
      }
    }
    std::vector<std::uint8_t> out(std::size_t(pixels * ch));
    const bool right_to_left = (h.descriptor & 0x10) != 0, top_down = (h.descriptor & 0x20) != 0;
    const unsigned entry = (h.map_entry + 7) / 8;
    for (std::uint64_t y = 0; y < h.height; ++y) {
      // Without the top-down bit, the first stored row is the bottom one: in an image 4 rows high,
      // row 0 goes to row 3.
      const std::uint64_t oy = top_down ? y : h.height - 1 - y;
      for (std::uint64_t x = 0; x < h.width; ++x) {
        const std::uint64_t ox = right_to_left ? h.width - 1 - x : x;
        const std::uint8_t* src = stored.data() + (y * h.width + x) * size;
        std::uint8_t rgba[4];
        if (base == 1) {
          // Indices count from map_first, not from zero. With map_first 16 and map_length 8, index
          // 18 selects entry 2, and indices outside 16..23 fail the whole read.
          const unsigned idx = src[0];
          if (idx < h.map_first || idx - h.map_first >= h.map_length)
            return lib_fail(ErrorClass::Other, fmt::format("TGA colour index {} lies outside the colour map", idx));
          expand(bytes.data() + h.map_at + std::uint64_t(idx - h.map_first) * entry, h.map_entry, false, rgba);
        } else {
          expand(src, h.depth, gray, rgba);
        }
        std::uint8_t* o = out.data() + (oy * h.width + ox) * ch;
        if (gray) {
          o[0] = rgba[0];
          if (alpha) o[1] = rgba[3];
        } else {
          // rgba always holds four bytes; copying ch of them drops the alpha for Rgb8 output.
          std::memcpy(o, rgba, ch);
        }
      }
    }
    return out;
  };
  return d;
}

}  // namespace tovira_image_codecs::backend
