/*
 * Serialises directory builders into a classic or BigTIFF stream by appending to one growing
 * buffer. write_tiff lays down the header and calls write_ifd for each directory of the main
 * chain; write_ifd recurses for nested ones. Image chunks, nested directories and long values go
 * out before the directory that refers to them, so their positions are known when its entries are
 * written. Only the link to the next chain directory is filled in afterwards, through patch.
 * Buffer indexes serve directly as file offsets, so the buffer must begin at the first byte of the
 * stream.
 */
#include "tovira/tiff/writer.h"

#include <limits>

namespace tovira_tiff::writer {
namespace {

// Largest offset, count or byte count that fits the 32-bit fields of classic TIFF.
constexpr std::uint64_t kClassicMax = 0xFFFFFFFFu;
// Chain directories have depth 0, so depth 16 is still written and 17 is refused. This bounds the
// recursion of write_ifd.
constexpr std::uint32_t kMaxDepth = 16;

constexpr std::uint16_t kRowsPerStrip = 278;
constexpr std::uint16_t kStripOffsets = 273;
constexpr std::uint16_t kStripByteCounts = 279;
constexpr std::uint16_t kTileWidth = 322;
constexpr std::uint16_t kTileLength = 323;
constexpr std::uint16_t kTileOffsets = 324;
constexpr std::uint16_t kTileByteCounts = 325;
constexpr std::uint16_t kSubIfds = 330;

TiffError too_large() { return TiffError::limit("classic TIFF larger than 4 GiB"); }

// TIFF wants directories and out-of-line values to begin on even offsets. The filler byte is not
// part of any recorded length.
void pad_even(std::vector<std::uint8_t>& out) {
  if (out.size() % 2 != 0) out.push_back(0);
}

// Overwrites bytes that must already exist: nothing checks that at + width lies within the buffer.
// Bits of v beyond width bytes are dropped, so callers check the range first.
void patch(std::vector<std::uint8_t>& out, std::uint64_t at, std::uint64_t v, std::size_t width,
           bool be) {
  for (std::size_t k = 0; k < width; ++k) {
    const std::size_t shift = be ? 8 * (width - 1 - k) : 8 * k;
    out[static_cast<std::size_t>(at) + k] = static_cast<std::uint8_t>(v >> shift);
  }
}

TiffValue single_long(std::uint32_t v) { return TiffValue::Long{{v}}; }

}  // namespace

// A second call with the same tag replaces the earlier value. Returning the builder allows calls
// to be chained.
IfdBuilder& IfdBuilder::set(std::uint16_t tag, TiffValue value) {
  entries.insert_or_assign(tag, std::move(value));
  return *this;
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v, bool be) {
  out.resize(out.size() + 2);
  patch(out, out.size() - 2, v, 2, be);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v, bool be) {
  out.resize(out.size() + 4);
  patch(out, out.size() - 4, v, 4, be);
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v, bool be) {
  out.resize(out.size() + 8);
  patch(out, out.size() - 8, v, 8, be);
}

// Also used for byte counts. Classic files get Long and refuse the whole list if one number
// exceeds 32 bits; BigTIFF always gets Long8, even for small numbers.
std::expected<TiffValue, TiffError> offset_value(bool bigtiff,
                                                 std::span<const std::uint64_t> numbers) {
  if (bigtiff) return TiffValue::Long8{{numbers.begin(), numbers.end()}};
  TiffValue::Long l;
  l.values.reserve(numbers.size());
  for (const std::uint64_t n : numbers) {
    if (n > kClassicMax) return std::unexpected(too_large());
    l.values.push_back(static_cast<std::uint32_t>(n));
  }
  return l;
}

// On failure, bytes already appended stay in out, so the caller has to discard the buffer, as
// write_tiff does.
std::expected<WrittenIfd, TiffError> write_ifd(std::vector<std::uint8_t>& out,
                                               const WriteOptions& options,
                                               const IfdBuilder& ifd, std::uint32_t depth) {
  const bool be = options.big_endian;
  const bool big = options.bigtiff;
  if (depth > kMaxDepth) return std::unexpected(TiffError::limit("IFD nesting depth"));
  // Work on a copy, since the layout tags derived below are added to it while the builder stays
  // const. These assignments replace values the caller set under the same tags.
  std::map<std::uint16_t, TiffValue> entries = ifd.entries;

  if (ifd.image_data) {
    const std::vector<std::vector<std::uint8_t>>* chunks = nullptr;
    std::uint16_t offsets_tag = kStripOffsets;
    std::uint16_t counts_tag = kStripByteCounts;
    if (const auto* t = std::get_if<ImageData::Tiles>(&ifd.image_data->data)) {
      entries.insert_or_assign(kTileWidth, single_long(t->tile_width));
      entries.insert_or_assign(kTileLength, single_long(t->tile_length));
      chunks = &t->chunks;
      offsets_tag = kTileOffsets;
      counts_tag = kTileByteCounts;
    } else {
      const auto& s = std::get<ImageData::Strips>(ifd.image_data->data);
      entries.insert_or_assign(kRowsPerStrip, single_long(s.rows_per_strip));
      chunks = &s.chunks;
    }
    std::vector<std::uint64_t> offsets, counts;
    offsets.reserve(chunks->size());
    counts.reserve(chunks->size());
    for (const auto& c : *chunks) {
      // Pad before taking the offset: with 101 bytes written, the chunk starts at 102. Its count
      // stays the unpadded chunk size.
      pad_even(out);
      offsets.push_back(out.size());
      counts.push_back(c.size());
      out.insert(out.end(), c.begin(), c.end());
    }
    auto ov = offset_value(big, offsets);
    if (!ov) return std::unexpected(ov.error());
    auto cv = offset_value(big, counts);
    if (!cv) return std::unexpected(cv.error());
    entries.insert_or_assign(offsets_tag, std::move(*ov));
    entries.insert_or_assign(counts_tag, std::move(*cv));
  }

  if (!ifd.sub_ifds.empty()) {
    std::vector<std::uint64_t> subs;
    subs.reserve(ifd.sub_ifds.size());
    for (const auto& s : ifd.sub_ifds) {
      // The child must be complete before its offset can be listed here. Its own next link stays
      // 0, because SubIFDs are found through this list and not through a chain.
      const auto w = write_ifd(out, options, s, depth + 1);
      if (!w) return std::unexpected(w.error());
      subs.push_back(w->offset);
    }
    auto v = offset_value(big, subs);
    if (!v) return std::unexpected(v.error());
    entries.insert_or_assign(kSubIfds, std::move(*v));
  }

  // Runs last, so a child's pointer replaces anything already stored under its tag, including the
  // SubIFD list if the child uses tag 330.
  for (const auto& [tag, child] : ifd.children) {
    const auto w = write_ifd(out, options, child, depth + 1);
    if (!w) return std::unexpected(w.error());
    const std::uint64_t at = w->offset;
    auto v = offset_value(big, std::span<const std::uint64_t>(&at, 1));
    if (!v) return std::unexpected(v.error());
    entries.insert_or_assign(tag, std::move(*v));
  }

  // Encode every value once; those too long for the value field go out of line now, before the
  // directory, so no second pass is needed.
  const std::size_t inline_cap = big ? 8 : 4;
  struct Encoded {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint64_t count;
    std::vector<std::uint8_t> bytes;  // inline bytes; empty when placed out of line
    std::uint64_t position;           // out-of-line position
    bool out_of_line;
  };
  std::vector<Encoded> encoded;
  encoded.reserve(entries.size());
  // The map yields tags in ascending order, which TIFF requires and which the binary search in
  // Ifd::entry depends on.
  for (const auto& [tag, value] : entries) {
    auto bytes = value.to_bytes(be);
    // Counts elements, not bytes, with the NUL included for text to match to_bytes.
    const std::uint64_t count =
        value.get<TiffValue::Ascii>() ? value.len() + 1 : std::uint64_t{value.len()};
    Encoded e{tag, value.field_type(), count, {}, 0, false};
    // Size in bytes decides: one Rational has count 1 but 8 bytes, so it goes out of line in
    // classic TIFF and stays inline in BigTIFF. In classic TIFF "abc" plus its NUL just fits,
    // while "abcd" does not.
    if (bytes.size() > inline_cap) {
      pad_even(out);
      e.position = out.size();
      e.out_of_line = true;
      out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
      e.bytes = std::move(bytes);
    }
    encoded.push_back(std::move(e));
  }

  pad_even(out);
  // Taken after padding and after all out-of-line data; from here on the directory must be
  // contiguous, so nothing else may be appended in between.
  const std::uint64_t dir = out.size();
  if (big) {
    put_u64(out, encoded.size(), be);
  } else {
    if (dir > kClassicMax) return std::unexpected(too_large());
    // Tags are 16-bit keys, so only a map holding all 65536 of them gets here.
    if (encoded.size() > 65535) return std::unexpected(TiffError::limit("more than 65535 entries"));
    put_u16(out, static_cast<std::uint16_t>(encoded.size()), be);
  }
  for (const auto& e : encoded) {
    put_u16(out, e.tag, be);
    put_u16(out, e.type, be);
    if (big) {
      put_u64(out, e.count, be);
    } else {
      if (e.count > kClassicMax) return std::unexpected(TiffError::limit("value count"));
      put_u32(out, static_cast<std::uint32_t>(e.count), be);
    }
    if (e.out_of_line) {
      if (big) {
        put_u64(out, e.position, be);
      } else {
        if (e.position > kClassicMax) return std::unexpected(too_large());
        put_u32(out, static_cast<std::uint32_t>(e.position), be);
      }
    } else {
      // Inline bytes sit at the start of the field with zeros after them, in both byte orders: a
      // big-endian Short of 1 gives 00 01 00 00.
      out.insert(out.end(), e.bytes.begin(), e.bytes.end());
      out.resize(out.size() + (inline_cap - e.bytes.size()), 0);
    }
  }
  // Zero ends the chain. The field's position is handed back so write_tiff can overwrite it if
  // another directory follows.
  const std::uint64_t next_field = out.size();
  if (big) {
    put_u64(out, 0, be);
  } else {
    put_u32(out, 0, be);
  }
  return WrittenIfd{dir, next_field};
}

std::expected<std::vector<std::uint8_t>, TiffError> write_tiff(const WriteOptions& options,
                                                               std::span<const IfdBuilder> ifds) {
  if (ifds.empty()) return std::unexpected(TiffError::invalid("no IFDs to write"));
  const bool be = options.big_endian;
  std::vector<std::uint8_t> out;
  out.push_back(be ? 'M' : 'I');
  out.push_back(be ? 'M' : 'I');
  // Position of the field that must point to the next directory: first the one in the header, then
  // the next field of each directory written.
  std::uint64_t link = 0;
  if (options.bigtiff) {
    put_u16(out, 43, be);
    // BigTIFF states its offset size, 8, and a zero word before the first offset, which places
    // that offset at byte 8 instead of 4.
    put_u16(out, 8, be);
    put_u16(out, 0, be);
    put_u64(out, 0, be);
    link = 8;
  } else {
    put_u16(out, 42, be);
    put_u32(out, 0, be);
    link = 4;
  }
  for (const auto& ifd : ifds) {
    const auto w = write_ifd(out, options, ifd, 0);
    if (!w) return std::unexpected(w.error());
    if (options.bigtiff) {
      patch(out, link, w->offset, 8, be);
    } else {
      if (w->offset > kClassicMax) return std::unexpected(too_large());
      patch(out, link, w->offset, 4, be);
    }
    // Moves on only after the old link is patched; the last directory's field is never patched and
    // keeps its 0.
    link = w->next_field;
  }
  return out;
}

}  // namespace tovira_tiff::writer
