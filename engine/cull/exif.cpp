/*
 * Walks the marker segments at the start of a JPEG and reads two kinds: APP1 for the EXIF
 * directories and APP2 for the multi-picture index. Both hold a TIFF block whose offsets count
 * from its own header, so positions are shifted by where that header lies in the file. Time,
 * orientation and body serial come from `engine::exif`. On cut or malformed data a reader stops
 * quietly, and the fields it had not reached keep their earlier values.
 */
#include "engine/cull/exif.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/file.h"
#include "engine/exif.h"

namespace engine::cull::exif {
namespace {

using engine::exif::Block;
using engine::exif::u16_at;
using engine::exif::u32_at;
using Bytes = std::span<const std::uint8_t>;

// Tag (2 bytes), type (2), count (4), then the value or its offset (4), which is why values are
// read at `pos + 8`.
constexpr std::size_t kEntry = 12;

struct Entry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::size_t pos = 0;  // of the entry in the block
};

struct Ifd {
  std::vector<Entry> entries;
  std::uint32_t next = 0;  // 0 when unreadable
};

// Compares by subtraction after the size check, so a huge `pos` cannot wrap around.
bool entry_inside(const Block& b, std::size_t pos) {
  return pos <= b.bytes.size() && b.bytes.size() - pos >= kEntry;
}

// The entries of the directory at `offset`; none past 512 entries or when a tag lies outside.
std::optional<Ifd> read_ifd(const Block& b, std::size_t offset) {
  const auto count = u16_at(b, offset);
  if (!count || *count > 512) return std::nullopt;
  Ifd ifd;
  for (std::size_t i = 0; i < *count; ++i) {
    const std::size_t pos = offset + 2 + i * kEntry;
    const auto tag = u16_at(b, pos);
    if (!tag) return std::nullopt;
    ifd.entries.push_back({*tag, u16_at(b, pos + 2).value_or(0), pos});
  }
  // The link to the next directory follows the last entry: for 2 entries at offset 8 it is read at
  // 8 + 2 + 24 = 34.
  ifd.next = u32_at(b, offset + 2 + *count * kEntry).value_or(0);
  return ifd;
}

const Entry* first(const Ifd& ifd, std::uint16_t tag) {
  for (const auto& e : ifd.entries) {
    if (e.tag == tag) return &e;
  }
  return nullptr;
}

// A TIFF header at the start of `bytes`: "II*\0" or "MM\0*".
std::optional<Block> tiff_at(Bytes bytes) {
  if (bytes.size() < 8) return std::nullopt;
  if (bytes[0] == 'I' && bytes[1] == 'I' && bytes[2] == 0x2A && bytes[3] == 0) {
    return Block{bytes, false};
  }
  if (bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && bytes[3] == 0x2A) {
    return Block{bytes, true};
  }
  return std::nullopt;
}

struct Segment {
  std::uint8_t marker = 0;
  std::size_t data = 0;  // file position of the segment's data
  Bytes bytes;
};

std::vector<Segment> segments(Bytes b) {
  std::vector<Segment> out;
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return out;
  std::size_t pos = 2;
  while (pos + 4 <= b.size()) {
    if (b[pos] != 0xFF) break;
    const std::uint8_t marker = b[pos + 1];
    // End of image or start of scan: compressed picture data follows, not further header segments.
    if (marker == 0xD9 || marker == 0xDA) break;
    // The length counts its own two bytes but not the marker. A segment at 2 with length 16 has 14
    // data bytes from 6, and the next starts at 20.
    const std::size_t length = (std::size_t{b[pos + 2]} << 8) | b[pos + 3];
    if (length < 2) break;
    // A segment running past the bytes at hand is clipped, not dropped, so its directories can
    // still be read as far as they go.
    const std::size_t end = std::min(pos + 2 + length, b.size());
    out.push_back({marker, pos + 4, b.subspan(pos + 4, end - (pos + 4))});
    pos += 2 + length;
  }
  return out;
}

void read_app1(const Segment& s, PhotoHead& head, bool& digit_seen) {
  static constexpr std::uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0};
  if (s.bytes.size() < 15 || !std::equal(std::begin(kExif), std::end(kExif), s.bytes.begin())) return;
  const auto block = tiff_at(s.bytes.subspan(6));
  if (!block) return;
  const std::uint64_t tiff_position = s.data + 6;
  const auto ifd0_offset = u32_at(*block, 4);
  if (!ifd0_offset) return;
  const auto ifd0 = read_ifd(*block, *ifd0_offset);
  if (!ifd0) return;
  // Only fills in for a missing serial; the prefix keeps a model name from being taken for a
  // serial.
  if (head.camera_key.empty()) {
    if (const Entry* model = first(*ifd0, 272)) {
      const auto text = engine::exif::ascii_entry(block->bytes, model->pos, block->big_endian);
      if (text && !text->empty()) head.camera_key = "modelo:" + *text;
    }
  }
  if (const Entry* pointer = first(*ifd0, 34665); pointer && entry_inside(*block, pointer->pos)) {
    const auto offset = u32_at(*block, pointer->pos + 8);
    const auto exif_ifd = offset ? read_ifd(*block, *offset) : std::nullopt;
    if (exif_ifd) {
      // The sub-second text counts only if it holds a digit; a field of blanks does not.
      if (const Entry* sub = first(*exif_ifd, 37521); sub && !digit_seen) {
        const auto text = engine::exif::ascii_entry(block->bytes, sub->pos, block->big_endian);
        if (text && std::any_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
          digit_seen = true;
          head.sub_second = true;
        }
      }
      for (const Entry& e : exif_ifd->entries) {
        // Focal length must be a rational, stored elsewhere as numerator and denominator: 500/10
        // gives 50 mm. Only the first entry of that type is tried, even if it holds a zero.
        if (e.tag != 37386 || e.type != 5) continue;
        const auto at = u32_at(*block, e.pos + 8);
        const auto num = at ? u32_at(*block, *at) : std::nullopt;
        const auto den = at ? u32_at(*block, std::size_t{*at} + 4) : std::nullopt;
        if (num && den && *num != 0 && *den != 0) {
          head.focal_length = static_cast<float>(static_cast<double>(*num) / *den);
        }
        break;
      }
    }
  }
  if (ifd0->next != 0) {
    if (const auto ifd1 = read_ifd(*block, ifd0->next)) {
      const Entry* start = first(*ifd1, 513);
      const Entry* length = first(*ifd1, 514);
      const auto offset = start && entry_inside(*block, start->pos) ? u32_at(*block, start->pos + 8) : std::nullopt;
      const auto size = length && entry_inside(*block, length->pos) ? u32_at(*block, length->pos + 8) : std::nullopt;
      // Only the length is checked. The part may lie beyond the bytes read here, so whoever loads
      // it must check its range against the file.
      if (offset && size && *size >= 257 && *size < 4'000'000) {
        head.thumbnail = FilePart{tiff_position + *offset, *size};
      }
    }
  }
}

void read_mpf(const Segment& s, std::optional<FilePart>& best) {
  static constexpr std::uint8_t kMpf[] = {'M', 'P', 'F', 0};
  if (s.bytes.size() <= 12 || !std::equal(std::begin(kMpf), std::end(kMpf), s.bytes.begin())) return;
  const auto block = tiff_at(s.bytes.subspan(4));
  if (!block) return;
  const std::uint64_t tiff_position = s.data + 4;
  const auto first_offset = u32_at(*block, 4);
  const auto ifd = first_offset ? read_ifd(*block, *first_offset) : std::nullopt;
  if (!ifd) return;
  const Entry* index = first(*ifd, 45058);
  if (index == nullptr) return;
  const auto count = u32_at(*block, index->pos + 4);
  const auto start = u32_at(*block, index->pos + 8);
  if (!count || !start) return;
  // The index's count is in bytes, 16 per picture: 48 means 3 pictures. At most 16 are looked at.
  const std::size_t pictures = std::min<std::size_t>(*count / 16, 16);
  for (std::size_t i = 0; i < pictures; ++i) {
    const std::size_t entry = std::size_t{*start} + i * 16;
    const auto size = u32_at(*block, entry + 4);
    const auto offset = u32_at(*block, entry + 8);
    if (!size || !offset) break;
    // Offset 0 denotes the main picture itself, so it is no preview. On equal sizes the earlier
    // one stays.
    if (*size >= 4096 && *size <= 32'000'000 && *offset != 0 && (!best || *size > best->length)) {
      best = FilePart{tiff_position + *offset, *size};
    }
  }
}

}  // namespace

PhotoHead parse_head(std::span<const std::uint8_t> bytes) {
  PhotoHead head;
  const auto stamp = engine::exif::capture_time(bytes);
  head.capture_ms = stamp.time;
  head.orientation = engine::exif::orientation(bytes);
  // Must be set before the segments are read, because `read_app1` falls back to the model only
  // when the key is empty.
  head.camera_key = stamp.serial.value_or(std::string());
  bool digit_seen = false;
  for (const Segment& s : segments(bytes)) {
    if (s.marker == 0xE1) read_app1(s, head, digit_seen);
    else if (s.marker == 0xE2) read_mpf(s, head.preview);
  }
  return head;
}

base::Result<PhotoHead> read_head(const std::filesystem::path& path) {
  auto bytes = base::file::read_head<std::uint8_t>(path, kHeadBytes);
  if (!bytes) return base::propagate(std::move(bytes));
  return parse_head(*bytes);
}

}  // namespace engine::cull::exif
