/*
 * Turns the first deep part of an OpenEXR file into per-pixel sample lists, and separately
 * composites such lists into a flat float image. read_deep_exr finds the offset tables, then walks
 * the chunks twice: the first pass reads the count tables and checks that every block occurs
 * exactly once, the second unpacks samples into arrays sized from those counts. The prefix sums in
 * the part's starts tie the stages together, since they say where each pixel's samples begin in
 * every channel. flatten_deep_exr takes the finished part, orders each pixel's samples by depth
 * where it can, and accumulates them front to back. Failures travel back as CodecError values, and
 * the large allocations catch exceptions to report them the same way.
 */
#include "tovira/image-codecs/codecs/exr_deep.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include <fmt/format.h>
#include <zlib.h>

#include "tovira/image-codecs/codecs/exr_common.h"

namespace tovira_image_codecs::exr {
namespace {

// The numeric order matters: deep_compression_refusal treats any code above kZips as unsupported.
constexpr std::uint8_t kNone = 0, kRle = 1, kZips = 2;
constexpr std::uint64_t kMaxI32 = std::uint64_t(std::numeric_limits<std::int32_t>::max());

CodecError bad(std::string message) { return CodecError::malformed(CodecFormat::OpenExr, std::move(message)); }

// Assembles the value byte by byte, so the pointer needs no alignment and the host's byte order
// plays no part. The caller must have checked that four bytes are readable. Bytes 01 02 00 00 give
// 1 + 2 * 256 = 513.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

std::string compression_name(std::uint8_t code) {
  static constexpr const char* kNames[] = {"NONE", "RLE", "ZIPS", "ZIP16", "PIZ", "PXR24", "B44", "B44A", "DWAA", "DWAB"};
  if (code < std::size(kNames)) return kNames[code];
  return fmt::format("unknown ({})", code);
}

// Where the header list ends: single-part files after the first header's terminating NUL,
// multi-part files after the empty header that closes the list.
std::optional<std::uint64_t> header_list_end(Bytes b, bool multipart) {
  // Each attribute is a NUL-terminated name, a NUL-terminated type, a four-byte size and then that
  // many value bytes. The walk hops from one to the next without interpreting values, and gives
  // nullopt as soon as a piece would run past the end.
  const std::size_t n = b.size();
  const auto text_end = [&](std::size_t from) -> std::optional<std::size_t> {
    const void* z = from < n ? std::memchr(b.data() + from, 0, n - from) : nullptr;
    if (z == nullptr) return std::nullopt;
    return std::size_t(static_cast<const std::uint8_t*>(z) - b.data());
  };
  std::size_t p = 8;
  for (;;) {
    const auto name_end = text_end(p);
    if (!name_end) return std::nullopt;
    // An empty name closes one header. With its NUL at byte 400, a single-part list ends at 401;
    // in a multi-part file a second NUL at 401 closes the list and 402 is returned, while any
    // other byte there begins the next header's first name.
    if (*name_end == p) {
      p = *name_end + 1;
      if (!multipart) return p;
      if (p < n && b[p] == 0) return p + 1;
      continue;
    }
    const auto type_end = text_end(*name_end + 1);
    if (!type_end) return std::nullopt;
    const std::size_t size_at = *type_end + 1;
    // This test must come before the one on the value size, because n - size_at - 4 would wrap
    // around if the four size bytes did not fit.
    if (size_at + 4 > n) return std::nullopt;
    const std::int32_t size = std::int32_t(le32(b.data() + size_at));
    if (size < 0 || std::uint64_t(size) > n - size_at - 4) return std::nullopt;
    p = size_at + 4 + std::size_t(size);
  }
}

CodecError compression_refusal(std::uint8_t code) {
  return CodecError::unsupported(
      CodecFormat::OpenExr,
      fmt::format("deep data with {} compression (NONE, RLE and ZIPS are supported)", compression_name(code)));
}

// Turns a failed reservation into a limit error instead of letting the exception escape. Only
// capacity changes; the vector's size stays as it was.
template <class T>
CodecStatus reserve_vector(std::vector<T>& v, std::uint64_t count, std::string_view what) {
  try {
    v.reserve(std::size_t(count));
  } catch (const std::exception&) {
    return fail(CodecError::limit(fmt::format("cannot allocate {} bytes for {}", count * sizeof(T), what)));
  }
  return {};
}

// Output room that at least doubles and never passes the expected size.
CodecStatus grow_for(std::vector<std::uint8_t>& out, std::uint64_t needed, std::uint64_t expected, std::string_view what) {
  // The caller must already know that needed is at most expected, or the clipped room would be too
  // small. With capacity 1048576, needed 1048600 and expected 1500000, doubling gives 2097152 and
  // the clip brings it to 1500000.
  if (needed <= out.capacity()) return {};
  const std::uint64_t room = std::min<std::uint64_t>(std::max<std::uint64_t>(needed, std::uint64_t(out.capacity()) * 2), expected);
  return reserve_vector(out, room, what);
}

CodecResult<std::vector<std::uint8_t>> unpack_rle(Bytes packed, std::uint64_t expected, std::string_view what) {
  std::vector<std::uint8_t> out;
  // The expected size is derived from the file, so at most 1 MiB is reserved before any packed
  // data has backed it up; grow_for adds the rest as runs arrive.
  if (auto ok = reserve_vector(out, std::min<std::uint64_t>(expected, 1048576), what); !ok) return fail(ok.error());
  std::size_t i = 0;
  while (i < packed.size()) {
    // A negative control byte announces that many literal bytes, a non-negative one repeats the
    // next byte c + 1 times. 0xFD is -3 and copies three bytes; 0x04 followed by 0x00 writes five
    // zeros. Widening to int before negating lets -128 become 128.
    const std::int8_t c = std::int8_t(packed[i++]);
    const std::size_t run = c < 0 ? std::size_t(-int(c)) : std::size_t(c) + 1;
    const std::size_t source = c < 0 ? run : 1;
    // Both tests run before anything is read or inserted. This one also catches a control byte
    // that ends the data, where source is 1 and nothing remains. The next keeps out.size() at or
    // below expected, which is why its subtraction cannot wrap.
    if (source > packed.size() - i) return fail(bad(fmt::format("{}: RLE run points past the compressed data", what)));
    if (run > expected - out.size()) return fail(bad(fmt::format("{}: RLE data expands past {} bytes", what, expected)));
    if (auto ok = grow_for(out, out.size() + run, expected, what); !ok) return fail(ok.error());
    if (c < 0)
      out.insert(out.end(), packed.begin() + std::ptrdiff_t(i), packed.begin() + std::ptrdiff_t(i + run));
    else
      out.insert(out.end(), run, packed[i]);
    i += source;
  }
  if (out.size() != expected)
    return fail(bad(fmt::format("{}: RLE data expands to {} bytes, expected {}", what, out.size(), expected)));
  return out;
}

CodecResult<std::vector<std::uint8_t>> unpack_zips(Bytes packed, std::uint64_t expected, std::string_view what) {
  z_stream zs{};
  // A window setting of 15 makes zlib expect its own header and checksum around the deflate data.
  if (inflateInit2(&zs, 15) != Z_OK) return fail(bad(fmt::format("{}: zlib data is malformed", what)));
  struct End {
    z_stream* s;
    // Releases the inflate state on every way out of the function, including the early error
    // returns.
    ~End() { inflateEnd(s); }
  } end{&zs};
  const auto malformed = [&] { return fail(bad(fmt::format("{}: zlib data is malformed", what))); };
  std::vector<std::uint8_t> out;
  std::uint64_t produced = 0;
  std::size_t fed = 0;
  // zlib counts input in a 32-bit field, so larger blocks are handed over in slices of at most
  // UINT_MAX bytes. The cast only satisfies the type of next_in; inflate reads the input without
  // writing to it.
  const auto refill = [&] {
    if (zs.avail_in == 0 && fed < packed.size()) {
      const std::size_t step = std::min<std::size_t>(packed.size() - fed, UINT_MAX);
      zs.next_in = const_cast<Bytef*>(packed.data() + fed);
      zs.avail_in = uInt(step);
      fed += step;
    }
  };
  for (;;) {
    refill();
    // Equality means that no output room is left: either the buffer grows or, at the expected
    // size, the stream is probed for surplus. An expected size of 0 goes straight to the probe.
    if (produced == out.size()) {
      if (out.size() == expected) {
        // Full: the stream must have nothing more to give.
        std::uint8_t probe = 0;
        // The spare byte lies outside the result, so surplus output shows up as avail_out dropping
        // to 0 without touching the buffer. If no byte comes out, the stream may still be
        // finishing its trailer, and the result is accepted.
        zs.next_out = &probe;
        zs.avail_out = 1;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (zs.avail_out == 0) return fail(bad(fmt::format("{}: zlib data expands past {} bytes", what, expected)));
        if (rc == Z_STREAM_END || rc == Z_BUF_ERROR || rc == Z_OK) break;
        return malformed();
      }
      // The buffer doubles from a first step of 8192 and is clipped to expected, so memory follows
      // what the stream really yields. For 20000 bytes the sizes are 8192, 16384 and 20000.
      const std::uint64_t grown = std::min<std::uint64_t>(expected, out.size() + std::max<std::uint64_t>(8192, out.size()));
      try {
        out.resize(std::size_t(grown));
      } catch (const std::exception&) {
        return fail(CodecError::limit(fmt::format("cannot allocate {} bytes for {}", grown, what)));
      }
    }
    const std::uint64_t room = std::min<std::uint64_t>(out.size() - produced, UINT_MAX);
    zs.next_out = out.data() + produced;
    zs.avail_out = uInt(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only says that no progress was possible with the current buffers. If input is
    // still waiting, another round supplies it; otherwise the size comparison after the loop gives
    // the verdict.
    if (rc == Z_BUF_ERROR) {
      if (zs.avail_in == 0 && fed == packed.size()) break;  // the input ran out before the end
      continue;
    }
    if (rc != Z_OK) return malformed();
    // Unused output room with all input consumed means that nothing more can come. When avail_out
    // is 0 instead, zlib may still hold pending output, so the loop has to go round again.
    if (zs.avail_in == 0 && fed == packed.size() && zs.avail_out != 0) break;
  }
  // Because produced never exceeds out.size(), and that never exceeds expected, equality here also
  // proves that the buffer has no unfilled tail and needs no shrinking.
  if (produced != expected)
    return fail(bad(fmt::format("{}: zlib data expands to {} bytes, expected {}", what, produced, expected)));
  return out;
}

// The pixel-block walk of a chunk, kept from the first pass to the second.
struct DeepChunk {
  // The pixel map as the block's rectangle: pixel i of the block, in row order, is image pixel
  // (y0 + i / width) * data width + x0 + i % width.
  std::uint64_t x0 = 0, y0 = 0, width = 0, rows = 0;
  // Pixel i owns the samples from entry i up to entry i + 1, counted from the start of the block.
  // Counts 2, 0, 3 are held as 0, 2, 2, 5, so an empty pixel has two equal entries.
  std::vector<std::uint32_t> cumulative;  // pixel count + 1 entries, the first 0
  std::uint64_t offset = 0, packed = 0, unpacked = 0;
};

// For scan lines one block is one row: tile_w becomes the data width, count the data height, and
// tile_h and across keep their 1. A block's index must be below count, as it selects a flag in the
// seen list.
struct BlockLayout {
  bool tiled = false;
  std::uint64_t tile_w = 1, tile_h = 1, across = 1, count = 0;
};

// Reads the chunk's leading fields up to and including the three sizes; fills the block
// rectangle and its index.
struct ChunkHead {
  // x0 and y0 are relative to the data window, not the file's absolute coordinates, and width and
  // rows are already clipped to it.
  std::uint64_t x0 = 0, y0 = 0, width = 0, rows = 0, index = 0;
  std::uint64_t table = 0, packed = 0, unpacked = 0;
};

// On success the cursor stands on the first byte of the sample-count table, and both passes rely
// on that to take the table and then the sample data. The fields must be read in this order, since
// each read advances the cursor.
CodecResult<ChunkHead> read_chunk_head(DeepCursor& cur, const ExrHeader& h, const BlockLayout& layout, bool multipart,
                                       std::size_t deep_index, std::uint64_t w, std::uint64_t ht) {
  ChunkHead head;
  if (multipart) {
    const auto part = cur.read_i32();
    if (!part) return fail(part.error());
    if (*part < 0 || std::uint64_t(*part) != deep_index)
      return fail(bad(fmt::format("chunk declares part {}, expected {}", *part, deep_index)));
  }
  if (layout.tiled) {
    std::int32_t f[4];
    for (std::int32_t& v : f) {
      const auto r = cur.read_i32();
      if (!r) return fail(r.error());
      v = *r;
    }
    if (f[2] != 0 || f[3] != 0)
      return fail(bad(fmt::format("deep tile at level ({},{}); only level 0 exists in a single-level file", f[2], f[3])));
    // The signs are tested before the casts to unsigned. The column is compared with the tiles per
    // row, the row by its first pixel line; a non-negative 32-bit row times a 32-bit tile height
    // still fits in 64 bits.
    if (f[0] < 0 || f[1] < 0 || std::uint64_t(f[0]) >= layout.across || std::uint64_t(f[1]) * layout.tile_h >= ht)
      return fail(bad(fmt::format("tile ({},{}) is outside the data window", f[0], f[1])));
    head.x0 = std::uint64_t(f[0]) * layout.tile_w;
    head.y0 = std::uint64_t(f[1]) * layout.tile_h;
    // Tiles on the right and bottom edges shrink to what the window holds. With w = 100 and tile_w
    // = 64, tile column 1 starts at 64 and is min(128, 100) - 64 = 36 pixels wide.
    head.width = std::min(head.x0 + layout.tile_w, w) - head.x0;
    head.rows = std::min(head.y0 + layout.tile_h, ht) - head.y0;
    head.index = std::uint64_t(f[1]) * layout.across + std::uint64_t(f[0]);
  } else {
    const auto y = cur.read_i32();
    if (!y) return fail(y.error());
    const std::int64_t line = std::int64_t(*y) - h.data_y;
    if (line < 0 || std::uint64_t(line) >= ht)
      return fail(bad(fmt::format("scan line block y={} is outside the data window", *y)));
    head.y0 = std::uint64_t(line);
    head.width = w;
    head.rows = 1;
    head.index = std::uint64_t(line);
  }
  // The list order is the order in the file: count table size, packed sample size, unpacked sample
  // size.
  for (std::uint64_t* v : {&head.table, &head.packed, &head.unpacked}) {
    const auto r = cur.read_u64();
    if (!r) return fail(r.error());
    *v = *r;
  }
  return head;
}

// The sample-count table, unpacked; a tile clipped by the data window may carry a table for the
// whole tile, which is tried first when it fits.
CodecResult<std::vector<std::uint8_t>> unpack_count_table(const ExrHeader& h, const BlockLayout& layout, Bytes table,
                                                          std::uint64_t n, const DecodeLimits& limits) {
  constexpr std::string_view what = "the sample-count table";
  const std::uint64_t full = layout.tile_w * layout.tile_h;
  // Scan lines and whole tiles have just one possible table size. Only a clipped tile goes on to
  // try two, and the exact size check in unpack_deep_block tells whether a trial fits.
  if (!layout.tiled || n >= full) return unpack_deep_block(h.compression, table, n * 4, what);
  // Eight bytes per pixel cover the four-byte counts and the equally large scratch copy used to
  // undo the byte split; a 64x64 tile needs 32768. Above max_alloc the full size is not tried, and
  // a failure at the clipped size is then reported as a limit.
  const std::uint64_t full_need = sat_mul(full, 8);
  if (full_need <= limits.max_alloc) {
    if (auto r = unpack_deep_block(h.compression, table, full * 4, what)) return r;
    return unpack_deep_block(h.compression, table, n * 4, what);
  }
  if (auto r = unpack_deep_block(h.compression, table, n * 4, what)) return r;
  return fail(CodecError::limit(fmt::format(
      "{} of a {}x{} deep tile does not decode at the clipped size, and at the full tile size it needs {} bytes with "
      "its scratch copy, exceeding max_alloc {}",
      what, layout.tile_w, layout.tile_h, full_need, limits.max_alloc)));
}

// Reads two bytes for Half and four for the other kinds, so the caller must step by the same
// sizes. Uint is converted by value and loses precision above 2^24: 16777217 becomes 16777216.
// Float keeps its bit pattern.
float widen(const std::uint8_t* p, SampleKind kind) {
  if (kind == SampleKind::Half) return half_to_float(std::uint16_t(p[0] | (p[1] << 8)));
  const std::uint32_t bits = le32(p);
  if (kind == SampleKind::Uint) return float(bits);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

// Remembers a header's type and compression until its closing NUL and decides there, so the order
// of the attributes does not matter. nullopt means that no refusal was found, which includes
// truncated or malformed headers.
std::optional<CodecError> deep_compression_refusal(Bytes b) {
  if (b.size() < 8) return std::nullopt;
  const bool multipart = (le32(b.data() + 4) & (1u << 12)) != 0;
  const std::size_t n = b.size();
  const auto text_end = [&](std::size_t from) -> std::optional<std::size_t> {
    const void* z = from < n ? std::memchr(b.data() + from, 0, n - from) : nullptr;
    if (z == nullptr) return std::nullopt;
    return std::size_t(static_cast<const std::uint8_t*>(z) - b.data());
  };
  std::size_t p = 8;
  std::string_view type;
  std::optional<std::uint8_t> compression;
  for (;;) {
    const auto name_end = text_end(p);
    if (!name_end) return std::nullopt;
    if (*name_end == p) {
      // An absent compression reads as none, which is never refused.
      const std::uint8_t method = compression.value_or(kNone);
      if ((type == "deepscanline" || type == "deeptile") && method > kZips)
        return compression_refusal(method);
      if (!multipart) return std::nullopt;
      p = *name_end + 1;
      if (p >= n || b[p] == 0) return std::nullopt;
      // Both values are cleared between parts; otherwise a part that lacks one of them would be
      // judged by its predecessor's.
      type = {};
      compression.reset();
      continue;
    }
    const auto type_end = text_end(*name_end + 1);
    // The 5 is the type's NUL plus four size bytes. Once this holds, value is at most n and the
    // subtraction in the size test cannot wrap.
    if (!type_end || *type_end + 5 > n) return std::nullopt;
    const std::int32_t size = std::int32_t(le32(b.data() + *type_end + 1));
    const std::size_t value = *type_end + 5;
    if (size < 0 || std::uint64_t(size) > n - value) return std::nullopt;
    const std::string_view name(reinterpret_cast<const char*>(b.data() + p), *name_end - p);
    const std::string_view value_text(reinterpret_cast<const char*>(b.data() + value), std::size_t(size));
    if (name == "type") type = value_text;
    if (name == "compression" && size == 1) compression = b[value];
    p = value + std::size_t(size);
  }
}

// Compares by subtraction, since position + n could wrap for a huge n taken from the file. A
// failed take leaves the position where it was. The result is a view into the input, not a copy.
CodecResult<Bytes> DeepCursor::take(std::uint64_t n, std::string_view what) {
  if (position > data.size() || n > data.size() - position)
    return fail(bad(fmt::format("truncated file while reading {}", what)));
  const Bytes out = data.subspan(std::size_t(position), std::size_t(n));
  position += n;
  return out;
}

CodecResult<std::int32_t> DeepCursor::read_i32() {
  const auto b = take(4, "an i32");
  if (!b) return fail(b.error());
  return std::int32_t(le32(b->data()));
}

CodecResult<std::uint64_t> DeepCursor::read_u64() {
  const auto b = take(8, "a u64");
  if (!b) return fail(b.error());
  return std::uint64_t(le32(b->data())) | (std::uint64_t(le32(b->data() + 4)) << 32);
}

// A target equal to the file size is accepted; the next read of at least one byte then fails in
// take.
CodecStatus DeepCursor::seek(std::uint64_t to) {
  if (to > data.size()) return fail(bad(fmt::format("chunk offset {} points past the end of the file", to)));
  position = to;
  return {};
}

CodecResult<std::pair<std::uint64_t, std::uint64_t>> find_exr_offset_tables(Bytes bytes,
                                                                           const std::vector<ExrHeader>& headers,
                                                                           bool multipart, std::size_t deep_index) {
  // The library must accept the headers first, so its own error is returned before our simpler
  // walk looks for the end of the list.
  if (auto again = read_exr_headers(bytes); !again) return fail(std::move(again.error()));
  const auto end = header_list_end(bytes, multipart);
  if (!end) return fail(bad("truncated file while reading the headers"));
  std::uint64_t at = *end, start = 0;
  // The tables follow the headers back to back in part order, eight bytes per entry, and chunks
  // start after the last one, so every part must be counted. With headers ending at 500 and parts
  // of 10 and 4 chunks, the second table starts at 580 and the chunk area at 612.
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (!headers[i].chunk_count) return fail(bad(fmt::format("invalid: part {} has no chunk count", i)));
    const std::uint64_t count = *headers[i].chunk_count;
    if (i == deep_index) start = at;
    // A count below 2^61 keeps count * 8 within 64 bits, which the second half of the test and the
    // addition below depend on.
    if (count >= (1ull << 61) || at > kSat - count * 8) return fail(bad("the offset tables are too large"));
    at += count * 8;
  }
  if (at > bytes.size())
    return fail(bad(fmt::format("the offset tables end at byte {}, past the end of the file", at)));
  return std::pair{start, at};
}

CodecResult<std::vector<std::uint8_t>> unpack_deep_block(std::uint8_t compression, Bytes packed,
                                                         std::uint64_t expected, std::string_view what) {
  // A block of exactly the expected size is stored raw whatever the compression code says, so it
  // must skip both the decoder and the byte reordering, which would scramble it.
  if (packed.size() == expected) {
    std::vector<std::uint8_t> out;
    if (auto ok = reserve_vector(out, expected, what); !ok) return fail(ok.error());
    out.assign(packed.begin(), packed.end());
    return out;
  }
  CodecResult<std::vector<std::uint8_t>> out;
  switch (compression) {
    case kNone:
      return fail(bad(fmt::format("{}: expected {} uncompressed bytes, found {}", what, expected, packed.size())));
    case kRle: out = unpack_rle(packed, expected, what); break;
    case kZips: out = unpack_zips(packed, expected, what); break;
    default:
      return fail(compression_refusal(compression));
  }
  if (!out) return out;
  std::vector<std::uint8_t>& v = *out;
  // The writer stored byte differences, then the even bytes of the block ahead of the odd ones.
  for (std::size_t i = 1; i < v.size(); ++i) v[i] = std::uint8_t(v[i - 1] + v[i] - 128);
  std::vector<std::uint8_t> split;
  try {
    split = v;
  } catch (const std::exception&) {
    return fail(CodecError::limit(fmt::format("cannot allocate {} elements for the image", v.size())));
  }
  // For an odd length the first half holds the extra byte: with five bytes, a c e b d becomes a b
  // c d e. The halves are read from the copy because writing in place would overwrite bytes not
  // yet moved.
  const std::size_t half = (v.size() + 1) / 2;
  for (std::size_t i = 0; i < half; ++i) v[2 * i] = split[i];
  for (std::size_t i = 0; half + i < v.size(); ++i) v[2 * i + 1] = split[half + i];
  return out;
}

CodecResult<DeepPart> read_deep_exr(Bytes bytes, const std::vector<ExrHeader>& headers, bool multipart,
                                    const DecodeLimits& limits) {
  // Only the first deep part is decoded; deep_index keeps its place among all parts, which picks
  // its offset table and matches the part number in multi-part chunks.
  const auto found = std::find_if(headers.begin(), headers.end(), [](const ExrHeader& h) { return h.deep; });
  if (found == headers.end()) return fail(CodecError::unsupported(CodecFormat::OpenExr, "the file has no deep part"));
  const std::size_t deep_index = std::size_t(found - headers.begin());
  const ExrHeader& h = *found;
  if (h.compression != kNone && h.compression != kRle && h.compression != kZips)
    return fail(compression_refusal(h.compression));

  if (h.data_width == 0 || h.data_height == 0) return fail(bad("the data window is empty"));
  // Must precede the narrowing casts, and keeps w * ht within 64 bits.
  if (h.data_width > kU32 || h.data_height > kU32) return fail(bad("the data window is too large"));
  const std::uint64_t w = h.data_width, ht = h.data_height;
  if (auto ok = limits.check_dimensions(std::uint32_t(w), std::uint32_t(ht)); !ok) return fail(std::move(ok.error()));
  const std::uint64_t pixels = w * ht;
  // Charges four bytes per pixel and channel, counting at least one channel, before any per-pixel
  // array exists. A 1920x1080 window with four channels comes to 33177600 bytes. Passing this also
  // bounds the four-byte counts array.
  const std::uint64_t window_bytes = sat_mul(sat_mul(pixels, std::max<std::uint64_t>(h.channels.size(), 1)), 4);
  if (window_bytes > limits.max_alloc)
    return fail(CodecError::limit(fmt::format("{} bytes exceed max_alloc {}", window_bytes, limits.max_alloc)));

  DeepPart part;
  part.data_width = std::uint32_t(w);
  part.data_height = std::uint32_t(ht);
  const std::uint64_t dw = std::max<std::uint64_t>(h.display_width, 1), dh = std::max<std::uint64_t>(h.display_height, 1);
  part.display_width = std::uint32_t(std::min(dw, kU32));
  part.display_height = std::uint32_t(std::min(dh, kU32));
  // Window ends are exact in 64 bits; the file's boxes keep them within 32-bit range.
  const auto end32 = [](std::int64_t a, std::uint64_t b) {
    return std::min<std::int64_t>(a + std::int64_t(std::min<std::uint64_t>(b, kU32)), std::int64_t(kMaxI32));
  };
  // True only if the data window lies wholly inside a display window of at most 32768 per side
  // that the limits allow. Otherwise flattening returns the data window at its own size. The side
  // tests come first so that the casts to 32 bits lose nothing.
  part.placed = dw <= 32768 && dh <= 32768 && limits.check_allocation(std::uint32_t(dw), std::uint32_t(dh), 4) &&
                h.data_x >= h.display_x && h.data_y >= h.display_y &&
                end32(h.data_x, w) <= end32(h.display_x, dw) && end32(h.data_y, ht) <= end32(h.display_y, dh);
  if (part.placed) {
    part.x_offset = std::int32_t(h.data_x - h.display_x);
    part.y_offset = std::int32_t(h.data_y - h.display_y);
  }

  BlockLayout layout;
  if (h.tiled) {
    if (h.level_mode != 0)
      return fail(CodecError::unsupported(CodecFormat::OpenExr,
                                          "deep mip-map or rip-map tiles (single-level tiles are supported)"));
    layout.tiled = true;
    // A tile size of 0 is raised to 1, because the tile counts below divide by it.
    layout.tile_w = std::max<std::uint64_t>(h.tile_width, 1);
    layout.tile_h = std::max<std::uint64_t>(h.tile_height, 1);
    // Rounds up so that a partial tile counts as one: 100 pixels in tiles of 64 give 163 / 64 = 2.
    layout.across = (w + layout.tile_w - 1) / layout.tile_w;
    const std::uint64_t down = (ht + layout.tile_h - 1) / layout.tile_h;
    if (__builtin_mul_overflow(layout.across, down, &layout.count)) return fail(bad("tile count overflows"));
  } else {
    layout.tile_w = w;
    layout.count = ht;
  }

  std::vector<SampleKind> kinds;
  std::uint64_t sample_bytes = 0;
  for (const ExrChannel& c : h.channels) {
    kinds.push_back(c.type);
    // Adds up what one sample occupies across all channels; four Half channels and one Float make
    // 12 bytes. The first pass multiplies this by a block's sample count to verify its declared
    // size.
    sample_bytes += c.type == SampleKind::Half ? 2 : 4;
  }

  const auto tables = find_exr_offset_tables(bytes, headers, multipart, deep_index);
  if (!tables) return fail(tables.error());
  const auto [table_start, chunk_area] = *tables;
  DeepCursor cur{bytes, 0};
  if (auto ok = cur.seek(table_start); !ok) return fail(ok.error());
  const std::uint64_t chunk_count = h.chunk_count.value_or(0);
  std::vector<std::uint64_t> offsets;
  if (auto ok = reserve_vector(offsets, std::min<std::uint64_t>(chunk_count, 1048576), "the offset table"); !ok)
    return fail(ok.error());
  for (std::uint64_t i = 0; i < chunk_count; ++i) {
    const auto off = cur.read_u64();
    if (!off) return fail(off.error());
    offsets.push_back(*off);
  }

  // First pass: every count table, so the whole sample buffer is known before it exists.
  std::vector<std::uint32_t> counts;
  std::vector<bool> seen;
  std::vector<DeepChunk> chunks;
  try {
    counts.assign(std::size_t(pixels), 0);
    seen.assign(std::size_t(layout.count), false);
    chunks.reserve(std::size_t(std::min<std::uint64_t>(chunk_count, layout.count)));
  } catch (const std::exception&) {
    return fail(CodecError::limit(fmt::format("cannot allocate {} elements for the image", pixels)));
  }
  for (const std::uint64_t offset : offsets) {
    // A chunk may not start inside the headers or the offset tables. The order of the offsets is
    // free, as each block is identified by its own leading fields.
    if (offset < chunk_area || offset >= bytes.size())
      return fail(bad(fmt::format("chunk offset {} is outside the chunk area of the file", offset)));
    if (auto ok = cur.seek(offset); !ok) return fail(ok.error());
    const auto head = read_chunk_head(cur, h, layout, multipart, deep_index, w, ht);
    if (!head) return fail(head.error());
    // The range test comes first because it protects the lookup in seen. Refusing duplicates means
    // that each pixel's count is written by one block only.
    if (head->index >= layout.count || seen[std::size_t(head->index)])
      return fail(bad(fmt::format("two chunks cover block {}", head->index)));
    seen[std::size_t(head->index)] = true;
    const std::uint64_t rest = bytes.size() - cur.position;
    // The second comparison subtracts the table size from rest, which is valid only once the first
    // has shown that it fits.
    if (head->table > rest || head->packed > rest - head->table)
      return fail(bad("deep chunk sizes point past the end of the file"));
    const std::uint64_t n = head->width * head->rows;
    const auto table = cur.take(head->table, "the sample-count table");
    if (!table) return fail(table.error());
    // A table of exactly n * 4 bytes is raw and needs no scratch copy; any other size is budgeted
    // at twice that.
    const std::uint64_t need = head->table == n * 4 ? n * 4 : n * 8;
    if (need > limits.max_alloc)
      return fail(CodecError::limit(fmt::format("{} needs {} bytes including decompression scratch, exceeding max_alloc {}",
                                                "the sample-count table", need, limits.max_alloc)));
    const auto unpacked = unpack_count_table(h, layout, *table, n, limits);
    if (!unpacked) return fail(unpacked.error());
    if (unpacked->size() / 4 < n) return fail(bad("the count table is short"));

    DeepChunk chunk{head->x0, head->y0, head->width, head->rows, {}, offset, head->packed, head->unpacked};
    if (auto ok = reserve_vector(chunk.cumulative, n + 1, "the sample-count table"); !ok) return fail(ok.error());
    chunk.cumulative.push_back(0);
    std::uint32_t base = 0, previous = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t col = i % head->width;
      const std::uint32_t value = le32(unpacked->data() + i * 4);
      // Stored counts accumulate along a row and restart at the next, so base carries the sum of
      // the finished rows. For width 3, rows 2,2,5 and 1,4,4 mean pixel counts 2,0,3 and 1,3,0,
      // and the cumulative list becomes 0,2,2,5,6,9,9.
      if (col == 0) {
        if (__builtin_add_overflow(base, previous, &base)) return fail(bad("the block's sample count overflows"));
        previous = 0;
      } else if (value < previous) {
        return fail(bad("the sample-count table decreases (malformed cumulative counts)"));
      }
      std::uint32_t total = 0;
      if (__builtin_add_overflow(base, value, &total)) return fail(bad("the block's sample count overflows"));
      chunk.cumulative.push_back(total);
      counts[std::size_t((head->y0 + i / head->width) * w + head->x0 + col)] = value - previous;
      previous = value;
    }
    std::uint64_t implied = 0;
    if (__builtin_mul_overflow(std::uint64_t(chunk.cumulative.back()), sample_bytes, &implied))
      return fail(bad("the sample data size overflows"));
    // The second pass derives its read positions from the counts and its buffer size from the
    // declared value, so the two must agree. Nine samples of 12 bytes must be declared as 108.
    if (implied != head->unpacked)
      return fail(bad(fmt::format("the chunk declares {} bytes of sample data, the count table implies {}",
                                  head->unpacked, implied)));
    chunks.push_back(std::move(chunk));
  }
  // With no flag left unset, and no block accepted twice, the blocks cover every pixel of the
  // window.
  const std::uint64_t missing = std::uint64_t(std::count(seen.begin(), seen.end(), false));
  if (missing != 0) return fail(bad(fmt::format("{} of {} chunks are missing from the offset table", missing, layout.count)));

  try {
    // The extra last entry holds the total, so pixel p's samples end at starts[p + 1] even for the
    // last pixel. Image-order counts 2, 0, 3 give starts 0, 2, 2, 5.
    part.starts.resize(std::size_t(pixels + 1));
  } catch (const std::exception&) {
    return fail(CodecError::limit(fmt::format("cannot allocate {} elements for the image", pixels + 1)));
  }
  std::uint64_t total = 0;
  for (std::uint64_t p = 0; p < pixels; ++p) {
    part.starts[std::size_t(p)] = total;
    if (__builtin_add_overflow(total, std::uint64_t(counts[std::size_t(p)]), &total))
      return fail(bad("the total sample count overflows"));
  }
  part.starts[std::size_t(pixels)] = total;
  // Swapping with an empty vector gives the memory back before the sample arrays are allocated;
  // clear() would keep the capacity.
  std::vector<std::uint32_t>().swap(counts);
  std::uint64_t sample_buffer = 0;
  // Half samples are charged four bytes too, because they are widened to float in memory.
  if (__builtin_mul_overflow(total, std::uint64_t(h.channels.size()) * 4, &sample_buffer))
    return fail(bad("the sample buffer size overflows"));
  if (sample_buffer > limits.max_alloc)
    return fail(CodecError::limit(
        fmt::format("deep samples need {} bytes, exceeding max_alloc {}", sample_buffer, limits.max_alloc)));
  try {
    // Channels are added in header order, so index c means the same channel here, in kinds and in
    // the file's sample data. The recorded type tells the stored precision, although the values
    // are held as floats.
    for (const ExrChannel& c : h.channels)
      part.channels.push_back({c.name, std::vector<float>(std::size_t(total), 0.0f),
                               c.type == SampleKind::Half ? SampleType::F16 : SampleType::F32});
  } catch (const std::exception&) {
    return fail(CodecError::limit(fmt::format("deep samples need {} bytes, exceeding max_alloc {}", sample_buffer,
                                              limits.max_alloc)));
  }

  // Second pass: one block's samples at a time, scattered straight into the channel arrays.
  for (const DeepChunk& chunk : chunks) {
    if (auto ok = cur.seek(chunk.offset); !ok) return fail(ok.error());
    // The head is read again to move the cursor past its fields to the count table, which is
    // skipped this time because the counts are already in chunk.cumulative.
    const auto head = read_chunk_head(cur, h, layout, multipart, deep_index, w, ht);
    if (!head) return fail(head.error());
    if (const auto skip = cur.take(head->table, "the sample-count table"); !skip) return fail(skip.error());
    const auto packed = cur.take(chunk.packed, "the deep sample data");
    if (!packed) return fail(packed.error());
    const auto data = unpack_deep_block(h.compression, *packed, chunk.unpacked, "the deep sample data");
    if (!data) return fail(data.error());
    const std::uint64_t n = chunk.width * chunk.rows;
    std::uint64_t pos = 0;
    // Sample data is stored row by row, and within a row one channel after another. For a row of 5
    // samples with a Half and then a Float channel, bytes 0 to 9 and 10 to 29 belong to it and the
    // next row starts at 30, so pos must advance once per channel.
    for (std::uint64_t first = 0; first < n; first += chunk.width) {
      const std::uint64_t last = std::min(first + chunk.width, n);
      const std::uint64_t row_base = chunk.cumulative[std::size_t(first)];
      const std::uint64_t row_samples = chunk.cumulative[std::size_t(last)] - row_base;
      for (std::size_t c = 0; c < kinds.size(); ++c) {
        if (c >= part.channels.size()) return fail(bad("channel index out of range"));
        const std::uint64_t size = kinds[c] == SampleKind::Half ? 2 : 4;
        std::uint64_t row_bytes = 0, row_end = 0;
        if (__builtin_mul_overflow(row_samples, size, &row_bytes) || __builtin_add_overflow(pos, row_bytes, &row_end))
          return fail(bad("channel size overflows"));
        if (row_end > data->size()) return fail(bad("the sample data is short"));
        const std::uint8_t* row = data->data() + pos;
        std::vector<float>& out = part.channels[c].samples;
        for (std::uint64_t i = first; i < last; ++i) {
          const std::uint64_t pixel = (chunk.y0 + i / chunk.width) * w + chunk.x0 + i % chunk.width;
          // Positions within the channel's run count from the start of the row, while cumulative
          // counts from the start of the block, hence the subtraction of row_base.
          const std::uint64_t from = chunk.cumulative[std::size_t(i)] - row_base;
          const std::uint64_t count = chunk.cumulative[std::size_t(i + 1)] - chunk.cumulative[std::size_t(i)];
          const std::uint64_t to = part.starts[std::size_t(pixel)];
          if (from + count > row_samples || to + count > out.size()) return fail(bad("the sample data is short"));
          for (std::uint64_t s = 0; s < count; ++s) out[std::size_t(to + s)] = widen(row + (from + s) * size, kinds[c]);
        }
        pos = row_end;
      }
    }
  }
  return part;
}

CodecResult<CodecImage> flatten_deep_exr(DeepPart part, const DecodeLimits& limits) {
  // Matches the exact name and returns the first hit, or null. The pointers refer into part, which
  // this function owns by value until it returns.
  const auto find = [&](std::string_view name) -> const std::vector<float>* {
    for (const DeepChannel& c : part.channels)
      if (c.name == name) return &c.samples;
    return nullptr;
  };
  const std::vector<float>* r = find("R");
  const std::vector<float>* g = find("G");
  const std::vector<float>* b = find("B");
  const std::vector<float>* y = find("Y");
  const std::vector<float>* a = find("A");
  const std::vector<float>* ar = find("AR");
  const std::vector<float>* ag = find("AG");
  const std::vector<float>* ab = find("AB");
  const std::vector<float>* z = find("Z");
  const bool rgb = r != nullptr && g != nullptr && b != nullptr;
  const std::vector<float>* colour[3] = {r, g, b};
  if (!rgb) {
    // Colour needs all three of R, G and B. Failing that, Y is used, or the only channel whatever
    // its name, so a part holding just Z shows its depth as gray.
    const std::vector<float>* gray = y != nullptr ? y : part.channels.size() == 1 ? &part.channels[0].samples : nullptr;
    if (gray == nullptr) return fail(CodecError::unsupported(CodecFormat::OpenExr, "no R/G/B or Y channels in the deep part"));
    // Gray fills all three lanes, so the compositing loop needs no separate case; the output then
    // takes lane 0.
    colour[0] = colour[1] = colour[2] = gray;
  }
  const bool alpha = a != nullptr || ar != nullptr || ag != nullptr || ab != nullptr;
  const ColorLayout layout = rgb ? (alpha ? ColorLayout::Rgba : ColorLayout::Rgb) : (alpha ? ColorLayout::GrayA : ColorLayout::Gray);
  const std::uint32_t ch = channels(layout);
  const std::uint32_t w = part.data_width, ht = part.data_height;
  if (auto ok = limits.check_dimensions(w, ht); !ok) return fail(std::move(ok.error()));
  const std::uint64_t out_bytes = sat_mul(sat_mul(std::uint64_t(w) * ht, ch), 4);
  if (out_bytes > limits.max_alloc)
    return fail(CodecError::limit(fmt::format("{} bytes exceed max_alloc {}", out_bytes, limits.max_alloc)));
  std::vector<std::uint8_t> out;
  try {
    out.assign(std::size_t(out_bytes), 0);
  } catch (const std::exception&) {
    return fail(CodecError::limit(fmt::format("cannot allocate {} bytes for the image", out_bytes)));
  }
  // Each lane prefers its own alpha and falls back to A. A lane can still be null, for example
  // when AR is the only alpha channel; compositing then treats its samples as opaque.
  const std::vector<float>* lane_alpha[3] = {ar != nullptr ? ar : a, ag != nullptr ? ag : a, ab != nullptr ? ab : a};
  const auto at = [](const std::vector<float>* v, std::uint64_t i) {
    return v != nullptr && i < v->size() ? (*v)[std::size_t(i)] : 0.0f;
  };
  // IEEE 754 total order as an unsigned key; a missing depth sorts as positive NaN.
  const auto depth_key = [&](std::uint64_t i) -> std::uint32_t {
    if (i >= z->size()) return 0xFFFFFFFFu;
    std::uint32_t bits;
    std::memcpy(&bits, &(*z)[std::size_t(i)], 4);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
  };
  const bool sort_by_depth = z != nullptr && !z->empty();
  std::uint32_t deepest = 0;
  std::vector<std::uint64_t> order;
  const std::uint64_t pixels = std::uint64_t(w) * ht;
  for (std::uint64_t p = 0; p < pixels; ++p) {
    const std::uint64_t first = part.starts[std::size_t(p)], n = part.starts[std::size_t(p + 1)] - first;
    // A pixel without samples keeps the zeros from the initial fill.
    if (n == 0) continue;
    deepest = std::uint32_t(std::max<std::uint64_t>(deepest, std::min(n, kU32)));
    order.resize(std::size_t(n));
    for (std::uint64_t i = 0; i < n; ++i) order[std::size_t(i)] = first + i;
    // Equal depths keep their stored order because the sort is stable. Without usable depths, the
    // stored order itself is taken as front to back.
    if (sort_by_depth)
      std::stable_sort(order.begin(), order.end(), [&](std::uint64_t l, std::uint64_t r2) { return depth_key(l) < depth_key(r2); });
    float c[3] = {0, 0, 0}, acc[3] = {0, 0, 0};
    for (const std::uint64_t s : order) {
      for (int k = 0; k < 3; ++k) {
        // t is the share of light still passing the samples in front, held at 0 if alpha adds up
        // past 1. Colours are taken as already multiplied by alpha: colour 0.5 with alpha 0.5 in
        // front of colour 1 with alpha 1 gives 0.5 + 1 * 0.5 = 1.
        const float t = std::max(1.0f - acc[k], 0.0f);
        // Without alpha the front sample counts as opaque and hides all the others.
        const float sample_alpha = lane_alpha[k] != nullptr ? at(lane_alpha[k], s) : 1.0f;
        c[k] += at(colour[k], s) * t;
        acc[k] += sample_alpha * t;
      }
      if (acc[0] >= 1.0f && acc[1] >= 1.0f && acc[2] >= 1.0f) break;
    }
    // The image has a single alpha, so the three lanes are averaged: 0.5, 0.5 and 0.2 give 0.4.
    const float alpha_out = alpha ? std::clamp((acc[0] + acc[1] + acc[2]) / 3.0f, 0.0f, 1.0f) : 1.0f;
    // The output colour is divided by alpha again, and this threshold keeps nearly transparent
    // pixels from dividing by almost zero; they become black.
    const bool visible = alpha_out > 1e-6f;
    float px[4] = {0, 0, 0, 0};
    switch (layout) {
      case ColorLayout::Rgba:
        for (int k = 0; k < 3; ++k) px[k] = visible ? c[k] / alpha_out : 0.0f;
        px[3] = alpha_out;
        break;
      case ColorLayout::Rgb:
        // No visibility test is needed here: this layout is chosen only without alpha, so
        // alpha_out is 1.
        for (int k = 0; k < 3; ++k) px[k] = c[k] / alpha_out;
        break;
      case ColorLayout::GrayA:
        px[0] = visible ? c[0] / alpha_out : 0.0f;
        px[1] = alpha_out;
        break;
      default: px[0] = visible ? c[0] / alpha_out : 0.0f; break;
    }
    std::memcpy(out.data() + p * ch * 4, px, ch * 4);
  }

  CodecResult<CodecImage> image;
  if (part.placed) {
    const std::uint32_t dw = part.display_width, dh = part.display_height;
    if (auto ok = limits.check_dimensions(dw, dh); !ok) return fail(std::move(ok.error()));
    // The canvas has the display window's size, which can be larger than the data window, so it
    // gets its own limit check.
    const std::uint64_t canvas_bytes = sat_mul(sat_mul(std::uint64_t(dw) * dh, ch), 4);
    if (canvas_bytes > limits.max_alloc)
      return fail(CodecError::limit(fmt::format("{} bytes exceed max_alloc {}", canvas_bytes, limits.max_alloc)));
    std::vector<std::uint8_t> canvas;
    try {
      canvas.assign(std::size_t(canvas_bytes), 0);
    } catch (const std::exception&) {
      return fail(CodecError::limit(fmt::format("cannot allocate {} bytes for the image", canvas_bytes)));
    }
    const std::uint64_t ox = std::uint64_t(part.x_offset), oy = std::uint64_t(part.y_offset);
    for (std::uint64_t row = 0; row < ht; ++row) {
      // Keeps the row copy within the canvas. Areas the data window does not cover keep the zeros
      // of the fill.
      if (oy + row >= dh || ox + w > dw) continue;
      std::memcpy(canvas.data() + ((oy + row) * dw + ox) * ch * 4, out.data() + row * w * ch * 4, std::size_t(w) * ch * 4);
    }
    image = CodecImage::create(dw, dh, layout, SampleType::F32, std::move(canvas));
    if (image) image->warnings.push_back(warning::PlacedInDisplayWindow{dw, dh, std::uint32_t(ox), std::uint32_t(oy)});
  } else {
    image = CodecImage::create(w, ht, layout, SampleType::F32, std::move(out));
  }
  // Added for both placed and unplaced results, but only if creating the image succeeded. deepest
  // is the largest number of samples found in one pixel, capped at 32 bits.
  if (image) image->warnings.push_back(warning::DeepFlattened{CodecFormat::OpenExr, deepest});
  return image;
}

}  // namespace tovira_image_codecs::exr
