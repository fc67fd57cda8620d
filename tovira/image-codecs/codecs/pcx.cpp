/*
 * Decodes a PCX file in one pass over its scan lines. decode first checks the header and layout,
 * finds where the pixel data ends and which palette applies, and tests that enough data is there.
 * It then unpacks one scan line at a time into a buffer that holds its planes one after another,
 * and turns that into pixels before it reads the next. A fault in any line fails the whole decode.
 */
#include "tovira/image-codecs/codecs/pcx.h"

#include <exception>
#include <string>
#include <vector>

namespace tovira_image_codecs::pcx {
namespace {

constexpr CodecFormat kPcx = CodecFormat::Pcx;

std::unexpected<CodecError> bad(std::string m) { return fail(CodecError::malformed(kPcx, std::move(m))); }

std::uint32_t le16(Bytes b, std::size_t at) { return std::uint32_t(b[at] | b[at + 1] << 8); }

// Below 8 bits, the accepted pairs keep bits times planes at 4 or less. A combined index is then
// at most 15 and stays inside the header's 16 colours.
bool layout_accepted(std::uint32_t bits, std::uint32_t planes) {
  switch (bits) {
    case 1: return planes <= 4;
    case 2: return planes <= 2;
    case 4: return planes == 1;
    case 8: return planes == 1 || planes == 3 || planes == 4;
    default: return false;
  }
}

}  // namespace

CodecResult<CodecImage> decode(Bytes file, const DecodeLimits& limits) {
  const auto header_error = [] { return bad("invalid PCX header or unsupported pixel layout"); };
  if (file.size() < 128 || file[0] != 10) return header_error();
  const std::uint8_t version = file[1];
  if (version == 1 || version > 5) return header_error();
  if (file[2] != 1) return header_error();
  const std::uint32_t planes = file[65];
  if (planes < 1 || planes > 4) return header_error();
  const std::uint32_t bits = file[3];
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8) return header_error();
  const std::uint32_t xmin = le16(file, 4), ymin = le16(file, 6);
  const std::uint32_t xmax = le16(file, 8), ymax = le16(file, 10);
  if (xmax < xmin || ymax < ymin) return header_error();
  const std::uint32_t width = xmax - xmin + 1, height = ymax - ymin + 1;
  // Counts the bytes of one plane and may include padding: 10 pixels of 1 bit need at least 2.
  const std::uint32_t line_bytes = le16(file, 66);
  if (line_bytes == 0 || line_bytes < (bits * width + 7) / 8) return header_error();
  if (!layout_accepted(bits, planes)) return header_error();

  const std::uint32_t channels = bits == 8 && planes == 4 ? 4 : 3;
  if (auto ok = limits.check_allocation(width, height, channels); !ok)
    return fail(std::move(ok.error()));

  std::size_t data_end = file.size();
  const std::uint8_t* palette256 = nullptr;
  // The palette takes the last 769 bytes, a 12 and then 768 colour bytes, and data_end moves in
  // front of it so that it is not read as pixels. 897 is that plus the 128-byte header.
  if (bits == 8 && planes == 1) {
    if (file.size() >= 897 && file[file.size() - 769] == 12) {
      data_end = file.size() - 769;
      palette256 = file.data() + file.size() - 768;
    } else if (le16(file, 68) != 2) {
      return bad("8-bit indexed PCX has no 256-colour palette");
    }
  }

  const std::uint64_t scan = std::uint64_t(planes) * line_bytes;
  // The fewest bytes a line can pack into: a two-byte packet covers up to 63 bytes, and a single
  // leftover can be one literal. For 100 bytes q is 1 and r is 37, so 4.
  const std::uint64_t q = scan / 63, r = scan - 63 * q;
  const std::uint64_t shortest = 2 * q + (r == 0 ? 0 : r == 1 ? 1 : 2);
  const std::size_t data_begin = 128;
  if (data_end < data_begin || data_end - data_begin < shortest * height)
    return bad("PCX pixel data is too short for the declared image");

  std::vector<std::uint8_t> line(std::size_t(scan), 0);
  std::vector<std::uint8_t> out;
  try {
    out.assign(std::size_t(std::uint64_t(width) * height * channels), 0);
  } catch (const std::exception&) {
    return bad("PCX pixel buffer is too large");
  }

  std::size_t pos = data_begin;
  const std::uint32_t mask = (1u << bits) - 1;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::size_t filled = 0;
    while (filled < line.size()) {
      if (pos >= data_end) return bad("truncated pixel RLE");
      const std::uint8_t b = file[pos++];
      // Bytes from 0xC0 up start a packet with the count in the low six bits: C5 07 gives five
      // 07s, and a lone F0 must be written C1 F0.
      if (b < 0xC0) {
        line[filled++] = b;
        continue;
      }
      const std::size_t count = b & 0x3F;
      if (pos >= data_end) return bad("truncated RLE packet");
      const std::uint8_t value = file[pos++];
      if (count == 0 || count > line.size() - filled)
        return bad("RLE packet crosses a scanline or has zero length");
      for (std::size_t i = 0; i < count; ++i) line[filled++] = value;
    }
    std::uint8_t* px = out.data() + std::size_t(y) * width * channels;
    for (std::uint32_t x = 0; x < width; ++x, px += channels) {
      if (bits < 8) {
        // Joins one piece from each plane, plane 0 lowest. For 1-bit pixels, x 10 is read from
        // byte 1 with a shift of 5.
        std::uint32_t index = 0;
        const std::uint32_t bit = x * bits;
        for (std::uint32_t k = 0; k < planes; ++k) {
          const std::uint8_t byte = line[std::size_t(k) * line_bytes + bit / 8];
          index |= ((byte >> (8 - bits - bit % 8)) & mask) << (k * bits);
        }
        for (int c = 0; c < 3; ++c) px[c] = file[16 + 3 * index + std::uint32_t(c)];
      } else if (planes == 1) {
        const std::uint8_t v = line[x];
        for (int c = 0; c < 3; ++c) px[c] = palette256 ? palette256[3 * v + c] : v;
      } else {
        for (std::uint32_t c = 0; c < channels; ++c) px[c] = line[std::size_t(c) * line_bytes + x];
      }
    }
  }

  auto image = CodecImage::create(width, height, channels == 4 ? ColorLayout::Rgba : ColorLayout::Rgb,
                                  SampleType::U8, std::move(out));
  if (!image) return image;
  const std::uint32_t hdpi = le16(file, 12), vdpi = le16(file, 14);
  if (hdpi != 0 && vdpi != 0) image->metadata.resolution = {float(hdpi), float(vdpi)};
  return image;
}

}  // namespace tovira_image_codecs::pcx
