// The ICO reader behind the decoder interface: the directory's largest image (then the deepest)
// is decoded, a PNG entry through the PNG reader, a DIB entry (1, 4, 8, 24 or 32 bits) with its
// AND mask as transparency; either way the result is RGBA.
#include <cstring>

#include <fmt/format.h>

#include "tovira/image-codecs/backend.h"
#include "tovira/image-codecs/codecs/png.h"

namespace tovira_image_codecs::backend {
namespace {

std::uint32_t le32(Bytes b, std::size_t at) {
  // The casts come before the shifts because a byte of 0x80 or more, promoted to int and shifted
  // by 24, would not fit. These helpers do no bounds checks; callers test the length first.
  return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) |
         (std::uint32_t(b[at + 2]) << 16) | (std::uint32_t(b[at + 3]) << 24);
}
std::uint16_t le16(Bytes b, std::size_t at) { return std::uint16_t(b[at] | (b[at + 1] << 8)); }
std::uint32_t be32(Bytes b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) |
         (std::uint32_t(b[at + 2]) << 8) | std::uint32_t(b[at + 3]);
}

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Keeps the unsupported and over-limit cases distinct for callers of the decoder interface; all
// other codec errors become Other.
LibraryError from_codec(const CodecError& e) {
  switch (e.kind) {
    case ErrorKind::Unsupported: return {ErrorClass::Unsupported, e.message};
    case ErrorKind::LimitExceeded: return {ErrorClass::MemoryLimit, e.message};
    default: return {ErrorClass::Other, e.message};
  }
}

// The PNG inside an icon, as RGBA of 8 or 16 bits.
LibraryResult<std::vector<std::uint8_t>> read_png(Bytes png, const Limits& lim, bool sixteen,
                                                  std::uint32_t width, std::uint32_t height) {
  const DecodeLimits dl{~std::uint64_t{0}, lim.max_alloc, lim.max_width, lim.max_height, true};
  auto img = png::decode(png, dl);
  if (!img) return std::unexpected(from_codec(img.error()));
  // open_ico announced the size and depth from fixed offsets in the PNG header. The decoded image
  // must agree, or the returned buffer would not match the Decoder's width, height and colour.
  if (img->width != width || img->height != height)
    return lib_fail(ErrorClass::Other, "the icon's PNG image is not the size its header gives");
  const std::uint32_t ch = channels(img->layout);
  const std::uint32_t sb = bytes(img->sample_type);
  if (img->layout > ColorLayout::Rgba || (sb == 2) != sixteen)
    return lib_fail(ErrorClass::Unsupported, "unsupported PNG layout inside an icon");
  const std::uint64_t pixels = std::uint64_t(img->width) * img->height;
  if (auto ok = check_library_alloc(pixels * 4 * sb, lim); !ok) return std::unexpected(ok.error());
  std::vector<std::uint8_t> out(std::size_t(pixels * 4 * sb));
  // All ones is full opacity in one byte or two, whatever the byte order.
  const std::uint8_t opaque[2] = {0xFF, 0xFF};
  for (std::uint64_t i = 0; i < pixels; ++i) {
    const std::uint8_t* s = img->pixels.data() + i * ch * sb;
    std::uint8_t* o = out.data() + i * 4 * sb;
    const bool gray = ch <= 2;
    // Grey layouts repeat their single sample into R, G and B; colour layouts copy the three in
    // order.
    for (unsigned c = 0; c < 3; ++c) std::memcpy(o + c * sb, s + (gray ? 0 : c) * sb, sb);
    const bool alpha = ch == 2 || ch == 4;
    std::memcpy(o + 3 * sb, alpha ? s + (ch - 1) * sb : opaque, sb);
  }
  return out;
}

// Offsets count from the start of the icon image's own bytes, not of the file. open_ico has
// checked the bit depth and that the palette fits before it fills this; the pixel area is checked
// in read_dib.
struct Dib {
  std::uint64_t at = 0;  // header start
  std::uint32_t width = 0, height = 0;
  unsigned bpp = 0;
  std::uint64_t palette_at = 0, palette_count = 0;
  std::uint64_t pixels_at = 0;
};

LibraryResult<std::vector<std::uint8_t>> read_dib(Bytes b, const Dib& d, const Limits& lim) {
  const std::uint64_t pixels = std::uint64_t(d.width) * d.height;
  if (auto ok = check_library_alloc(pixels * 4, lim); !ok) return std::unexpected(ok.error());
  std::vector<std::uint8_t> out(std::size_t(pixels * 4), 0);
  // Rows are padded to 4 bytes: 17 pixels of 24 bits are 408 bits, giving 52 bytes. The mask, at
  // one bit a pixel, has its own stride.
  const std::uint64_t stride = ((std::uint64_t(d.width) * d.bpp + 31) / 32) * 4;
  const std::uint64_t mask_stride = ((std::uint64_t(d.width) + 31) / 32) * 4;
  const std::uint64_t n = b.size();
  // Dividing the remaining bytes by the stride avoids a product of stride and height that has not
  // been checked yet.
  if (stride != 0 && (d.pixels_at > n || (n - d.pixels_at) / stride < d.height))
    return lib_fail(ErrorClass::Other, "the icon's pixel data is truncated");
  const std::uint64_t mask_at = d.pixels_at + stride * d.height;
  // The mask is optional: if the data ends before it is complete, it is ignored and the image
  // still decodes.
  const bool has_mask = mask_stride != 0 && mask_at <= n && (n - mask_at) / mask_stride >= d.height;
  bool any_alpha = false;
  for (std::uint64_t y = 0; y < d.height; ++y) {
    const std::uint8_t* row = b.data() + d.pixels_at + y * stride;
    // Rows are stored bottom-up, so stored row 0 goes to the last output row.
    std::uint8_t* dst = out.data() + (d.height - 1 - y) * d.width * 4;
    for (std::uint64_t x = 0; x < d.width; ++x) {
      std::uint8_t* o = dst + x * 4;
      if (d.bpp <= 8) {
        // The leftmost pixel sits in the highest bits. At 4 bits there are 2 pixels a byte, and x
        // = 0 shifts by 4, x = 1 by 0.
        const unsigned per = 8 / d.bpp, bit = unsigned((per - 1 - x % per) * d.bpp);
        const unsigned idx = (row[x / per] >> bit) & ((1u << d.bpp) - 1);
        // An index past the palette leaves the pixel black from the zero fill, and it still
        // becomes opaque below.
        if (idx < d.palette_count) {
          const std::uint8_t* c = b.data() + d.palette_at + idx * 4;
          // Palette entries and pixels are stored blue first, so the outer bytes are swapped.
          o[0] = c[2];
          o[1] = c[1];
          o[2] = c[0];
        }
        o[3] = 255;
      } else {
        const std::uint8_t* c = row + x * (d.bpp / 8);
        o[0] = c[2];
        o[1] = c[1];
        o[2] = c[0];
        o[3] = d.bpp == 32 ? c[3] : 255;
        any_alpha = any_alpha || (d.bpp == 32 && c[3] != 0);
      }
    }
  }
  // A 32-bit entry carries its own alpha; the mask speaks only when that alpha is all zero.
  if (has_mask && (d.bpp != 32 || !any_alpha)) {
    for (std::uint64_t y = 0; y < d.height; ++y) {
      const std::uint8_t* row = b.data() + mask_at + y * mask_stride;
      std::uint8_t* dst = out.data() + (d.height - 1 - y) * d.width * 4;
      for (std::uint64_t x = 0; x < d.width; ++x)
        dst[x * 4 + 3] = (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
    }
  } else if (d.bpp == 32 && !any_alpha) {
    // With neither usable alpha nor a mask, leaving the zeros would make the whole icon invisible,
    // so it is made opaque.
    for (std::uint64_t i = 0; i < pixels; ++i) out[i * 4 + 3] = 255;
  }
  return out;
}

}  // namespace

LibraryResult<Decoder> open_ico(Bytes bytes, const Limits& limits) {
  const std::size_t n = bytes.size();
  if (n < 6 || le16(bytes, 0) != 0 || (le16(bytes, 2) != 1 && le16(bytes, 2) != 2))
    return lib_fail(ErrorClass::Other, "not an icon file");
  const unsigned count = le16(bytes, 4);
  if (count == 0) return lib_fail(ErrorClass::Other, "the icon holds no images");
  // Three entries need 6 + 48 = 54 bytes. After this test the directory reads below stay inside
  // the file.
  if (6 + 16ull * count > n) return lib_fail(ErrorClass::Other, "the icon directory is truncated");
  std::size_t best = 0;
  std::uint64_t best_area = 0;
  unsigned best_bpp = 0;
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t e = 6 + 16 * std::size_t(i);
    // A size byte cannot hold 256, so the format writes it as 0.
    const std::uint64_t w = bytes[e] == 0 ? 256 : bytes[e], h = bytes[e + 1] == 0 ? 256 : bytes[e + 1];
    const unsigned bpp = le16(bytes, e + 6);
    // The first entry is taken unconditionally, and on a full tie the earlier one stays. These
    // directory values serve only to choose; the real size comes from the image's own header.
    if (i == 0 || w * h > best_area || (w * h == best_area && bpp > best_bpp)) {
      best = e;
      best_area = w * h;
      best_bpp = bpp;
    }
  }
  const std::uint64_t size = le32(bytes, best + 8), at = le32(bytes, best + 12);
  // Testing at first keeps n - at from wrapping.
  if (at > n || size > n - at) return lib_fail(ErrorClass::Other, "an icon image lies outside the file");
  const Bytes image = bytes.subspan(std::size_t(at), std::size_t(size));
  Decoder d;
  d.format = BackendFormat::Ico;
  d.limits = limits;
  if (image.size() >= 8 && std::memcmp(image.data(), kPngSignature, 8) == 0) {
    // The signature (8), the chunk length and type (8), the 13 bytes of IHDR and its checksum (4)
    // make 33. That puts the width at 16, the height at 20 and the bit depth at 24.
    if (image.size() < 33 || std::memcmp(image.data() + 12, "IHDR", 4) != 0)
      return lib_fail(ErrorClass::Other, "the icon's PNG image has no header");
    d.width = be32(image, 16);
    d.height = be32(image, 20);
    const bool sixteen = image[24] == 16;
    d.colour = sixteen ? ColourType::Rgba16 : ColourType::Rgba8;
    if (auto ok = check_library_size(d.width, d.height, limits); !ok) return std::unexpected(ok.error());
    d.read = [image, sixteen, w = d.width, h = d.height](const Limits& lim) {
      return read_png(image, lim, sixteen, w, h);
    };
    return d;
  }
  if (image.size() < 40 || le32(image, 0) < 40)
    return lib_fail(ErrorClass::Other, "the icon's bitmap header is truncated");
  Dib dib;
  const std::uint32_t hs = le32(image, 0);
  const std::int32_t w = std::int32_t(le32(image, 4)), h = std::int32_t(le32(image, 8));
  // The stored height covers the picture and its mask together, so 64 means a 32-row icon and an
  // odd value cannot be split. Negative, top-down heights are refused as well.
  if (w <= 0 || h <= 0 || h % 2 != 0) return lib_fail(ErrorClass::Other, "invalid icon bitmap size");
  dib.width = std::uint32_t(w);
  dib.height = std::uint32_t(h / 2);  // the XOR image and its AND mask
  dib.bpp = le16(image, 14);
  const std::uint32_t compression = le32(image, 16);
  if (compression != 0)
    return lib_fail(ErrorClass::Unsupported, fmt::format("unsupported icon bitmap compression {}", compression));
  if (dib.bpp != 1 && dib.bpp != 4 && dib.bpp != 8 && dib.bpp != 24 && dib.bpp != 32)
    return lib_fail(ErrorClass::Unsupported, fmt::format("unsupported icon bit depth {}", dib.bpp));
  // The fixed fields above lie in the first 40 bytes, already known to exist; a longer header must
  // fit too, since the palette starts after it.
  if (hs > image.size()) return lib_fail(ErrorClass::Other, "the icon's bitmap header is truncated");
  dib.palette_at = hs;
  if (dib.bpp <= 8) {
    const std::uint64_t used = le32(image, 32);
    // A count of 0 means a full palette, 256 entries at 8 bits. Entries beyond what the bit depth
    // can index are not counted.
    dib.palette_count = std::min<std::uint64_t>(used != 0 ? used : 1u << dib.bpp, 1u << dib.bpp);
    if (dib.palette_at + dib.palette_count * 4 > image.size())
      return lib_fail(ErrorClass::Other, "the icon's palette is truncated");
  }
  // At 24 and 32 bits palette_count is still 0, so the pixels directly follow the header.
  dib.pixels_at = dib.palette_at + dib.palette_count * 4;
  d.width = dib.width;
  d.height = dib.height;
  d.colour = ColourType::Rgba8;
  if (auto ok = check_library_size(d.width, d.height, limits); !ok) return std::unexpected(ok.error());
  d.read = [image, dib](const Limits& lim) { return read_dib(image, dib, lim); };
  return d;
}

}  // namespace tovira_image_codecs::backend
