/*
 * Takes apart a Fujifilm RAF file and turns its parts into camera settings and sensor samples.
 * parse_header cuts the file into a JPEG region, a raw region and a tag list, all views into the
 * caller's bytes, which must outlive them. The tag list feeds the colour layout and exposure bias,
 * while find_raw_ifd reads a raw block as TIFF to reach the directory that wb_presets expects.
 * unpack_rows works separately, expanding a strip into 16-bit samples row by row.
 */
#include "tovira/raw/raf.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/parallel.h"
#include "base/utf8.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/shared_read.h"
#include "tovira/raw/unpack.h"

namespace tovira_raw::raf {
namespace {

using Span = std::span<const std::uint8_t>;

// Does no bounds check: the caller must ensure that four bytes exist at `at`.
std::uint32_t be32(Span b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
         std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The region of an (offset, length) header pair: absent when either is 0, the offset lies
// beyond the file or nothing would remain; cut at the end of the file.
std::optional<Span> region(Span file, std::size_t field) {
  const std::uint64_t offset = be32(file, field), length = be32(file, field + 4);
  if (offset == 0 || length == 0 || offset >= file.size()) return std::nullopt;
  // Both values are held in 64 bits, so the sum cannot wrap. Offset 1000 with length 500 in a
  // 1200-byte file leaves 200 bytes.
  const std::uint64_t end = std::min<std::uint64_t>(offset + length, file.size());
  return file.subspan(std::size_t(offset), std::size_t(end - offset));
}

}  // namespace

RawResult<RafHeader> parse_header(Span file) {
  // 108 bytes cover the last header pair read below, at 100 to 107, so region needs no length
  // check of its own.
  if (file.size() < 108 || std::memcmp(file.data(), "FUJIFILMCCD-RAW", 15) != 0)
    return std::unexpected(RawError::not_recognised());
  RafHeader header;
  header.jpeg = region(file, 84);
  header.raw = region(file, 100);
  if (const auto dir = region(file, 92); dir && dir->size() >= 4) {
    const std::uint32_t count = std::min<std::uint32_t>(be32(*dir, 0), 4096);
    std::size_t pos = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
      // pos never passes the end of the directory, so these subtractions cannot wrap. A truncated
      // entry ends the list but keeps the earlier ones, and the header still succeeds. An entry at
      // 4 with 8 data bytes puts the next at 16.
      if (dir->size() - pos < 4) break;
      const std::uint16_t tag = std::uint16_t((*dir)[pos] << 8 | (*dir)[pos + 1]);
      const std::size_t size = std::size_t((*dir)[pos + 2] << 8 | (*dir)[pos + 3]);
      if (dir->size() - pos - 4 < size) break;
      header.tags.push_back({tag, dir->subspan(pos + 4, size)});
      pos += 4 + size;
    }
  }
  return header;
}

// The first match wins when a tag repeats. The pointer refers into the caller's array and is null
// when the tag is absent.
const RafTag* find_tag(std::span<const RafTag> tags, std::uint16_t tag) {
  for (const RafTag& t : tags)
    if (t.tag == tag) return &t;
  return nullptr;
}

std::string header_model(Span file) {
  if (file.size() < 60) return {};
  const auto field = file.subspan(28, 32);
  // Without a zero byte the whole 32-byte field is taken as text.
  const auto nul = std::find(field.begin(), field.end(), std::uint8_t{0});
  const std::string text =
      base::utf8::lossy(std::string_view(reinterpret_cast<const char*>(field.data()), std::size_t(nul - field.begin())));
  return std::string(trim_space(text));
}

CameraId header_camera_id(Span file) {
  CameraId id;
  if (std::string model = header_model(file); !model.empty()) id.model = std::move(model);
  return id;
}

RawResult<tovira_tiff::Ifd> find_raw_ifd(Span raw) {
  tovira_tiff::TiffLimits limits = raw_tiff_limits();
  // Lifts only the cap on the size of a value; the other raw limits still apply.
  limits.max_value_bytes = std::numeric_limits<std::uint64_t>::max();
  auto tiff = tovira_tiff::parse_tiff(raw, limits);
  if (!tiff || tiff->ifds.empty())
    return std::unexpected(RawError::unsupported("RAF without a raw IFD (older FinePix layout)"));
  const tovira_tiff::TiffEntry* pointer = tiff->ifds.front().entry(0xF000);
  const auto offset = pointer ? pointer->get_u64(0) : std::nullopt;
  if (!offset) return std::unexpected(RawError::unsupported("RAF without a raw IFD"));
  // The offset counts from the start of the raw block, not of the file, because the block is what
  // gets parsed.
  auto ifd = tovira_tiff::parse_ifd_at(raw, *offset, tiff->big_endian, 0, false, limits);
  if (!ifd) return std::unexpected(RawError::tiff(std::move(ifd).error()));
  return std::move(ifd->ifd);
}

std::optional<tovira_tiff::Tiff> embedded_exif(Span jpeg) {
  if (jpeg.size() <= 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size()) {
    if (jpeg[pos] != 0xFF) return std::nullopt;
    const std::uint8_t marker = jpeg[pos + 1];
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    const std::size_t length = std::size_t(jpeg[pos + 2]) << 8 | jpeg[pos + 3];
    // The length includes its own two bytes, so anything below 2 is malformed and would make the
    // payload size wrap. A length of 16 gives 14 payload bytes and puts the next marker at pos +
    // 18.
    if (length < 2 || jpeg.size() - pos - 2 < length) return std::nullopt;
    const Span payload = jpeg.subspan(pos + 4, length - 2);
    // An APP1 segment with another prefix is skipped, but the first Exif one decides, even if its
    // TIFF data does not parse. Offsets inside it count from after the 6-byte prefix.
    if (marker == 0xE1 && payload.size() >= 6 && std::memcmp(payload.data(), "Exif\0\0", 6) == 0) {
      auto tiff = tovira_tiff::Tiff::parse(payload.subspan(6));
      if (!tiff) return std::nullopt;
      return std::move(*tiff);
    }
    pos += 2 + length;
  }
  return std::nullopt;
}

RawResult<CfaPattern> cfa_layout(std::span<const RafTag> tags) {
  if (const RafTag* xtrans = find_tag(tags, 0x0131)) {
    const auto bad = [](std::uint8_t c) { return c > 2; };
    if (xtrans->data.size() != 36 || std::any_of(xtrans->data.begin(), xtrans->data.end(), bad))
      return std::unexpected(RawError::unsupported("Fujifilm RAF with an unknown X-Trans layout"));
    CfaPattern p;
    p.width = p.height = 6;
    // The tag lists the cells backwards, so its last byte becomes the top-left cell.
    p.colors.assign(xtrans->data.rbegin(), xtrans->data.rend());
    return p;
  }
  const RafTag* bayer = find_tag(tags, 0x0130);
  if (!bayer) return CfaPattern::from_name("RGGB");
  std::vector<std::uint8_t> colors;
  // Bayer cells are reversed as well, and code 3 is folded into green (1). Data 2, 3, 1, 0 becomes
  // 0, 1, 1, 2, which is RGGB.
  for (auto it = bayer->data.rbegin(); it != bayer->data.rend(); ++it) {
    const std::uint8_t c = *it & 3;
    colors.push_back(c == 3 ? 1 : c);
  }
  static constexpr std::uint8_t kQuads[4][4] = {{0, 1, 1, 2}, {2, 1, 1, 0}, {1, 0, 2, 1}, {1, 2, 0, 1}};
  for (const auto& quad : kQuads)
    if (colors.size() == 4 && std::equal(colors.begin(), colors.end(), quad)) {
      CfaPattern p;
      p.width = p.height = 2;
      p.colors = std::move(colors);
      return p;
    }
  return std::unexpected(RawError::unsupported("Fujifilm RAF with an unknown Bayer layout"));
}

// Narrower than cfa_layout, which also recognises two Bayer orders that start with green, and
// X-Trans grids in other arrangements.
bool is_supported_cfa(const CfaPattern& pattern) {
  return pattern == xtrans_layout() || pattern == CfaPattern::from_name("RGGB") ||
         pattern == CfaPattern::from_name("BGGR");
}

double raw_exposure_bias(std::span<const RafTag> tags) {
  const RafTag* tag = find_tag(tags, 0x9650);
  if (!tag || tag->data.size() < 4) return 0.0;
  const auto numerator = std::int16_t(tag->data[0] << 8 | tag->data[1]);
  const auto denominator = std::int16_t(tag->data[2] << 8 | tag->data[3]);
  if (denominator == 0) return 0.0;
  // The stored fraction is signed and its sign is flipped: bytes FF 4C 00 64 are -180/100 and give
  // +1.8. Results beyond 8 in magnitude count as no bias.
  const double value = -(double(numerator) / double(denominator));
  return std::isfinite(value) && std::abs(value) <= 8.0 ? value : 0.0;
}

// Expects two groups of four: green, red, blue and an Exif light source code, 17 for Standard A
// and 21 for D65. Gains are relative to green, so 300, 360, 900, 17 gives 1.2, 1, 3.
std::optional<WbPresetData> wb_presets(const tovira_tiff::Ifd& raw_ifd) {
  const auto v = raw_ifd.get_f64_vec(0xF00C);
  if (!v || v->size() < 8) return std::nullopt;
  const auto& l = *v;
  if (l[3] != 17.0 || l[7] != 21.0) return std::nullopt;
  for (const std::size_t i : {0, 1, 2, 4, 5, 6})
    if (!(l[i] > 0)) return std::nullopt;
  const float a_r = float(l[1] / l[0]), a_b = float(l[2] / l[0]);
  const float d_r = float(l[5] / l[4]), d_b = float(l[6] / l[4]);
  for (const float g : {a_r, a_b, d_r, d_b})
    if (!(g > 0) || !std::isfinite(g)) return std::nullopt;
  // Daylight must need more red gain and less blue gain than tungsten light; otherwise the presets
  // are dropped.
  if (!(d_r > a_r && a_b > d_b)) return std::nullopt;
  WbPresetData data;
  data.illuminants = StandardAAndD65{};
  data.dual_gains = std::array<std::array<float, 3>, 2>{{{a_r, 1.0f, a_b}, {d_r, 1.0f, d_b}}};
  return data;
}

std::vector<float> black_levels_per_cell(std::span<const double> levels, std::uint64_t w,
                                         std::uint64_t h, std::uint64_t origin_x,
                                         std::uint64_t origin_y, std::uint64_t begin,
                                         std::uint64_t end) {
  std::vector<float> out;
  if (w == 0 || h == 0 || levels.size() < w * h) return out;
  // Each index is split into row and column, shifted by the origin and wrapped within the w x h
  // grid. For a 2 x 2 grid with origin_x 1 and origin_y 0, indices 0 to 3 read levels 1, 0, 3, 2.
  for (std::uint64_t i = begin; i < end; ++i)
    out.push_back(float(levels[((i / w + origin_y) % h) * w + ((i % w + origin_x) % w)]));
  return out;
}

RawError strip_size_overflow_error() { return RawError::corrupt("RAF strip size overflow"); }
RawError strip_outside_file_error() { return RawError::corrupt("RAF strip outside file"); }

bool valid_wb_levels(std::span<const double> levels) {
  return levels.size() >= 3 && levels[0] > 0 && levels[1] > 0 && levels[2] > 0;
}

std::optional<AsShotWb> as_shot_wb(std::span<const double> levels) {
  if (!valid_wb_levels(levels)) return std::nullopt;
  // Levels come as green, red, blue: 256, 512, 384 becomes gains 2, 1, 1.5.
  return AsShotWb{float(levels[1] / levels[0]), 1.0f, float(levels[2] / levels[0])};
}

namespace {

// The 32-bit little-endian word at word index w of the row; bytes past the end read as zero.
std::uint32_t row_word(Span bytes, std::size_t w) {
  std::uint32_t word = 0;
  const std::size_t at = 4 * w;
  if (at + 4 <= bytes.size()) {
    std::memcpy(&word, bytes.data() + at, 4);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  } else {
    // Two leftover bytes AA BB give 0x0000BBAA; a word wholly past the end gives 0.
    for (std::size_t i = 0; at + i < bytes.size(); ++i) word |= std::uint32_t(bytes[at + i]) << (8 * i);
  }
  return word;
}

// One row of little-endian 32-bit words whose bits are read most significant first; a last short
// word is padded with zero bytes, and bits past the row read as zero. Sample k sits at bit k x bits
// of the word stream, inside the word pair (w, w + 1).
void unpack_word_row(Span bytes, std::uint32_t bits, std::span<std::uint16_t> out) {
  const std::uint32_t mask = (1u << bits) - 1;
  const std::size_t whole = bytes.size() / 4;
  std::size_t k = 0;
  std::uint64_t bit = 0;
  for (; k < out.size(); ++k, bit += bits) {
    const std::size_t w = std::size_t(bit >> 5);
    // The fast loop needs both words complete; the loop below finishes the row through row_word,
    // which pads with zeros.
    if (w + 2 > whole) break;
    std::uint32_t hi, lo;
    std::memcpy(&hi, bytes.data() + 4 * w, 4);
    std::memcpy(&lo, bytes.data() + 4 * w + 4, 4);
    if constexpr (std::endian::native == std::endian::big) hi = std::byteswap(hi), lo = std::byteswap(lo);
    const std::uint64_t pair = std::uint64_t(hi) << 32 | lo;
    // At 14 bits, sample 2 starts at bit 28, so the shift is 64 - 28 - 14 = 22, joining the last 4
    // bits of one word to the first 10 of the next.
    out[k] = std::uint16_t(pair >> (64 - (bit & 31) - bits) & mask);
  }
  for (; k < out.size(); ++k, bit += bits) {
    const std::size_t w = std::size_t(bit >> 5);
    const std::uint64_t pair = std::uint64_t(row_word(bytes, w)) << 32 | row_word(bytes, w + 1);
    out[k] = std::uint16_t(pair >> (64 - (bit & 31) - bits) & mask);
  }
}

void unpack_word16_row(Span bytes, bool big_endian, std::span<std::uint16_t> out) {
  // An odd last byte is ignored, and samples without data keep their old value, unlike in
  // unpack_word_row, which writes zeros.
  const std::size_t n = std::min(out.size(), bytes.size() / 2);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t a = bytes[2 * i], b = bytes[2 * i + 1];
    out[i] = big_endian ? std::uint16_t(a << 8 | b) : std::uint16_t(b << 8 | a);
  }
}

}  // namespace

// The row count is rounded down, so a partial last row in `out` is left alone. Each task writes
// only its own row, so rows may run in any order.
void unpack_rows(std::span<std::uint16_t> out, Span strip, const RowLayout& layout, std::uint64_t width) {
  if (width == 0) return;
  const std::uint64_t rows = out.size() / width;
  base::parallel::for_each(rows, [&](std::size_t r) {
    const auto row = out.subspan(r * width, width);
    const std::uint64_t start = layout.stride * r;
    // Rows that start past the strip keep whatever the caller put in `out`; a row cut short by the
    // strip's end is unpacked from the bytes it has.
    if (start >= strip.size()) return;
    const Span bytes = strip.subspan(start, std::min<std::uint64_t>(layout.row_bytes, strip.size() - start));
    if (!layout.packed && layout.bits == 16) {
      unpack_word16_row(bytes, layout.big_endian, row);
    } else if (!layout.packed && layout.bits == 12) {
      unpack::unpack_lsb_stream(bytes, 12, row);
    } else {
      // Takes packed data of whatever depth, and unpacked depths other than 12 and 16.
      unpack_word_row(bytes, layout.bits, row);
    }
  });
}

}  // namespace tovira_raw::raf
