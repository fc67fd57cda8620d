/*
 * Turns raw bytes and TIFF directory entries into numbers, lists, patterns and image views, with
 * nullopt where the input does not fit. The ByteCursor methods test remaining() first and move pos
 * only when a whole number is there; the run readers loop over them and so inherit both the bounds
 * check and the moving position. read_uint has no bounds check and relies on its caller.
 */
#include "tovira/raw/shared_read.h"

#include <bit>
#include <cstring>

#include "tovira/tiff/image.h"

namespace tovira_raw {

std::uint64_t read_uint(std::span<const std::uint8_t> b, std::size_t at, std::size_t n, bool big_endian) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t byte = b[at + i];
    // Bytes 12 34 (hex) with n = 2 give 0x1234 big-endian and 0x3412 little-endian. An n above 8
    // would shift by 64 bits or more, which is undefined.
    v |= big_endian ? byte << (8 * (n - 1 - i)) : byte << (8 * i);
  }
  return v;
}


std::optional<std::uint32_t> ByteCursor::be_u32() {
  if (remaining() < 4) return std::nullopt;
  const std::uint8_t* p = data.data() + pos;
  pos += 4;
  // Each byte is widened before its shift, since a plain p[0] << 24 would be done in a signed int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::optional<std::uint16_t> ByteCursor::be_u16() {
  if (remaining() < 2) return std::nullopt;
  const std::uint8_t* p = data.data() + pos;
  pos += 2;
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::optional<double> ByteCursor::be_f64() {
  if (remaining() < 8) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | data[pos + i];
  pos += 8;
  // The bits are reinterpreted, not converted: 3F F0 and six zero bytes give 1.0. NaN and infinity
  // patterns come back as values, not as nullopt.
  return std::bit_cast<double>(v);
}

std::optional<float> ByteCursor::be_f32() {
  auto v = be_u32();
  if (!v) return std::nullopt;
  return std::bit_cast<float>(*v);
}

std::optional<std::vector<std::uint32_t>> read_be_u32_run(ByteCursor& cursor, std::size_t count) {
  std::vector<std::uint32_t> out;
  // Caps the reservation by what the data can hold: a count of four billion with 40 bytes left
  // reserves 11 slots.
  out.reserve(std::min(count, cursor.remaining() / 4 + 1));
  for (std::size_t i = 0; i < count; ++i) {
    auto v = cursor.be_u32();
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

std::optional<std::vector<std::uint16_t>> read_be_u16_run(ByteCursor& cursor, std::size_t count) {
  std::vector<std::uint16_t> out;
  out.reserve(std::min(count, cursor.remaining() / 2 + 1));
  for (std::size_t i = 0; i < count; ++i) {
    auto v = cursor.be_u16();
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

std::optional<std::vector<std::uint16_t>> read_u16_list(std::span<const std::uint8_t> block,
                                                        bool big_endian, std::uint64_t first,
                                                        std::uint64_t end) {
  std::vector<std::uint16_t> out;
  // An empty or reversed range succeeds even on a block too short for the 12-byte lead; it also
  // keeps end - first below from wrapping.
  if (first >= end) return out;
  // The last number ends at byte 12 + 2 * end; check it once (without overflow) before reading.
  if (end > (block.size() < 12 ? 0 : (block.size() - 12) / 2)) return std::nullopt;
  out.reserve(end - first);
  for (std::uint64_t i = first; i < end; ++i) {
    // In a 20-byte block end may be at most 4, and i = 3 then reads bytes 18 and 19.
    const std::uint8_t* p = block.data() + 12 + 2 * i;
    out.push_back(big_endian ? static_cast<std::uint16_t>((p[0] << 8) | p[1])
                             : static_cast<std::uint16_t>((p[1] << 8) | p[0]));
  }
  return out;
}

std::optional<FlatRgb8> flat_rgb8_image(std::span<const std::uint8_t> file,
                                        const tovira_tiff::Ifd& ifd) {
  auto layout = tovira_tiff::image::ImageLayout::from_ifd(ifd);
  if (!layout) return std::nullopt;
  if (ifd.get_u64(262) != std::optional<std::uint64_t>{2}) return std::nullopt;
  // Compression may be absent, but an entry that is present must read as 1.
  if (auto c = ifd.get_u64(259); ifd.contains(259) && c != std::optional<std::uint64_t>{1})
    return std::nullopt;
  if (ifd.get_u64(277) != std::optional<std::uint64_t>{3}) return std::nullopt;
  auto bits = ifd.get_u64_vec(258);
  // A list that does not match the entry's stated count is refused.
  if (!bits || bits->empty() || bits->size() != ifd.entry(258)->count()) return std::nullopt;
  for (auto b : *bits)
    if (b != 8) return std::nullopt;
  const auto chunks = layout->chunks(file.size());
  if (chunks.size() != 1 || chunks[0].offset >= file.size()) return std::nullopt;
  // The offset check above keeps this subtraction from wrapping. In a 1,000-byte file, offset 900
  // with a byte count of 200 leaves 100.
  const std::uint64_t avail = std::min<std::uint64_t>(chunks[0].byte_count, file.size() - chunks[0].offset);
  const std::uint64_t need = std::uint64_t{layout->width} * layout->height * 3;
  if (avail < need) return std::nullopt;
  // The view borrows the memory behind file, which must outlive it.
  return FlatRgb8{file.subspan(chunks[0].offset, avail), layout->width, layout->height};
}

std::optional<tovira_tiff::Ifd> first_ifd_of_block(
    std::span<const std::optional<std::span<const std::uint8_t>>> blocks, std::size_t index) {
  if (index >= blocks.size() || !blocks[index]) return std::nullopt;
  auto tiff = tovira_tiff::parse_tiff(*blocks[index], tovira_tiff::TiffLimits::standard());
  if (!tiff || tiff->ifds.empty()) return std::nullopt;
  return std::move(tiff->ifds.front());
}

std::optional<CfaPattern> plain_2x2_pattern(const tovira_tiff::Ifd& ifd) {
  const auto dims = ifd.get_u64_vec(33421);
  const auto pattern = ifd.get_bytes(33422);
  if (!dims || *dims != std::vector<std::uint64_t>{2, 2} || !pattern || pattern->size() != 4) return std::nullopt;
  for (std::uint8_t c : *pattern)
    if (c > 2) return std::nullopt;
  return CfaPattern{{pattern->begin(), pattern->end()}, 2, 2, 0, 0};
}

std::string_view trim_space(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::uint16_t> curve_to_u16(std::span<const std::uint64_t> values) {
  std::vector<std::uint16_t> out(values.size());
  // Large values wrap instead of clamping: 70,000 becomes 4,464.
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<std::uint16_t>(values[i]);
  return out;
}

double bisect_radius(RadialCurve curve, const void* context, double upper, double scale,
                     double argument) {
  const double target = argument * scale;
  double lo = 0.0, hi = upper;
  // For a rising curve that reaches the target, the answer stays between lo and hi. With radius
  // squared, upper 8 and target 9, mid 4 lowers hi, mid 2 raises lo, and mid 3 becomes hi. A
  // target out of reach is not reported: the result just closes in on upper or 0.
  for (int i = 0; i < 60; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (curve(context, mid) < target) lo = mid;
    else hi = mid;
  }
  return 0.5 * (lo + hi);
}

}  // namespace tovira_raw
