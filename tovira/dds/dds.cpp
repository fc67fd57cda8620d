// The container: the fixed 124-byte header, the optional DX10 extension and the pixel formats.
// Checks run in a fixed order so that a file cut short inside the header is still refused for
// what its remaining fields say (cube map, volume, pixel format) before it is called truncated.
#include "tovira/dds/dds.h"

#include <bit>
#include <string_view>

#include <fmt/format.h>

namespace tovira_dds {
namespace {

// Bits of the pixel format's flags word at byte 80. FourCC is tested before RGB and RGB before
// luminance, so the first one set decides; the alpha bit only says that the alpha mask is valid.
constexpr std::uint32_t kPfAlpha = 0x1;
constexpr std::uint32_t kPfFourCC = 0x4;
constexpr std::uint32_t kPfRgb = 0x40;
constexpr std::uint32_t kPfLuminance = 0x20000;

// For files that are well formed but use a feature this reader does not handle; malformed is for
// broken ones. The prefix telling them apart is added in Error::fmt, so texts here leave it out.
std::unexpected<Error> unsupported(std::string text) {
  return std::unexpected(Error{Error::Unsupported{std::move(text)}});
}

std::unexpected<Error> malformed(std::string text) {
  return std::unexpected(Error{Error::Malformed{std::move(text)}});
}

std::unexpected<Error> truncated_header() { return malformed("truncated header"); }

// Packs four characters lowest byte first, the order in which read_u32 assembles file bytes, so
// the results compare directly: "DXT1" is 0x31545844. Being constexpr, it can serve as a case
// label. The text must have at least four characters.
constexpr std::uint32_t code(std::string_view four) {
  return std::uint32_t(std::uint8_t(four[0])) | std::uint32_t(std::uint8_t(four[1])) << 8 |
         std::uint32_t(std::uint8_t(four[2])) << 16 | std::uint32_t(std::uint8_t(four[3])) << 24;
}

Format block(Format::Kind kind) {
  Format f;
  f.kind = kind;
  return f;
}

Format uncompressed16(std::uint64_t channels) {
  Format f;
  f.kind = Format::Kind::Uncompressed16;
  f.channels = channels;
  return f;
}

// Turns the header's own pixel format, without the DX10 extension, into a Format. Compressed kinds
// come from the FourCC alone; RGB and luminance go through masked_format, which validates the
// masks.
Result<Format> read_legacy_format(Bytes file) {
  if (file.size() < 92) return truncated_header();
  auto flags = read_u32(file, 80);
  if (!flags) return std::unexpected(flags.error());
  auto fourcc = read_u32(file, 84);
  if (!fourcc) return std::unexpected(fourcc.error());
  auto bit_count = read_u32(file, 88);
  if (!bit_count) return std::unexpected(bit_count.error());

  // Zero means no alpha channel to masked_format, so a mask present in the file without its flag
  // is ignored.
  std::uint32_t alpha = 0;
  if (*flags & kPfAlpha) {
    if (file.size() < 108) return truncated_header();
    auto a = read_u32(file, 104);
    if (!a) return std::unexpected(a.error());
    alpha = *a;
  }

  if (*flags & kPfFourCC) {
    switch (*fourcc) {
      // The field can also hold a plain number instead of letters; 36 selects four 16-bit
      // channels.
      case 36: return uncompressed16(4);
      case code("DXT1"): return block(Format::Kind::Bc1);
      case code("DXT3"): return block(Format::Kind::Bc2);
      case code("DXT5"): return block(Format::Kind::Bc3);
      // These share the block layout of DXT3 and DXT5, but their colours are already multiplied by
      // alpha, so decoding them as those would give darkened colours.
      case code("DXT2"):
      case code("DXT4"):
        return unsupported("premultiplied-alpha DXT2/DXT4 textures are not supported");
      case code("ATI1"):
      case code("BC4U"): return block(Format::Kind::Bc4);
      case code("ATI2"):
      case code("BC5U"): return block(Format::Kind::Bc5);
      case code("BC4S"):
      case code("BC5S"):
        return unsupported(fmt::format("signed (SNORM) `{}` textures are not supported",
                                       fourcc_text(*fourcc)));
      default:
        return unsupported(fmt::format(
            "compression `{}` is not supported (DXT1, DXT3, DXT5, ATI1/BC4U and ATI2/BC5U are)",
            fourcc_text(*fourcc)));
    }
  }

  if (*flags & kPfRgb) {
    if (file.size() < 96) return truncated_header();
    auto r = read_u32(file, 92);
    if (!r) return std::unexpected(r.error());
    auto g = read_u32(file, 96);
    if (!g) return std::unexpected(g.error());
    auto b = read_u32(file, 100);
    if (!b) return std::unexpected(b.error());
    return masked_format(*bit_count, *r, *g, *b, alpha, false);
  }
  // Luminance uses only the first mask, passed as red; the green and blue masks are not read.
  if (*flags & kPfLuminance) {
    auto l = read_u32(file, 92);
    if (!l) return std::unexpected(l.error());
    return masked_format(*bit_count, *l, 0, 0, alpha, true);
  }
  return unsupported(fmt::format(
      "pixel format flags {:#x} are not RGB, luminance or a supported compression", *flags));
}

// Lists the accepted DXGI formats with an alpha channel that are refused when the file declares
// premultiplied alpha. BC1 (70 to 72) is not among them and passes. An alpha format added to the
// switch in read_dx10_format needs a decision here too.
bool premultiplied_refused(std::uint32_t dxgi) {
  switch (dxgi) {
    case 9: case 11: case 27: case 28: case 29: case 73: case 74: case 75: case 76: case 77:
    case 78: case 87: case 90: case 91:
      return true;
    default:
      return false;
  }
}

// Reads the 20-byte extension that follows the 128 bytes of signature and header. The first check
// asks only for its first four words, so a file cut before the last one is still refused for a
// cube map, dimension or array before it is called truncated.
Result<Format> read_dx10_format(Bytes file) {
  if (file.size() < 144) return truncated_header();
  std::uint32_t v[4];
  for (int i = 0; i < 4; ++i) {
    auto r = read_u32(file, 128 + 4 * std::uint64_t(i));
    if (!r) return std::unexpected(r.error());
    v[i] = *r;
  }
  const std::uint32_t dxgi = v[0], dimension = v[1], misc = v[2], array_size = v[3];
  if (misc & 0x4) return unsupported("cubemaps are not supported");
  // Dimension 3 is the DXGI code for a 2D texture, not a count of axes.
  if (dimension != 3)
    return unsupported(
        fmt::format("only 2D textures are supported (resource dimension {})", dimension));
  // Array sizes 0 and 1 both count as a single texture.
  if (array_size >= 2)
    return unsupported(fmt::format("texture arrays are not supported ({} textures)", array_size));
  auto misc2 = read_u32(file, 144);
  if (!misc2) return std::unexpected(misc2.error());
  // The low three bits hold the alpha mode, and 2 is premultiplied.
  if ((*misc2 & 7) == 2 && premultiplied_refused(dxgi))
    return unsupported(fmt::format(
        "premultiplied-alpha DX10 textures are not supported (DXGI format {})", dxgi));

  // Typeless, UNORM and sRGB variants of a layout map to the same Format, so the sRGB distinction
  // is not kept in it.
  switch (dxgi) {
    case 9: case 11: return uncompressed16(4);
    case 27: case 28: case 29:
      // Masks apply to the little-endian pixel word, so 0xff is the first byte in the file. Here
      // red comes first; the BGRA formats below swap the red and blue masks.
      return masked_format(32, 0xff, 0xff00, 0xff0000, 0xff000000, false);
    case 33: case 35: return uncompressed16(2);
    case 53: case 56: return uncompressed16(1);
    case 70: case 71: case 72: return block(Format::Kind::Bc1);
    case 73: case 74: case 75: return block(Format::Kind::Bc2);
    case 76: case 77: case 78: return block(Format::Kind::Bc3);
    case 79: case 80: return block(Format::Kind::Bc4);
    case 81: case 84:
      return unsupported(fmt::format(
          "signed (SNORM) BC4 and BC5 textures are not supported (DXGI format {})", dxgi));
    case 82: case 83: return block(Format::Kind::Bc5);
    case 87: case 90: case 91:
      return masked_format(32, 0xff0000, 0xff00, 0xff, 0xff000000, false);
    case 88: case 92: case 93:
      // A zero alpha mask drops the fourth byte as a channel, while the pixel still takes 32 bits.
      return masked_format(32, 0xff0000, 0xff00, 0xff, 0, false);
    default:
      return unsupported(fmt::format("DXGI format {} is not supported (BC1 to BC5, 8-bit RGBA or "
                                     "BGRA and 16-bit R, RG or RGBA are)",
                                     dxgi));
  }
}

}  // namespace

// std::visit needs an overload for each alternative, so a new error kind does not compile until it
// has a text here.
std::string Error::fmt() const {
  struct Visitor {
    std::string operator()(const Malformed& e) const { return "malformed DDS: " + e.text; }
    std::string operator()(const Unsupported& e) const { return "unsupported DDS: " + e.text; }
    std::string operator()(const AllocationFailed& e) const {
      return fmt::format("cannot allocate {} bytes for the texture", e.bytes);
    }
    std::string operator()(const LimitExceeded& e) const {
      return fmt::format("decoded texture requires {} bytes, exceeding limit {}", e.needed,
                         e.limit);
    }
  };
  return std::visit(Visitor{}, value);
}

// Relies on max being 2^n - 1, which masked_format ensures: 0x1f gives 5 bits.
std::uint32_t ChannelField::bits() const { return std::uint32_t(std::bit_width(max)); }

// For masked formats the widest channel counts, so a 5-6-5 pixel gives 6.
std::uint32_t Format::sample_bits() const {
  switch (kind) {
    case Kind::Masked: {
      std::uint32_t widest = 0;
      for (const auto* f : {&red, &green, &blue, &alpha})
        if (*f) widest = std::max(widest, (*f)->bits());
      return widest;
    }
    case Kind::Uncompressed16: return 16;
    default: return 8;
  }
}

// Two-channel data, Bc5 or 16-bit, is presented as Rgb. Bc1 is presented as Rgba because its
// blocks can encode transparent texels.
ColorLayout Header::color_layout() const {
  switch (format.kind) {
    case Format::Kind::Masked:
      if (format.luminance) return format.alpha ? ColorLayout::GrayA : ColorLayout::Gray;
      return format.alpha ? ColorLayout::Rgba : ColorLayout::Rgb;
    case Format::Kind::Bc1:
    case Format::Kind::Bc2:
    case Format::Kind::Bc3: return ColorLayout::Rgba;
    case Format::Kind::Bc4: return ColorLayout::Gray;
    case Format::Kind::Bc5: return ColorLayout::Rgb;
    case Format::Kind::Uncompressed16:
      return format.channels == 1   ? ColorLayout::Gray
             : format.channels == 2 ? ColorLayout::Rgb
                                    : ColorLayout::Rgba;
  }
  return ColorLayout::Rgba;
}

// Every header field goes through this bounds check. Testing the offset first keeps the
// subtraction from wrapping; with 10 bytes, offset 7 leaves 3 and fails. Assembling single bytes
// makes the result independent of the host's byte order and alignment.
Result<std::uint32_t> read_u32(Bytes file, std::uint64_t offset) {
  if (offset > file.size() || file.size() - offset < 4) return truncated_header();
  const std::uint8_t* p = file.data() + offset;
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

std::string fourcc_text(std::uint32_t fourcc) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = char((fourcc >> (8 * i)) & 0xff);
    // One unprintable byte turns the whole code into a decimal number, so 113 prints as "113" and
    // not as "q" with control characters. The test holds whether char is signed or not: bytes from
    // 0x80 are either negative or above 0x7e.
    if (c < 0x20 || c > 0x7e) return fmt::format("{}", fourcc);
    text.push_back(c);
  }
  return text;
}

// Splits each mask into a shift and a maximum. For 0x7e0 in a 16-bit pixel the shift is 5 and the
// maximum 0x3f, six bits.
Result<Format> masked_format(std::uint32_t bit_count, std::uint32_t red, std::uint32_t green,
                             std::uint32_t blue, std::uint32_t alpha, bool luminance) {
  if (bit_count != 8 && bit_count != 16 && bit_count != 24 && bit_count != 32)
    return malformed(fmt::format("{} bits per pixel is not 8, 16, 24 or 32", bit_count));
  Format f;
  f.kind = Format::Kind::Masked;
  f.luminance = luminance;
  const std::uint32_t masks[4] = {red, green, blue, alpha};
  std::optional<ChannelField>* fields[4] = {&f.red, &f.green, &f.blue, &f.alpha};
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t mask = masks[i];
    // An absent channel leaves its field empty. The skip is also needed because countr_zero(0) is
    // 32, and shifting a 32-bit value by 32 is undefined.
    if (mask == 0) continue;
    const std::uint32_t shift = std::uint32_t(std::countr_zero(mask));
    const std::uint32_t max = mask >> shift;
    // The width test comes first because a shift by 32 would be undefined; a 32-bit pixel has no
    // bits outside it anyway.
    const bool outside = bit_count < 32 && (mask >> bit_count) != 0;
    // A run of ones shares no bit with its successor: 0x3f & 0x40 is 0, but 0xf0f & 0xf10 is 0xf00
    // and is refused. For a full 32-bit mask the sum wraps to 0 and passes.
    if ((max & (max + 1)) != 0 || outside)
      return malformed(fmt::format("channel mask {:#x} is not a contiguous field of a {}-bit pixel",
                                   mask, bit_count));
    *fields[i] = ChannelField{shift, max};
  }
  // Alpha alone does not make an image; a luminance format needs its one mask, an RGB format at
  // least one of three.
  const bool has_colour = luminance ? f.red.has_value() : (f.red || f.green || f.blue);
  if (!has_colour) return malformed("the pixel format has no colour channel masks");
  f.bytes_per_pixel = bit_count / 8;
  return f;
}

// Checks the signature and size, then the texture type, the pixel format, the full header length
// and last the dimensions. The first failure decides the error reported, so reordering the steps
// changes what a damaged file is refused for.
Result<Header> read_header(Bytes file) {
  static constexpr std::uint8_t kSignature[4] = {0x44, 0x44, 0x53, 0x20};
  if (file.size() < 4 || !std::equal(kSignature, kSignature + 4, file.data()))
    return malformed("missing the `DDS ` signature");
  if (file.size() < 8) return truncated_header();
  // Dereferencing without a test is sound because at least 8 bytes are known to be present.
  if (*read_u32(file, 4) != 124) return malformed("header size is not 124");
  if (file.size() < 16) return truncated_header();

  std::uint32_t v[5];
  // Byte offsets of flags, height, width, depth and caps2; height precedes width in the file.
  // Since caps2 ends at byte 116, a shorter file stops here as truncated, while one of 116 to 127
  // bytes goes on to the checks of its contents.
  const std::uint64_t offsets[5] = {8, 12, 16, 24, 112};
  for (int i = 0; i < 5; ++i) {
    auto r = read_u32(file, offsets[i]);
    if (!r) return std::unexpected(r.error());
    v[i] = *r;
  }
  const std::uint32_t flags = v[0], height = v[1], width = v[2], depth = v[3], caps2 = v[4];
  if (caps2 & 0x200) return unsupported("cubemaps are not supported");
  // The depth field counts only when its flag is set, and a depth of 0 or 1 is accepted as a flat
  // texture.
  if ((caps2 & 0x200000) || ((flags & 0x800000) && depth >= 2))
    return unsupported("volume textures are not supported");

  auto pf_flags = read_u32(file, 80);
  if (!pf_flags) return std::unexpected(pf_flags.error());
  bool dx10 = false;
  // The FourCC field is meaningful only with its flag, so the letters DX10 without it do not
  // select the extension.
  if (*pf_flags & kPfFourCC) {
    auto fourcc = read_u32(file, 84);
    if (!fourcc) return std::unexpected(fourcc.error());
    dx10 = *fourcc == code("DX10");
  }
  auto format = dx10 ? read_dx10_format(file) : read_legacy_format(file);
  if (!format) return std::unexpected(format.error());
  // 4 signature bytes and 124 header bytes make 128; the extension adds 20.
  const std::uint64_t data_offset = dx10 ? 148 : 128;
  if (file.size() < data_offset) return truncated_header();
  if (width == 0 || height == 0) return malformed("texture dimensions must be nonzero");

  Header h;
  h.format = *format;
  h.file = file;
  h.data_offset = data_offset;
  h.flags = flags;
  h.width = width;
  h.height = height;
  // Success covers the header only: the length of the pixel data after data_offset has not been
  // compared with the dimensions.
  return h;
}

}  // namespace tovira_dds
