/*
 * Turns DPX and Cineon files held in memory into images. decode_dpx reads the header in the byte
 * order the magic gives, refuses layouts it does not handle, and works out the stored size of all
 * rows before it reserves any output; decode_cineon does the same for a big-endian, 10-bit layout.
 * Rows then pass through unpack_dpx_row and scale_to_16_bits by way of a one-row scratch buffer,
 * except that 8-bit DPX rows are copied as they are. The header helpers rely on their callers to
 * have checked lengths first.
 */
#include "tovira/image-codecs/codecs/dpx.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include <fmt/format.h>

namespace tovira_image_codecs::dpx {
namespace {

constexpr CodecFormat kDpx = CodecFormat::Dpx;
constexpr CodecFormat kCineon = CodecFormat::Cineon;

std::unexpected<CodecError> bad(CodecFormat f, std::string m) {
  return fail(CodecError::malformed(f, std::move(m)));
}
std::unexpected<CodecError> refuse(CodecFormat f, std::string m) {
  return fail(CodecError::unsupported(f, std::move(m)));
}
std::unexpected<CodecError> too_large() { return fail(CodecError::limit("image too large")); }

// Nothing is tested here: the four bytes from `at` must lie inside the span. The bytes 00 00 03 00
// give 768 when big and 196608 when not.
std::uint32_t u32(Bytes b, std::size_t at, bool big) {
  const std::uint32_t v = std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
                          std::uint32_t(b[at + 2]) << 8 | b[at + 3];
  return big ? v : std::byteswap(v);
}
std::uint16_t u16(Bytes b, std::size_t at, bool big) {
  return big ? std::uint16_t(b[at] << 8 | b[at + 1]) : std::uint16_t(b[at + 1] << 8 | b[at]);
}

// Empty on overflow, so a size built from header values cannot wrap to a small number that passes
// the comparison with the file size.
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The count is checked first because a vector asked for more than its maximum size throws
// std::length_error, which the handler below does not catch.
template <class T>
CodecResult<std::vector<T>> reserve_zeroed(std::uint64_t count) {
  if (count > std::uint64_t(PTRDIFF_MAX) / sizeof(T)) return too_large();
  try {
    return std::vector<T>(std::size_t(count), T{});
  } catch (const std::bad_alloc&) {
    return too_large();
  }
}

std::string frame_rate_text(float rate) { return fmt::format("{}", rate); }

// The code holds a decimal digit in each four bits, so its hex text is already readable:
// 0x01020304 becomes 01:02:03:04. If a digit is above nine the whole value is given as hex, as in
// 0x0a020304.
std::string time_code_text(std::uint32_t code) {
  const std::string hex = fmt::format("{:08x}", code);
  for (char c : hex)
    if (c < '0' || c > '9') return "0x" + hex;
  return fmt::format("{}:{}:{}:{}", hex.substr(0, 2), hex.substr(2, 2), hex.substr(4, 2),
                     hex.substr(6, 2));
}

}  // namespace

// `n` counts samples, not pixels: a 5-pixel RGB row has 15. Five samples in filled 10-bit words,
// three to a word, take (5 + 2) / 3 * 4 = 8 bytes; in filled 12-bit words, two to a word, they
// take 12. In the last formula samples run on without gaps and the end of the row is padded to a
// whole word.
std::uint64_t dpx_row_bytes(std::uint64_t n, std::uint32_t bits, std::uint32_t packing) {
  if (bits == 10 && (packing == 1 || packing == 2)) return (n + 2) / 3 * 4;
  if (bits == 12 && packing == 1) return (n + 1) / 2 * 4;
  return (n * bits + 31) / 32 * 4;
}

// Each branch checks the row's length before its loop, so a short row fails with nothing written
// to `out`. Values come out right-aligned and not yet scaled.
CodecStatus unpack_dpx_row(Bytes row, bool big, std::uint32_t bits, std::uint32_t packing,
                           std::span<std::uint16_t> out) {
  const std::uint64_t n = out.size();
  const auto truncated = [] { return bad(kDpx, "truncated image data"); };
  if (bits == 8) {
    if (row.size() < n) return truncated();
    for (std::size_t i = 0; i < n; ++i) out[i] = row[i];
    return {};
  }
  if (bits == 16 || (bits == 12 && packing == 1)) {
    if (row.size() / 2 < n) return truncated();
    // A filled 12-bit sample sits at the top of its own 16-bit unit, so 0xABC0 shifts down to
    // 0xABC.
    const unsigned shift = bits == 12 ? 4 : 0;
    for (std::size_t i = 0; i < n; ++i) out[i] = std::uint16_t(u16(row, 2 * i, big) >> shift);
    return {};
  }
  if (bits == 10 && (packing == 1 || packing == 2)) {
    if (row.size() / 4 < (n + 2) / 3) return truncated();
    // Packing 1 leaves the two lowest bits of the word unused, packing 2 the two highest. The
    // first of three samples is the most significant: the shifts are 22, 12 and 2 with packing 1,
    // and 20, 10 and 0 with packing 2.
    const unsigned base = packing == 1 ? 2 : 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t word = u32(row, i / 3 * 4, big);
      out[i] = std::uint16_t(word >> (base + 10 * (2 - i % 3)) & 0x3FF);
    }
    return {};
  }
  // Packed: samples run on from the most significant unused bit across word boundaries.
  if (row.size() / 4 < (n * bits + 31) / 32) return truncated();
  // `held` counts the low bits of acc not yet handed out; older bits above them are shifted off or
  // masked away. With 10-bit samples the first word gives three and leaves 2 bits, which the
  // fourth sample joins to the top 8 bits of the next word.
  std::uint64_t acc = 0;
  unsigned held = 0;
  std::size_t word = 0;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (held < bits) {
      acc = acc << 32 | u32(row, 4 * word++, big);
      held += 32;
    }
    held -= bits;
    out[i] = std::uint16_t(acc >> held & mask);
  }
  return {};
}

// Computes v * 65535 / m rounded to nearest; both sides are doubled so that adding m adds one
// half. At 10 bits, 512 gives (67107840 + 1023) / 2046 = 32800 and 1023 gives 65535. Values must
// not exceed m, which keeps the product within 32 bits.
void scale_to_16_bits(std::span<std::uint16_t> values, std::uint32_t bits) {
  const std::uint32_t m = (1u << bits) - 1;
  for (std::uint16_t& v : values) {
    const std::uint32_t s = (std::uint32_t(v) * 131070 + m) / (2 * m);
    v = std::uint16_t(s > 65535 ? 65535 : s);
  }
}

// Bytes outside printable ASCII are dropped, not replaced, and reading stops at the first NUL or
// the field's end, so a field need not be terminated. Outer spaces are trimmed, and a field with
// nothing left counts as absent.
std::optional<std::string> read_dpx_text_field(Bytes file, std::size_t offset, std::size_t width) {
  if (offset > file.size() || width > file.size() - offset) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < width && file[offset + i] != 0; ++i)
    if (const std::uint8_t c = file[offset + i]; c >= 0x20 && c <= 0x7E) text += char(c);
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::nullopt;
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::vector<std::pair<std::string, std::string>> read_dpx_text_pairs(Bytes file, bool big,
                                                                     std::uint8_t transfer,
                                                                     std::uint8_t colorimetric) {
  std::vector<std::pair<std::string, std::string>> pairs;
  static constexpr struct {
    const char* key;
    std::size_t offset, width;
  } kFields[] = {{"DPX:Creator", 160, 100},
                 {"DPX:Project", 260, 200},
                 {"DPX:Copyright", 460, 200},
                 {"DPX:CreationTime", 136, 24}};
  for (const auto& f : kFields)
    if (auto text = read_dpx_text_field(file, f.offset, f.width)) pairs.emplace_back(f.key, *text);
  // 255 in a one-byte field and all bits set in a four-byte one count as unset and give no pair.
  if (transfer != 255) pairs.emplace_back("DPX:Transfer", fmt::format("{}", transfer));
  if (colorimetric != 255) pairs.emplace_back("DPX:Colorimetric", fmt::format("{}", colorimetric));
  // A file without the full 2048 bytes, or with an industry header size of zero or unset, keeps
  // the pairs gathered so far.
  if (file.size() < 2048) return pairs;
  const std::uint32_t industry = u32(file, 28, big);
  if (industry == 0 || industry == 0xFFFFFFFF) return pairs;
  if (const std::uint32_t pos = u32(file, 1712, big); pos != 0xFFFFFFFF)
    pairs.emplace_back("DPX:FramePosition", fmt::format("{}", pos));
  // An unset rate has all bits set, which is a NaN as a float, so the finite test drops it too.
  if (const float rate = std::bit_cast<float>(u32(file, 1724, big)); std::isfinite(rate))
    pairs.emplace_back("DPX:FrameRate", frame_rate_text(rate));
  if (const std::uint32_t code = u32(file, 1920, big); code != 0xFFFFFFFF)
    pairs.emplace_back("DPX:TimeCode", time_code_text(code));
  return pairs;
}

CodecResult<CodecImage> decode_dpx(Bytes file, const DecodeLimits& limits) {
  const auto ends_before = [](std::string_view what) {
    return bad(kDpx, fmt::format("the header ends before {}", what));
  };
  if (file.size() < 4) return bad(kDpx, "missing SDPX/XPDS magic number");
  const std::string_view magic(reinterpret_cast<const char*>(file.data()), 4);
  if (magic != "SDPX" && magic != "XPDS") return bad(kDpx, "missing SDPX/XPDS magic number");
  DpxHeader h;
  // The magic is one number written in the file's byte order, which then governs the header fields
  // and the samples alike.
  h.big_endian = magic == "SDPX";
  const bool big = h.big_endian;
  if (file.size() < 8) return ends_before("the image data offset");
  h.data_offset = u32(file, 4, big);
  if (file.size() < 770) return ends_before("the orientation");
  if (file.size() < 772) return ends_before("the element count");
  h.element_count = u16(file, 770, big);
  if (h.element_count < 1 || h.element_count > 8)
    return bad(kDpx, fmt::format("invalid number of image elements {}", h.element_count));
  if (file.size() < 776) return ends_before("the line length");
  h.width = u32(file, 772, big);
  if (file.size() < 780) return ends_before("the line count");
  h.height = u32(file, 776, big);
  // The furthest field of element 1 is its end-of-line padding at 812.
  if (file.size() < 816) return ends_before("image element 1");
  // Element 1 may give its own data offset, which replaces the general one from byte 4; zero and
  // all bits set mean it gives none.
  if (const std::uint32_t offset = u32(file, 808, big); offset != 0 && offset != 0xFFFFFFFF)
    h.data_offset = offset;
  h.eol_padding = u32(file, 812, big);
  if (h.eol_padding == 0xFFFFFFFF) h.eol_padding = 0;
  h.is_signed = u32(file, 780, big) == 1;
  h.descriptor = file[800];
  h.transfer = file[801];
  h.colorimetric = file[802];
  h.bit_size = file[803];
  h.packing = u16(file, 804, big);
  h.encoding = u16(file, 806, big);

  ColorLayout layout;
  switch (h.descriptor) {
    case 6: layout = ColorLayout::Gray; break;
    case 50: layout = ColorLayout::Rgb; break;
    case 51: layout = ColorLayout::Rgba; break;
    default:
      return refuse(kDpx, fmt::format(
                              "descriptor {} is not supported (only 6 luma, 50 RGB and 51 RGBA)",
                              h.descriptor));
  }
  if (h.is_signed) return refuse(kDpx, "data sign 1 (signed samples) is not supported");
  if (h.encoding != 0)
    return refuse(kDpx,
                  fmt::format("encoding {} (run-length encoded data) is not supported", h.encoding));
  const std::uint32_t bits = h.bit_size;
  if (bits != 8 && bits != 10 && bits != 12 && bits != 16)
    return refuse(kDpx, fmt::format("bit size {} is not supported (only 8, 10, 12 and 16)", bits));
  // At 8 and 16 bits a nonzero packing is refused here because unpack_dpx_row would ignore it.
  const bool packing_ok = bits == 10   ? h.packing <= 2
                          : bits == 12 ? h.packing <= 1
                                       : h.packing == 0;
  if (!packing_ok)
    return refuse(kDpx, fmt::format("packing {} is not supported at {} bits", h.packing, bits));

  const std::uint32_t ch = channels(layout);
  const std::uint32_t sample_bytes = bits == 8 ? 1 : 2;
  if (auto ok = limits.check_allocation(h.width, h.height, std::uint64_t(ch) * sample_bytes); !ok)
    return fail(std::move(ok.error()));
  if (h.data_offset > file.size())
    return bad(kDpx, "the image data offset is past the end of the file");
  const std::uint64_t available = file.size() - h.data_offset;

  const std::uint64_t samples = std::uint64_t(h.width) * ch;
  std::uint64_t row_bytes = dpx_row_bytes(samples, bits, h.packing);
  std::uint64_t stride = row_bytes + h.eol_padding;
  // Bytes from the start of the first row to the end of the last. Padding after the last row is
  // not counted, so a file may leave it out: three rows of 16 bytes with 4 of padding need 2 * 20
  // + 16 = 56.
  const auto extent = [&](std::uint64_t first, std::uint64_t step) -> std::optional<std::uint64_t> {
    const std::optional<std::uint64_t> rest = mul(h.height - 1, step);
    return rest ? add(first, *rest) : std::nullopt;
  };
  // Rows of 8 or 16-bit samples may be stored without rounding up to whole words. The rounded
  // layout is tried first, and the tight one is taken when the rounded one does not fit the file.
  // Five RGB pixels at 8 bits take 16 bytes rounded and 15 tight, so two rows in 30 bytes are read
  // with a stride of 15.
  if ((bits == 8 || bits == 16) && h.eol_padding == 0 && row_bytes != samples * sample_bytes) {
    const std::optional<std::uint64_t> rounded = extent(row_bytes, stride);
    if (!rounded || *rounded > available) row_bytes = stride = samples * sample_bytes;
  }
  const std::optional<std::uint64_t> needed = extent(row_bytes, stride);
  if (!needed) return too_large();
  if (*needed > available) return bad(kDpx, "truncated image data");

  const Bytes data = file.subspan(h.data_offset);
  const auto row_at = [&](std::uint32_t r) -> std::optional<Bytes> {
    const std::uint64_t start = std::uint64_t(r) * stride;
    if (start > data.size()) return std::nullopt;
    return data.subspan(std::size_t(start));
  };
  CodecResult<CodecImage> image = fail(CodecError::invalid("no image"));
  if (bits == 8) {
    // 8-bit rows are copied straight into the byte image: no wider buffer is ever reserved.
    auto out = reserve_zeroed<std::uint8_t>(samples * h.height);
    if (!out) return fail(std::move(out.error()));
    for (std::uint32_t r = 0; r < h.height; ++r) {
      const std::optional<Bytes> row = row_at(r);
      if (!row || row->size() < samples) return bad(kDpx, "truncated image data");
      std::memcpy(out->data() + std::size_t(r) * samples, row->data(), std::size_t(samples));
    }
    image = CodecImage::create(h.width, h.height, layout, SampleType::U8, std::move(*out));
  } else {
    // One row at a time through a small scratch row, so the only large buffer is the image's.
    auto out = reserve_zeroed<std::uint8_t>(samples * 2 * h.height);
    if (!out) return fail(std::move(out.error()));
    auto scratch = reserve_zeroed<std::uint16_t>(samples);
    if (!scratch) return fail(std::move(scratch.error()));
    for (std::uint32_t r = 0; r < h.height; ++r) {
      const std::optional<Bytes> row = row_at(r);
      if (!row) return bad(kDpx, "truncated image data");
      if (auto ok = unpack_dpx_row(*row, big, bits, h.packing, *scratch); !ok)
        return fail(std::move(ok.error()));
      // 16-bit samples already span the full range, and the scaling's 32-bit product would
      // overflow at that width.
      if (bits != 16) scale_to_16_bits(*scratch, bits);
      std::memcpy(out->data() + std::size_t(r) * samples * 2, scratch->data(),
                  std::size_t(samples) * 2);
    }
    image = CodecImage::create(h.width, h.height, layout, SampleType::U16, std::move(*out));
  }
  if (!image) return image;
  if (h.element_count >= 2) image->warnings.push_back(warning::ElementsSkipped{h.element_count});
  if (h.transfer != 255 || h.colorimetric != 255)
    image->warnings.push_back(warning::TransferIgnored{h.transfer, h.colorimetric});
  image->metadata.text = read_dpx_text_pairs(file, big, h.transfer, h.colorimetric);
  return image;
}

CodecResult<CodecImage> decode_cineon(Bytes file, const DecodeLimits& limits) {
  const auto ends_before = [](std::string_view what) {
    return bad(kCineon, fmt::format("the header ends before {}", what));
  };
  if (file.size() < 4 || file[0] != 0x80 || file[1] != 0x2A || file[2] != 0x5F || file[3] != 0xD7)
    return bad(kCineon, "missing the Cineon magic number (802A5FD7)");
  if (file.size() < 8) return ends_before("the image data offset");
  const std::uint32_t data_offset = u32(file, 4, true);
  if (file.size() < 194) return ends_before("the channel count");
  if (file.size() < 199) return ends_before("the bits per pixel");
  if (file[198] != 10)
    return refuse(kCineon, fmt::format("{}-bit samples (Cineon frames are 10-bit)", file[198]));
  const std::uint32_t ch = file[193];
  if (ch != 1 && ch != 3)
    return refuse(kCineon, fmt::format("{} channels (Cineon frames have 1 or 3)", ch));
  if (file.size() < 204) return ends_before("the pixels per line");
  const std::uint32_t width = u32(file, 200, true);
  if (file.size() < 208) return ends_before("the lines per image");
  const std::uint32_t height = u32(file, 204, true);
  const ColorLayout layout = ch == 3 ? ColorLayout::Rgb : ColorLayout::Gray;
  if (auto ok = limits.check_image_size(width, height, layout, SampleType::U16); !ok)
    return fail(std::move(ok.error()));
  if (data_offset > file.size())
    return bad(kCineon, "the image data offset is past the end of the file");
  const std::uint64_t samples = std::uint64_t(width) * ch;
  // The filled 10-bit case of dpx_row_bytes, with no padding between rows: 4 grey samples take (4
  // + 2) / 3 * 4 = 8 bytes.
  const std::uint64_t row_bytes = (samples + 2) / 3 * 4;
  const std::optional<std::uint64_t> total = mul(row_bytes, height);
  if (!total) return too_large();
  // The offset was checked above to lie in the file, so the subtraction cannot wrap. This test
  // also keeps the row spans below inside the file, since subspan does not check its range.
  if (*total > file.size() - data_offset) return bad(kCineon, "truncated image data");

  auto out = reserve_zeroed<std::uint8_t>(samples * 2 * height);
  if (!out) return fail(std::move(out.error()));
  auto scratch = reserve_zeroed<std::uint16_t>(samples);
  if (!scratch) return fail(std::move(scratch.error()));
  for (std::uint32_t r = 0; r < height; ++r) {
    const Bytes row = file.subspan(data_offset + std::size_t(r) * row_bytes, std::size_t(row_bytes));
    if (auto ok = unpack_dpx_row(row, true, 10, 1, *scratch); !ok)
      return bad(kCineon, "truncated image data");
    scale_to_16_bits(*scratch, 10);
    std::memcpy(out->data() + std::size_t(r) * samples * 2, scratch->data(),
                std::size_t(samples) * 2);
  }
  return CodecImage::create(width, height, layout, SampleType::U16, std::move(*out));
}

}  // namespace tovira_image_codecs::dpx
