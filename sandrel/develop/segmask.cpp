#include "sandrel/develop/segmask.h"

#include <zlib.h>

#include <climits>

#include "sandrel/develop/shape_read.h"

namespace sandrel_develop {

namespace {

using shape_read::Error;
using shape_read::member_as;
using shape_read::kInShape;

Error read_seg_rect(const json_read::Json& v, SegMask& out) {
  if (v.is_null()) {
    out.rect.reset();
    return std::nullopt;
  }
  std::array<double, 4> rect{};
  if (auto err = shape_read::read_fixed<kInShape>(v, rect)) return err;
  out.rect = rect;
  return std::nullopt;
}

// The value of a Base64 character, or -1.
constexpr int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr bool base64_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

json_read::Result<SegMask> SegMask::deserialize(const json_read::Json& value) {
  static constexpr std::array<json_read::Member<SegMask>, 4> kMembers{
      member_as<kInShape, &SegMask::side>("side", true),
      member_as<kInShape, &SegMask::data>("data"),
      json_read::Member<SegMask>{"rect", &read_seg_rect},
      member_as<kInShape, &SegMask::grid>("grid"),
  };
  return shape_read::read_record_as<kInShape>(value, "struct SegMask", kMembers);
}

std::optional<std::vector<float>> SegMask::decode_data(const SegMask& m) {
  if (m.side == 0 || m.side > segmask::kMaxSide) return std::nullopt;
  auto bytes = segmask::decode_base64(m.data);
  if (!bytes) return std::nullopt;
  const std::size_t count = std::size_t{m.side} * m.side;
  auto levels = segmask::inflate_exact(*bytes, count);
  if (!levels) return std::nullopt;
  std::vector<float> grid(count);
  for (std::size_t i = 0; i < count; ++i) {
    grid[i] = static_cast<float>(static_cast<std::int8_t>((*levels)[i])) * 0.125f;
  }
  return grid;
}

namespace segmask {

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int bit_count = 0;
  int in_group = 0;
  bool padding = false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (base64_space(c)) continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    const int v = base64_value(c);
    if (v < 0 || padding) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    bit_count += 6;
    in_group = (in_group + 1) % 4;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      bits &= (1u << bit_count) - 1;
    }
  }
  if (in_group == 1) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> inflate_exact(std::span<const std::uint8_t> stream,
                                                       std::size_t size) {
  if (stream.size() > UINT_MAX || size > UINT_MAX) return std::nullopt;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  std::vector<std::uint8_t> out(size);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(size);
  int rc = inflate(&z, Z_FINISH);
  if (rc == Z_BUF_ERROR && z.avail_out == 0) {
    // The limit is reached: the stream may still have to end without another byte.
    std::uint8_t extra = 0;
    z.next_out = &extra;
    z.avail_out = 1;
    rc = inflate(&z, Z_FINISH);
    if (z.avail_out == 0) rc = Z_BUF_ERROR;
  }
  const bool whole = rc == Z_STREAM_END && z.total_out == size;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace segmask

}  // namespace sandrel_develop
