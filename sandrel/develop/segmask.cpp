/*
 * Reads a SegMask record from JSON and, as a separate step, unpacks its text into a square grid of
 * floats. Reading does not try to unpack the data, so a record can be read well and still fail in
 * decode_data. Unpacking runs from base64 text to bytes, from raw deflate to exactly side × side
 * bytes, and from those to signed eighths. Reading reports errors as texts, while unpacking only
 * gives nullopt.
 */
#include "sandrel/develop/segmask.h"

#include <zlib.h>

#include <climits>

#include "sandrel/develop/shape_read.h"

namespace sandrel_develop {

namespace {

using shape_read::Error;
using shape_read::member_as;
using shape_read::kInShape;

// Null clears the rectangle. Otherwise four numbers are read into a local array first, so an error
// leaves the old rectangle in place.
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

// Base64 character classes: the value of a data character, or one of these.
constexpr std::int8_t kForeign = -1;
// These classes must stay negative: data values are 0 to 63, and the fast loop of decode_base64
// finds a class by its sign.
constexpr std::int8_t kSpace = -2;
constexpr std::int8_t kPad = -3;

// Covers all 256 byte values, so an unsigned char needs no range check. It starts as kForeign
// because 0 is the value of 'A'; 'b' gives 27 and '9' gives 61.
constexpr std::array<std::int8_t, 256> kBase64 = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(kForeign);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<std::int8_t>(i);
    t['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  for (unsigned char c : {' ', '\t', '\n', '\f', '\r'}) t[c] = kSpace;
  t['='] = kPad;
  return t;
}();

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
  // Checked before any decoding, so that side limits the memory the grid can take.
  if (m.side == 0 || m.side > segmask::kMaxSide) return std::nullopt;
  auto bytes = segmask::decode_base64(m.data);
  if (!bytes) return std::nullopt;
  const std::size_t count = std::size_t{m.side} * m.side;
  auto levels = segmask::inflate_exact(*bytes, count);
  if (!levels) return std::nullopt;
  std::vector<float> grid(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The byte is taken as signed and scaled by 1/8, giving -16 to 15.875: 4 becomes 0.5 and 248,
    // read as -8, becomes -1.
    grid[i] = static_cast<float>(static_cast<std::int8_t>((*levels)[i])) * 0.125f;
  }
  return grid;
}

namespace segmask {

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Three quarters of the text, rounded up to whole groups: room for every byte it can hold.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  // Writes through this pointer are unchecked and rely on the size above: 7 characters reserve 6
  // bytes and yield at most 5.
  std::uint8_t* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::uint32_t group = 0;
  int in_group = 0;
  bool padding = false;
  while (i < n) {
    // The fast loop ignores group and in_group, so it may run only between groups and before
    // padding.
    if (in_group == 0 && !padding) {
      // Whole groups of four data characters, the common case.
      while (i + 4 <= n) {
        const int a = kBase64[p[i]], b = kBase64[p[i + 1]], c = kBase64[p[i + 2]], d = kBase64[p[i + 3]];
        // One negative class makes the whole OR negative. Nothing is consumed then; the code below
        // takes the characters singly.
        if ((a | b | c | d) < 0) break;
        // "TWFu" has the values 19, 22, 5 and 46, which give the bytes 77, 97 and 110.
        const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
        o += 3;
        i += 4;
      }
      if (i == n) break;
    }
    const int v = kBase64[p[i++]];
    if (v == kSpace) continue;
    if (v == kPad) {
      // Pad characters are not counted, so "TQ" and "TQ==" give the same byte. Only further pads
      // or white space may follow.
      padding = true;
      continue;
    }
    if (v == kForeign || padding) return std::nullopt;
    group = group << 6 | static_cast<std::uint32_t>(v);
    if (++in_group == 4) {
      o[0] = static_cast<std::uint8_t>(group >> 16);
      o[1] = static_cast<std::uint8_t>(group >> 8);
      o[2] = static_cast<std::uint8_t>(group);
      o += 3;
      group = 0;
      in_group = 0;
    }
  }
  // A final group of two or three characters gives one or two bytes; its spare bits are dropped.
  if (in_group == 1) return std::nullopt;
  // Two characters hold 12 bits and three hold 18, so 4 or 2 low bits are shifted out: "TQ" is
  // 1232, and 1232 >> 4 is 77.
  if (in_group == 2) {
    *o++ = static_cast<std::uint8_t>(group >> 4);
  } else if (in_group == 3) {
    *o++ = static_cast<std::uint8_t>(group >> 10);
    *o++ = static_cast<std::uint8_t>(group >> 2);
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::optional<std::vector<std::uint8_t>> inflate_exact(std::span<const std::uint8_t> stream,
                                                       std::size_t size) {
  // zlib counts in uInt, so larger sizes would be cut short by the casts below.
  if (stream.size() > UINT_MAX || size > UINT_MAX) return std::nullopt;
  z_stream z{};
  // Negative window bits select raw deflate, with no zlib header or checksum.
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  std::vector<std::uint8_t> out(size);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(size);
  int rc = inflate(&z, Z_FINISH);
  // A full buffer does not tell whether the stream ends here or goes on. One spare byte lets
  // inflate continue: if it gets filled, the stream is too long and counts as failed.
  if (rc == Z_BUF_ERROR && z.avail_out == 0) {
    // The limit is reached: the stream may still have to end without another byte.
    std::uint8_t extra = 0;
    z.next_out = &extra;
    z.avail_out = 1;
    rc = inflate(&z, Z_FINISH);
    if (z.avail_out == 0) rc = Z_BUF_ERROR;
  }
  // The total also rejects a stream that ends early, such as one of 10 bytes where 16 are wanted.
  const bool whole = rc == Z_STREAM_END && z.total_out == size;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace segmask

}  // namespace sandrel_develop
