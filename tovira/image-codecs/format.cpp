/*
 * Recognises image formats from signatures and, where a signature is weak or absent, from header
 * fields that must agree with each other. sniff_image_format runs its tests in a fixed order,
 * strong signatures first and the PCX and TGA header checks last, and the first match wins. The
 * JPEG marker walk and the brand tests it uses can also be called on their own. The BMP part
 * measures how many pixels or bytes a file's data section really holds, so that a caller can
 * compare this with the claimed dimensions. No state is shared; the marker walk keeps its position
 * in the caller's cursor.
 */
#include "tovira/image-codecs/format.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/saturate.h"

namespace tovira_image_codecs {
namespace {

constexpr std::uint64_t kSat = ~std::uint64_t{0};

using base::sat_mul;
using base::sat_add;

// The little and big endian readers do no bounds check: the caller must have made sure that every
// byte from `at` on that they touch exists.
std::uint16_t le16(Bytes b, std::size_t at) { return std::uint16_t(b[at] | (b[at + 1] << 8)); }
std::uint32_t le32(Bytes b, std::size_t at) {
  return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16) |
         (std::uint32_t(b[at + 3]) << 24);
}
std::uint32_t be32(Bytes b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) |
         (std::uint32_t(b[at + 2]) << 8) | std::uint32_t(b[at + 3]);
}

// Input too short for the signature is a plain mismatch, so callers can probe at an offset without
// testing the size first.
bool starts(Bytes b, std::size_t at, std::string_view s) {
  return b.size() >= at + s.size() && std::memcmp(b.data() + at, s.data(), s.size()) == 0;
}
template <std::size_t N>
bool starts(Bytes b, const std::array<std::uint8_t, N>& s) {
  return b.size() >= N && std::memcmp(b.data(), s.data(), N) == 0;
}

// Reads up to byte 67, so the caller must have checked the size. The signature is a single byte,
// which is why version, encoding, planes, depth, window and line length must all be plausible too.
bool pcx_header(Bytes b) {
  const std::uint8_t version = b[1];
  if (version != 0 && version != 2 && version != 3 && version != 4 && version != 5) return false;
  if (b[2] != 1) return false;
  const std::uint8_t planes = b[65];
  if (planes < 1 || planes > 4) return false;
  const std::uint8_t bpp = b[3];
  if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8) return false;
  const std::uint16_t xmin = le16(b, 4), ymin = le16(b, 6), xmax = le16(b, 8), ymax = le16(b, 10);
  if (xmax < xmin || ymax < ymin) return false;
  const std::uint16_t bpl = le16(b, 66);
  // The width is widened before one is added, so a window from 0 to 65535 gives 65536 and not 0.
  const std::uint64_t span = std::uint64_t(std::uint16_t(xmax - xmin)) + 1;
  // A line must hold one plane's pixels, rounded up to whole bytes: 100 pixels of 1 bit need (100
  // + 7) / 8 = 13 bytes.
  if (bpl == 0 || bpl < (span * bpp + 7) / 8) return false;
  if (bpp == 8) return planes == 1 || planes == 3 || planes == 4;
  // Below 8 bits, planes and depth together may give at most 4 bits per pixel: four planes of 1
  // bit pass, two planes of 4 bits do not.
  return planes * bpp <= 4;
}

// Needs 18 bytes. TGA has no signature at its start, so the fields are checked against each other:
// types 1 and 9 must come with a colour map, and the other types must have neither map length nor
// entry size.
bool tga_header(Bytes b) {
  const std::uint8_t t = b[2], map_type = b[1], entry = b[7], depth = b[16], desc = b[17];
  const std::uint16_t map_len = le16(b, 5), width = le16(b, 12), height = le16(b, 14);
  if (t != 1 && t != 2 && t != 3 && t != 9 && t != 10 && t != 11) return false;
  if (map_type == 1) {
    if (t != 1 && t != 9) return false;
    if (map_len == 0) return false;
    if (entry != 15 && entry != 16 && entry != 24 && entry != 32) return false;
  } else if (map_type == 0) {
    if (map_len != 0 || entry != 0 || t == 1 || t == 9) return false;
  } else {
    return false;
  }
  bool depth_ok = false;
  if (t == 1 || t == 9) depth_ok = depth == 8;
  else if (t == 3 || t == 11) depth_ok = depth == 8 || depth == 16;
  else depth_ok = depth == 15 || depth == 16 || depth == 24 || depth == 32;
  // The limit of 64 requires the top two bits of the descriptor to be clear.
  return depth_ok && width != 0 && height != 0 && desc < 64;
}

bool is_space(std::uint8_t c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

// The whitespace after the two magic characters is part of the test; without it, ordinary text
// that begins with "P1" would match.
bool pnm_magic(Bytes b) {
  if (b.size() < 3 || b[0] != 'P') return false;
  const std::uint8_t k = b[1];
  return ((k >= '1' && k <= '7') || k == 'F' || k == 'f') && is_space(b[2]);
}

// The end of the brand list within the bytes at hand. A box size below 12, which includes the
// special values 0 and 1, counts as 12, so only the major brand is looked at. Rounding down drops
// a partial brand: a size of 30 gives 28. Callers have checked for 12 bytes.
std::size_t ftyp_end(Bytes b) {
  const std::uint32_t size = be32(b, 0);
  std::size_t end = size < 12 ? 12 : std::min<std::size_t>(size, b.size());
  return end & ~std::size_t{3};
}

}  // namespace

// The table follows the order of the enum, so a new format code needs its name at the same
// position; a value past the end gives "Unknown".
std::string_view name(CodecFormat format) {
  static constexpr std::array<std::string_view, 27> kNames{
      "Png",  "Jpeg", "Tiff", "WebP",    "Gif",  "Bmp",   "Tga",       "Ico", "Pnm",
      "Pcx",  "Xpm",  "Dds",  "Qoi",     "OpenExr", "Hdr", "Avif",     "Heif", "Fits",
      "Dpx",  "Jxl",  "Cineon", "Dicom", "Iff",  "Jp2",   "SunRaster", "Sgi", "JpegLs"};
  const auto i = static_cast<std::size_t>(format);
  return i < kNames.size() ? kNames[i] : std::string_view{"Unknown"};
}

// Resumable: after Undecided, the caller can pass a longer prefix of the same file with the same
// cursor, and the walk goes on at the marker where it stopped. The cursor may lie past the end of
// the bytes, when a segment is longer than what has arrived.
JpegLsScan scan_for_jpeg_ls(Bytes b, std::size_t& cursor) {
  const std::size_t n = b.size();
  if (cursor == 0) {
    if (n < 2 || b[0] != 0xFF || b[1] != 0xD8) return JpegLsScan::NotJpeg;
    cursor = 2;
  }
  if (cursor >= n) return JpegLsScan::Undecided;
  std::size_t p = cursor;
  for (;;) {
    if (p + 1 == n) {
      cursor = p;
      return b[p] == 0xFF ? JpegLsScan::Undecided : JpegLsScan::NotJpegLs;
    }
    if (b[p] != 0xFF) return JpegLsScan::NotJpegLs;
    const std::uint8_t m = b[p + 1];
    // A marker may be preceded by fill bytes of 0xFF, so the walk moves one byte and looks again.
    if (m == 0xFF) {
      p += 1;
    } else if (m == 0xF7) {
      cursor = p;
      return JpegLsScan::JpegLs;
    } else if (m == 0xD9 || m == 0xDA || m == 0xDB || m == 0xDC || m == 0xDE || m == 0xDF ||
               m == 0x00 || (m >= 0xC0 && m <= 0xCF)) {
      cursor = p;
      // These markers stand alone, with no length field after them.
      return JpegLsScan::NotJpegLs;
    } else if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      p += 2;
    } else {
      if (p + 4 > n) {
        cursor = p;
        return JpegLsScan::Undecided;
      }
      // The length counts its own two bytes but not the marker: with a marker at 2 and length 4,
      // the next marker is at 8. Even a length of 0 moves the walk by 2, so the loop ends.
      p += 2 + ((std::size_t(b[p + 2]) << 8) | b[p + 3]);
    }
    cursor = p;
    if (p >= n) return JpegLsScan::Undecided;
  }
}

bool has_avif_brand(Bytes b) {
  if (b.size() < 12 || !starts(b, 4, "ftyp")) return false;
  const std::size_t end = ftyp_end(b);
  auto is_avif = [&](std::size_t at) { return starts(b, at, "avif") || starts(b, at, "avis"); };
  if (is_avif(8)) return true;
  // Bytes 12 to 15 hold the minor version, so the compatible brands start at 16.
  for (std::size_t at = 16; at + 4 <= end && at + 4 <= b.size(); at += 4)
    if (is_avif(at)) return true;
  return false;
}

bool has_heif_brand(Bytes b) {
  if (b.size() < 12 || !starts(b, 4, "ftyp")) return false;
  static constexpr std::array<std::string_view, 9> kBrands{"heic", "heix", "heim", "heis", "hevc",
                                                          "hevx", "mif1", "msf1", "miaf"};
  auto is_heif = [&](std::size_t at) {
    return std::any_of(kBrands.begin(), kBrands.end(),
                       [&](std::string_view s) { return starts(b, at, s); });
  };
  if (is_heif(8)) return true;
  const std::size_t end = ftyp_end(b);
  if (end == 12 || end == 16) return false;
  for (std::size_t at = 16; at + 4 <= end && at + 4 <= b.size(); at += 4)
    if (is_heif(at)) return true;
  return false;
}

// The order matters wherever signatures overlap, and short inputs leave early so that the direct
// byte reads further down stay in range.
std::optional<CodecFormat> sniff_image_format(Bytes b) {
  using F = CodecFormat;
  const std::size_t n = b.size();
  if (starts(b, std::array<std::uint8_t, 8>{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}))
    return F::Png;
  std::size_t cursor = 0;
  // Must come before the plain JPEG test, because a JPEG-LS file starts with the same FF D8 FF and
  // differs only in a later marker.
  if (scan_for_jpeg_ls(b, cursor) == JpegLsScan::JpegLs) return F::JpegLs;
  if (n < 3) {
    if (n == 2 && b[0] == 0xFF && b[1] == 0x0A) return F::Jxl;
    return std::nullopt;
  }
  if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return F::Jpeg;
  if (b[0] == 0xFF && b[1] == 0x0A) return F::Jxl;
  if (n >= 12) {
    if (starts(b, std::array<std::uint8_t, 12>{0, 0, 0, 0x0C, 0x4A, 0x58, 0x4C, 0x20, 0x0D, 0x0A,
                                               0x87, 0x0A}))
      return F::Jxl;
    if (starts(b, std::array<std::uint8_t, 12>{0, 0, 0, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A,
                                               0x87, 0x0A}))
      return F::Jp2;
  }
  if (n == 3) return pnm_magic(b) ? std::optional(F::Pnm) : std::nullopt;
  if (starts(b, std::array<std::uint8_t, 4>{0xFF, 0x4F, 0xFF, 0x51})) return F::Jp2;
  if (starts(b, std::array<std::uint8_t, 4>{0x49, 0x49, 0x2A, 0}) ||
      starts(b, std::array<std::uint8_t, 4>{0x4D, 0x4D, 0, 0x2A}) ||
      starts(b, std::array<std::uint8_t, 4>{0x49, 0x49, 0x2B, 0}) ||
      starts(b, std::array<std::uint8_t, 4>{0x4D, 0x4D, 0, 0x2B}))
    return F::Tiff;
  if (n >= 12 && starts(b, 0, "RIFF") && starts(b, 8, "WEBP")) return F::WebP;
  if (starts(b, 0, "GIF87a") || starts(b, 0, "GIF89a")) return F::Gif;
  if (starts(b, 0, "qoif")) return F::Qoi;
  if (starts(b, 0, "DDS ")) return F::Dds;
  if (starts(b, std::array<std::uint8_t, 4>{0x76, 0x2F, 0x31, 0x01})) return F::OpenExr;
  if (starts(b, 0, "#?RADIANCE") || starts(b, 0, "#?RGBE")) return F::Hdr;
  if (n >= 12 && starts(b, 4, "ftyp")) {
    // Only the first 64 bytes are searched, which leaves room for twelve compatible brands. AVIF
    // is asked first because its files commonly list general brands such as "mif1" as well, which
    // the HEIF test accepts.
    const Bytes head = b.first(std::min<std::size_t>(n, 64));
    if (has_avif_brand(head)) return F::Avif;
    if (has_heif_brand(head)) return F::Heif;
  }
  if (n >= 14 && starts(b, 0, "BM")) return F::Bmp;
  if (n >= 6 && starts(b, std::array<std::uint8_t, 4>{0, 0, 1, 0}) && (b[4] != 0 || b[5] != 0))
    return F::Ico;
  if (pnm_magic(b)) return F::Pnm;
  if (starts(b, 0, "SDPX") || starts(b, 0, "XPDS")) return F::Dpx;
  if (starts(b, std::array<std::uint8_t, 4>{0x80, 0x2A, 0x5F, 0xD7})) return F::Cineon;
  if (n >= 132 && starts(b, 128, "DICM")) return F::Dicom;
  if (n >= 12 && starts(b, 0, "FORM") && (starts(b, 8, "ILBM") || starts(b, 8, "PBM ")))
    return F::Iff;
  if (n < 7) return std::nullopt;
  if (starts(b, 0, "SIMPLE  =")) return F::Fits;
  if (starts(b, 0, "/* XPM */")) return F::Xpm;
  if (starts(b, 0, "! XPM2\n")) return F::Xpm;
  if (n < 8) return std::nullopt;
  if (starts(b, 0, "! XPM2\r\n")) return F::Xpm;
  if (n >= 128 && b[0] == 0x0A && pcx_header(b)) return F::Pcx;
  if (n < 18) return std::nullopt;
  // The footer is at the very end of a file, so this test can match only when the bytes include
  // that end; for a mere prefix, the header check decides.
  if (n >= 26 && std::memcmp(b.data() + n - 18, "TRUEVISION-XFILE.\0", 18) == 0) return F::Tga;
  if (tga_header(b)) return F::Tga;
  return std::nullopt;
}

namespace format {
bool is_bmp_header(Bytes b) {
  // 26 bytes are the 14-byte file header plus the smallest accepted info header, 12 bytes.
  if (b.size() < 26 || b[0] != 'B' || b[1] != 'M') return false;
  const std::uint32_t size = le32(b, 14);
  return size == 12 || size == 16 || size == 40 || size == 52 || size == 56 || size == 64 ||
         size == 108 || size == 124;
}
}  // namespace format

namespace bmp {

// Fills either `rle` or `stored`, as `run_length` tells, and leaves the other at zero. Fields that
// lie beyond the end of a short file fall back to defaults; a depth of 1 bit then keeps the
// estimated need as low as possible.
PixelDataExtent pixel_data_extent(Bytes b, std::uint32_t width, std::uint32_t height) {
  const std::size_t n = b.size();
  const std::uint64_t offset = n >= 14 ? le32(b, 10) : 0;
  const std::uint32_t header = n >= 18 ? le32(b, 14) : 0;
  std::uint64_t bpp = 1;
  if (header == 12 && n >= 26) bpp = le16(b, 24);
  else if (header != 12 && n >= 30) bpp = le16(b, 28);
  if (bpp == 0) bpp = 1;
  PixelDataExtent out;
  if (header != 12 && n >= 34) {
    const std::uint32_t compression = le32(b, 30);
    if (compression == 1 || compression == 2) {
      out.run_length = true;
      std::uint64_t count = 0;
      if (height != 0 && offset < n) {
        std::uint64_t x = 0, rows = 0;
        std::uint64_t p = offset;
        while (p + 1 < n) {
          const std::uint8_t c = b[p];
          std::uint64_t next = 0;
          if (c != 0) {
            // Pixels beyond the row's width do not count: at x = 8 in a row of 10, a run of 5 adds
            // 2, and x moves on to 13, so later runs add nothing until the row ends.
            count = sat_add(count, x >= width ? 0 : std::min<std::uint64_t>(c, width - x));
            x = sat_add(x, c);
            next = p + 2;
          } else {
            const std::uint8_t e = b[p + 1];
            if (e == 0) {
              rows = sat_add(rows, 1);
              x = 0;
              next = p + 2;
            } else if (e == 1) {
              break;
            } else if (e == 2) {
              if (!(p + 3 < n)) break;
              // A delta skips pixels without storing them, so the position moves but the count
              // does not.
              x = sat_add(x, b[p + 2]);
              rows = sat_add(rows, b[p + 3]);
              next = p + 4;
            } else {
              // A literal run takes one byte per pixel in compression 1 and half a byte in
              // compression 2, and is padded to an even length: 5 pixels in compression 2 take 3
              // bytes, padded to 4. A run cut off by the end of the file is not counted.
              const std::uint64_t d = compression == 1 ? e : e - e / 2;
              next = p + 2 + d + (d % 2);
              if (next > n) break;
              count = sat_add(count, x >= width ? 0 : std::min<std::uint64_t>(e, width - x));
              x = sat_add(x, e);
            }
          }
          if (rows >= height || next >= n) break;
          p = next;
        }
      }
      out.rle.pixels = count;
      return out;
    }
  }
  // Rows are padded to four bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 8 = 18, and
  // clearing the low two bits gives 16.
  const std::uint64_t stride = ((sat_mul(width, bpp) + 31) / 8) & ~std::uint64_t{3};
  out.stored.available = offset < n ? n - offset : 0;
  out.stored.needed = sat_mul(stride, height);
  out.stored.pixels = std::uint64_t(width) * height;
  return out;
}

}  // namespace bmp
}  // namespace tovira_image_codecs
