// The BMP reader behind the decoder interface: core and info headers up to version 5, palettes of
// 1, 4 and 8 bits, RLE4 and RLE8 runs, 16 and 32-bit bit fields, 24-bit rows, top-down or
// bottom-up. Pixels that a run-length file never reaches stay zero.
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "tovira/image-codecs/backend.h"

namespace tovira_image_codecs::backend {
namespace {

std::uint32_t le32(Bytes b, std::size_t at) {
  return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) |
         (std::uint32_t(b[at + 2]) << 16) | (std::uint32_t(b[at + 3]) << 24);
}
std::uint16_t le16(Bytes b, std::size_t at) { return std::uint16_t(b[at] | (b[at + 1] << 8)); }

// One colour channel of a 16 or 32-bit pixel. max is the largest value the mask's bits can hold,
// kept in 64 bits so that a full 32-bit mask does not overflow. It is 0 for an empty mask, which
// get must answer before it divides.
struct Mask {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint64_t max = 0;
  explicit Mask(std::uint32_t m = 0) : mask(m) {
    if (m != 0) {
      shift = std::countr_zero(m);
      max = (std::uint64_t{1} << std::popcount(m)) - 1;
    }
  }
  std::uint8_t get(std::uint32_t px, std::uint8_t absent) const {
    if (mask == 0) return absent;
    const std::uint64_t v = (px & mask) >> shift;
    // Scales to 0..255 with rounding: a five-bit channel has max 31, so 31 gives 255 and 16 gives
    // (4080 + 15) / 31 = 132.
    return std::uint8_t((v * 255 + max / 2) / max);
  }
};

struct Header {
  std::uint64_t offset = 0;
  std::uint32_t header_size = 0;
  std::uint32_t width = 0, height = 0;
  bool top_down = false;
  unsigned bpp = 0;
  std::uint32_t compression = 0;
  std::vector<std::uint8_t> palette;  // RGB triples
  Mask r, g, b, a;
};

}  // namespace

// Parses and validates the header only. The read function gets a copy of the Header and a view of
// the bytes, so the file must outlive the last read.
LibraryResult<Decoder> open_bmp(Bytes bytes, const Limits& limits) {
  const std::size_t n = bytes.size();
  if (n < 18 || bytes[0] != 'B' || bytes[1] != 'M') return lib_fail(ErrorClass::Other, "not a BMP file");
  Header h;
  h.offset = le32(bytes, 10);
  h.header_size = le32(bytes, 14);
  const std::uint32_t hs = h.header_size;
  if (hs != 12 && hs != 16 && hs != 40 && hs != 52 && hs != 56 && hs != 64 && hs != 108 && hs != 124)
    return lib_fail(ErrorClass::Unsupported, fmt::format("unsupported BMP header size {}", hs));
  // This one test covers the fixed fields read below, because the guards on hs keep a shorter
  // header from being read past its end.
  if (n < 14 + std::uint64_t(hs)) return lib_fail(ErrorClass::Other, "the BMP header is truncated");
  std::uint32_t colours_used = 0;
  std::size_t palette_at = 14 + hs;
  unsigned entry = 4;
  if (hs == 12) {
    h.width = le16(bytes, 18);
    h.height = le16(bytes, 20);
    h.bpp = le16(bytes, 24);
    entry = 3;
  } else {
    const std::int32_t w = std::int32_t(le32(bytes, 18)), ht = std::int32_t(le32(bytes, 22));
    if (w < 0) return lib_fail(ErrorClass::Other, "negative BMP width");
    // This value has no positive counterpart in 32 bits, so negating it below would overflow.
    if (ht == std::numeric_limits<std::int32_t>::min())
      return lib_fail(ErrorClass::Other, "invalid BMP height");
    h.width = std::uint32_t(w);
    h.top_down = ht < 0;
    h.height = std::uint32_t(ht < 0 ? -ht : ht);
    h.bpp = le16(bytes, 28);
    if (hs >= 20) h.compression = le32(bytes, 30);
    if (hs >= 36) colours_used = le32(bytes, 46);
  }
  if (auto ok = check_library_size(h.width, h.height, limits); !ok) return std::unexpected(ok.error());
  const unsigned bpp = h.bpp;
  const std::uint32_t c = h.compression;
  if (c == 4 || c == 5) return lib_fail(ErrorClass::Unsupported, "embedded JPEG and PNG BMP data is not supported");
  bool ok_combo = false;
  switch (bpp) {
    case 1: ok_combo = c == 0; break;
    case 4: ok_combo = c == 0 || c == 2; break;
    case 8: ok_combo = c == 0 || c == 1; break;
    case 16: case 32: ok_combo = c == 0 || c == 3 || c == 6; break;
    case 24: ok_combo = c == 0; break;
    default: return lib_fail(ErrorClass::Unsupported, fmt::format("unsupported BMP bit depth {}", bpp));
  }
  if (!ok_combo)
    return lib_fail(ErrorClass::Unsupported,
                    fmt::format("unsupported BMP compression {} at {} bits per pixel", c, bpp));
  if ((c == 1 || c == 2) && h.top_down)
    return lib_fail(ErrorClass::Other, "a run-length BMP cannot store its rows top-down");
  if (bpp >= 16) {
    if (c == 3 || c == 6) {
      std::size_t at = 14 + 40;  // masks follow an info header, or sit inside a larger one
      // Compression 6 brings an alpha mask even after a 40-byte header, and headers of 56 bytes or
      // more include one; otherwise three masks are read and the image has no alpha.
      const unsigned count = c == 6 ? 4 : (hs >= 56 ? 4 : 3);
      if (hs == 40) palette_at += count * 4;
      if (at + count * 4 > n) return lib_fail(ErrorClass::Other, "the BMP bit fields are truncated");
      h.r = Mask(le32(bytes, at));
      h.g = Mask(le32(bytes, at + 4));
      h.b = Mask(le32(bytes, at + 8));
      if (count == 4) h.a = Mask(le32(bytes, at + 12));
    } else if (bpp == 16) {
      h.r = Mask(0x7C00);
      h.g = Mask(0x03E0);
      h.b = Mask(0x001F);
    } else {
      h.r = Mask(0x00FF0000);
      h.g = Mask(0x0000FF00);
      h.b = Mask(0x000000FF);
    }
  } else {
    std::uint64_t count = colours_used != 0 ? colours_used : (1u << bpp);
    // A declared count of 0 means a full palette, and one larger than the depth can index is cut:
    // 300 colours at 8 bits become 256.
    count = std::min<std::uint64_t>(count, 1u << bpp);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = palette_at + i * entry;
      // A palette cut short by the end of the file is no error; put_index leaves pixels without an
      // entry black.
      if (at + 3 > n) break;
      h.palette.insert(h.palette.end(), {bytes[at + 2], bytes[at + 1], bytes[at]});
    }
  }
  Decoder d;
  d.format = BackendFormat::Bmp;
  d.width = h.width;
  d.height = h.height;
  d.limits = limits;
  d.colour = h.a.mask != 0 ? ColourType::Rgba8 : ColourType::Rgb8;
  if (hs == 124 && le32(bytes, 70) == 0x4D424544) {  // 'MBED': a profile inside the file
    // The profile offset counts from the info header at byte 14, not from the start of the file. A
    // profile that does not fit is dropped without failing the image.
    const std::uint64_t at = 14 + std::uint64_t(le32(bytes, 126)), size = le32(bytes, 130);
    if (size != 0 && at <= n && size <= n - at)
      d.icc = std::vector<std::uint8_t>(bytes.begin() + std::ptrdiff_t(at),
                                        bytes.begin() + std::ptrdiff_t(at + size));
  }
  d.read = [bytes, h](const Limits& lim) -> LibraryResult<std::vector<std::uint8_t>> {
    const std::size_t n = bytes.size();
    const unsigned ch = h.a.mask != 0 ? 4 : 3;
    const std::uint64_t total = std::uint64_t(h.width) * h.height * ch;
    if (auto ok = check_library_alloc(total, lim); !ok) return std::unexpected(ok.error());
    std::vector<std::uint8_t> out(std::size_t(total), 0);
    // A zero width would make stride 0 and the division by it invalid, so empty images leave here.
    if (total == 0) return out;
    const auto put_index = [&](std::uint64_t x, std::uint64_t row, unsigned idx) {
      std::uint8_t* px = out.data() + (row * h.width + x) * ch;
      if (idx * 3 + 2 < h.palette.size()) std::memcpy(px, h.palette.data() + idx * 3, 3);
    };
    // Maps a file row to an output row: in a bottom-up file of height 3, row 0 goes to output row
    // 2.
    const auto out_row = [&](std::uint64_t y) { return h.top_down ? y : h.height - 1 - y; };
    if (h.compression == 1 || h.compression == 2) {
      const bool rle8 = h.compression == 1;
      std::uint64_t p = h.offset, x = 0, y = 0;
      // Ends without an error when input or rows run out, so a truncated run-length image yields
      // what was decoded so far.
      while (p + 1 < n && y < h.height) {
        const unsigned count = bytes[p], value = bytes[p + 1];
        p += 2;
        if (count != 0) {
          // RLE4 runs alternate the two nibbles, high one first: 05 12 writes 1 2 1 2 1. Pixels
          // past the row's width are dropped.
          for (unsigned i = 0; i < count && x < h.width; ++i, ++x)
            put_index(x, out_row(y), rle8 ? value : (i % 2 == 0 ? value >> 4 : value & 15));
          continue;
        }
        if (value == 0) {
          x = 0;
          ++y;
        } else if (value == 1) {
          break;
        } else if (value == 2) {
          if (p + 1 >= n) break;
          // A delta moves right and down without writing; the loop test stops a jump past the last
          // row.
          x += bytes[p];
          y += bytes[p + 1];
          p += 2;
        } else {
          // Literal pixels, padded to an even number of bytes: five RLE4 pixels take 3 bytes and p
          // moves on by 4. x counts on beyond the width while the write is suppressed.
          const std::uint64_t data = rle8 ? value : (value + 1) / 2;
          if (p + data > n) break;
          for (unsigned i = 0; i < value; ++i, ++x) {
            const std::uint8_t byte = bytes[p + (rle8 ? i : i / 2)];
            if (x < h.width) put_index(x, out_row(y), rle8 ? byte : (i % 2 == 0 ? byte >> 4 : byte & 15));
          }
          p += data + (data & 1);
        }
      }
      return out;
    }
    // Rows are padded to four bytes: 3 pixels of 24 bits make 72 bits, (72 + 31) / 32 = 3 words,
    // so 12 bytes.
    const std::uint64_t stride = ((std::uint64_t(h.width) * h.bpp + 31) / 32) * 4;
    // Every row must be present in full, which lets the loops below index without further checks.
    if (h.offset > n || (n - h.offset) / stride < h.height)
      return lib_fail(ErrorClass::Other, "the BMP pixel data is truncated");
    for (std::uint64_t y = 0; y < h.height; ++y) {
      const std::uint8_t* row = bytes.data() + h.offset + y * stride;
      std::uint8_t* dst = out.data() + out_row(y) * h.width * ch;
      for (std::uint64_t x = 0; x < h.width; ++x) {
        if (h.bpp <= 8) {
          // The leftmost pixel sits in the highest bits. At 4 bits, x = 1 gives per 2 and bit 0,
          // the low nibble of byte 0.
          const unsigned per = 8 / h.bpp, bit = unsigned((per - 1 - x % per) * h.bpp);
          put_index(x, out_row(y), (row[x / per] >> bit) & ((1u << h.bpp) - 1));
        } else if (h.bpp == 24) {
          dst[x * 3] = row[x * 3 + 2];
          dst[x * 3 + 1] = row[x * 3 + 1];
          dst[x * 3 + 2] = row[x * 3];
        } else {
          const std::uint32_t px = h.bpp == 16 ? le16(bytes, std::size_t(row - bytes.data() + x * 2))
                                               : le32(bytes, std::size_t(row - bytes.data() + x * 4));
          std::uint8_t* o = dst + x * ch;
          o[0] = h.r.get(px, 0);
          o[1] = h.g.get(px, 0);
          o[2] = h.b.get(px, 0);
          if (ch == 4) o[3] = h.a.get(px, 255);
        }
      }
    }
    return out;
  };
  return d;
}

}  // namespace tovira_image_codecs::backend
