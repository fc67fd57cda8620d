/*
 * Walks the box tree of a CR3 file and decodes the small Canon structures found in it. Everything
 * rests on list_boxes, which returns one level of boxes; read_cr3 calls it for the top level, moov
 * and the Canon uuid box, and read_track does so for each track. One budget is passed by reference
 * through all of these calls, which bounds the work on nested or repeated boxes. The results are
 * byte ranges, so cr3_cmp1, cr3_sensor_box and cr3_ctmd must be given the same file bytes that
 * read_cr3 saw.
 */
#include "tovira/metadata/cr3.h"

#include <cstring>
#include <string_view>

#include "tovira/tiff/tiff.h"

namespace tovira_metadata::container {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::array<std::uint8_t, 16> kXmpUuid = {0xbe, 0x7a, 0xcf, 0xcb, 0x97, 0xa9, 0x42, 0xe8,
                                                   0x9c, 0x71, 0x99, 0x94, 0x91, 0xe3, 0xaf, 0xac};
constexpr std::array<std::uint8_t, 16> kCanonUuid = {
    0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0, 0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};

// This and the readers below do no bounds check; each caller first proves that the bytes exist.
// Box fields are big-endian, while the timed metadata records in cr3_ctmd are little-endian.
std::uint16_t be16(Bytes b, std::uint64_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t be32(Bytes b, std::uint64_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint64_t be64(Bytes b, std::uint64_t at) {
  return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4);
}
std::uint32_t le32(Bytes b, std::uint64_t at) {
  return (std::uint32_t{b[at + 3]} << 24) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 1]} << 8) | b[at];
}
std::uint16_t le16(Bytes b, std::uint64_t at) {
  return static_cast<std::uint16_t>((b[at + 1] << 8) | b[at]);
}

// Compares exactly four bytes, so type must hold at least four characters.
bool is(const BoxRecord& b, std::string_view type) {
  return std::memcmp(b.type.data(), type.data(), 4) == 0;
}

std::array<std::uint8_t, 4> fourcc(std::string_view t) {
  return {static_cast<std::uint8_t>(t[0]), static_cast<std::uint8_t>(t[1]),
          static_cast<std::uint8_t>(t[2]), static_cast<std::uint8_t>(t[3])};
}

// Subtracts instead of adding so that huge values cannot wrap. With a 100-byte file, offset 10 and
// length UINT64_MAX, the sum would wrap to 9 and pass, whereas 100 - 10 = 90 correctly rejects it.
bool inside(Bytes file, std::uint64_t offset, std::uint64_t length) {
  return offset <= file.size() && length <= file.size() - offset;
}

ByteRange payload_of(const BoxRecord& b) { return {b.payload_start, b.end - b.payload_start}; }

bool parses_as_tiff(Bytes file, const ByteRange& r) {
  if (!inside(file, r.offset, r.length)) return false;
  return tovira_tiff::parse_tiff(file.subspan(r.offset, r.length), tovira_tiff::TiffLimits{})
      .has_value();
}

struct SampleEntry {
  bool has_kind = false;
  Cr3TrackKind kind = Cr3TrackKind::Other;
  std::array<std::uint8_t, 4> entry_type{};
  ByteRange cmp1;
  std::optional<ByteRange> iad1;
  std::uint16_t width = 0, height = 0;
};

// Classifies a sample entry. Anything but CRAW keeps its own type with kind Other, which is how
// cr3_ctmd later recognises its tracks. For CRAW, a CMP1 child decides the kind whatever else is
// present; without one, a JPEG or HEVC marker decides, and with neither the track is RawPlain.
SampleEntry first_sample_entry(Bytes file, const BoxRecord& e, std::uint32_t& budget) {
  SampleEntry s;
  s.has_kind = true;
  if (!is(e, "CRAW")) {
    s.kind = Cr3TrackKind::Other;
    s.entry_type = e.type;
    return s;
  }
  s.entry_type = e.type;
  // Width and height end at payload byte 28, so a shorter entry is kept as Other without
  // dimensions.
  if (e.end > file.size() || e.end < e.payload_start || e.end - e.payload_start < 28) {
    s.kind = Cr3TrackKind::Other;
    return s;
  }
  s.width = be16(file, e.payload_start + 24);
  s.height = be16(file, e.payload_start + 26);
  bool cmp1 = false;
  enum class Mark { None, Jpeg, Hevc } mark = Mark::None;
  // Child boxes start at payload byte 82. In an entry shorter than that the start lies past the
  // end, list_boxes returns nothing, and the entry is classed as RawPlain.
  for (const auto& sub : list_boxes(file, e.payload_start + 82, e.end, budget)) {
    if (is(sub, "CMP1")) {
      cmp1 = true;
      s.cmp1 = payload_of(sub);
    } else if (is(sub, "CDI1")) {
      for (const auto& c : list_boxes(file, sub.payload_start + 4, sub.end, budget))
        if (is(c, "IAD1")) s.iad1 = payload_of(c);
    } else if (is(sub, "JPEG")) {
      mark = Mark::Jpeg;
    } else if (is(sub, "HEVC")) {
      mark = Mark::Hevc;
    }
  }
  if (cmp1) {
    s.kind = Cr3TrackKind::RawCmp1;
  } else if (mark == Mark::None) {
    s.kind = Cr3TrackKind::RawPlain;
  } else {
    s.kind = mark == Mark::Jpeg ? Cr3TrackKind::RawJpeg : Cr3TrackKind::Other;
    s.entry_type = fourcc("HEVC");
  }
  return s;
}

// Finds the sample table, then reduces it to the first sample's position and the first sample
// entry. Returns nothing if there is no table or no usable entry; bad offsets or sizes merely
// leave sample_valid false.
std::optional<Cr3Track> read_track(Bytes file, const BoxRecord& trak, std::uint32_t& budget) {
  // The sample table sits under mdia/minf; the walk is iterative and depth-limited.
  std::optional<BoxRecord> stbl;
  std::vector<std::pair<BoxRecord, unsigned>> work{{trak, 0}};
  while (!work.empty()) {
    const auto [range, depth] = work.back();
    work.pop_back();
    if (depth > 12) continue;
    for (const auto& c : list_boxes(file, range.payload_start, range.end, budget)) {
      if (is(c, "mdia") || is(c, "minf"))
        work.push_back({c, depth + 1});
      else if (is(c, "stbl"))
        stbl = c;
    }
  }
  if (!stbl) return std::nullopt;

  std::optional<std::uint64_t> chunk_offset;
  std::optional<std::uint32_t> sample_count;
  std::optional<std::uint64_t> first_size;
  struct Stsc {
    std::uint32_t first_chunk, per_chunk, description;
  };
  std::optional<Stsc> stsc;
  SampleEntry entry;
  for (const auto& c : list_boxes(file, stbl->payload_start, stbl->end, budget)) {
    if (c.end < c.payload_start || c.end > file.size()) return std::nullopt;
    const Bytes p = file.subspan(c.payload_start, c.end - c.payload_start);
    if (is(c, "co64") || is(c, "stco")) {
      // Each table box clears its result before checking the new one, so a malformed later
      // duplicate leaves the value unset instead of keeping the earlier one.
      chunk_offset.reset();
      const bool wide = is(c, "co64");
      if (p.size() < 8) continue;
      const std::uint64_t n = be32(p, 4);
      // The payload is 4 bytes of version and flags, a count at 4 and the entries from 8. A
      // 24-byte co64 payload has room for (24 - 8) / 8 = 2 offsets, so a count of 3 is refused.
      if (n == 0 || (p.size() - 8) / (wide ? 8 : 4) < n) continue;
      if (p.size() < (wide ? 16u : 12u)) continue;
      chunk_offset = wide ? be64(p, 8) : be32(p, 8);
    } else if (is(c, "stsz")) {
      sample_count.reset();
      first_size.reset();
      if (p.size() < 12) continue;
      const std::uint32_t uniform = be32(p, 4);
      sample_count = be32(p, 8);
      // A uniform size of zero means that every sample has its own entry from byte 12, and the
      // first one is used. Otherwise the uniform size applies to all, and is believed only if
      // count times size fits in the file: 3 samples of 1000 bytes need at least 3000.
      if (uniform == 0 && *sample_count != 0) {
        if ((p.size() - 12) / 4 >= *sample_count && p.size() >= 16) first_size = be32(p, 12);
      } else if (uniform != 0 && *sample_count != 0) {
        if (std::uint64_t{*sample_count} * uniform <= file.size()) first_size = uniform;
      }
    } else if (is(c, "stsc")) {
      stsc.reset();
      if (p.size() < 8 || be32(p, 0) != 0) continue;
      const std::uint64_t n = be32(p, 4);
      if (n == 0 || (p.size() - 8) / 12 < n || p.size() < 20) continue;
      stsc = Stsc{be32(p, 8), be32(p, 12), be32(p, 16)};
    } else if (is(c, "stsd")) {
      entry = SampleEntry{};
      if (p.size() < 8) return std::nullopt;
      if (be32(p, 4) == 0) continue;
      const auto entries = list_boxes(file, c.payload_start + 8, c.end, budget);
      if (!entries.empty()) entry = first_sample_entry(file, entries.front(), budget);
    }
  }
  if (!entry.has_kind) return std::nullopt;
  Cr3Track t;
  t.kind = entry.kind;
  t.entry_type = entry.entry_type;
  t.cmp1_range = entry.cmp1;
  t.iad1_range = entry.iad1;
  t.width = entry.width;
  t.height = entry.height;
  if (chunk_offset && first_size) {
    t.sample_offset = *chunk_offset;
    t.sample_size = *first_size;
  }
  // The offset and size above are filled in even when this ends up false, so readers must test
  // sample_valid first. It requires the first chunk run to start at chunk 1, use description 1 and
  // hold no more samples than exist. The comparison with UINT64_MAX must come before the sum,
  // which could otherwise wrap and pass the file size test.
  t.sample_valid = chunk_offset && first_size && stsc && sample_count && stsc->first_chunk == 1 &&
                   stsc->description == 1 && stsc->per_chunk >= 1 &&
                   stsc->per_chunk <= *sample_count && *chunk_offset <= UINT64_MAX - *first_size &&
                   *chunk_offset + *first_size <= file.size();
  return t;
}

}  // namespace

// Stops at the first malformed box and returns those before it. In every record payload_start <=
// end <= file.size() holds, and callers subtract the two on that basis. A start beyond end gives
// an empty list.
std::vector<BoxRecord> list_boxes(Bytes file, std::uint64_t start, std::uint64_t end,
                                  std::uint32_t& budget) {
  std::vector<BoxRecord> out;
  if (end > file.size()) end = file.size();
  std::uint64_t pos = start;
  while (pos <= end && end - pos >= 8 && budget > 0) {
    const std::uint32_t size32 = be32(file, pos);
    std::uint64_t header = 8, size = size32;
    // Size 0 means the box runs to the end of the range, and size 1 means a 64-bit size follows
    // the type. A box at 100 with size 24 has its payload at 108 and ends at 124.
    if (size32 == 0) {
      size = end - pos;
    } else if (size32 == 1) {
      if (!inside(file, pos, 16)) break;
      size = be64(file, pos + 8);
      header = 16;
    }
    // The lower bound also guarantees progress, since each accepted box moves pos on by at least 8
    // bytes.
    if (size < header || size > end - pos) break;
    BoxRecord b;
    b.end = pos + size;
    b.payload_start = pos + header;
    std::memcpy(b.type.data(), file.data() + pos + 4, 4);
    if (is(b, "uuid")) {
      if (b.end - b.payload_start < 16 || !inside(file, b.payload_start, 16)) break;
      b.is_uuid = true;
      std::memcpy(b.uuid.data(), file.data() + b.payload_start, 16);
      b.payload_start += 16;
    }
    --budget;
    out.push_back(b);
    if (end - b.end < 8) break;
    pos = b.end;
  }
  return out;
}

std::optional<Cr3Boxes> read_cr3(Bytes file) {
  static constexpr std::uint8_t kBrand[8] = {'f', 't', 'y', 'p', 'c', 'r', 'x', ' '};
  if (file.size() < 12 || std::memcmp(file.data() + 4, kBrand, 8) != 0) return std::nullopt;
  Cr3Boxes out;
  std::uint32_t budget = 4096;
  for (const auto& top : list_boxes(file, 0, file.size(), budget)) {
    if (top.is_uuid && top.uuid == kXmpUuid) {
      // A later XMP box replaces an earlier one, as with the thumbnail below.
      out.xmp_packet.reset();
      if (top.end <= file.size()) out.xmp_packet = payload_of(top);
      continue;
    }
    if (!is(top, "moov")) continue;
    for (const auto& c : list_boxes(file, top.payload_start, top.end, budget)) {
      if (c.is_uuid && c.uuid == kCanonUuid) {
        for (const auto& d : list_boxes(file, c.payload_start, c.end, budget)) {
          const ByteRange r = payload_of(d);
          const bool in_file = d.end <= file.size();
          if (is(d, "THMB")) {
            out.thumbnail.reset();
            if (in_file) out.thumbnail = r;
            continue;
          }
          static constexpr std::string_view kCmt[4] = {"CMT1", "CMT2", "CMT3", "CMT4"};
          for (std::size_t k = 0; k < 4; ++k) {
            if (!is(d, kCmt[k])) continue;
            auto& slot = out.cmt[k];
            // The first block of each number wins, unless it does not parse as TIFF and a later
            // one does. The parsing is done only when a duplicate turns up.
            if (!slot) {
              if (in_file) slot = r;
            } else if (!parses_as_tiff(file, *slot) && in_file && parses_as_tiff(file, r)) {
              slot = r;
            }
          }
        }
      } else if (is(c, "trak")) {
        if (auto t = read_track(file, c, budget)) out.tracks.push_back(*t);
      }
    }
  }
  return out;
}

std::optional<Cr3Cmp1> parse_cmp1(Bytes p) {
  if (p.size() < 4) return std::nullopt;
  const std::uint64_t header = be16(p, 2);
  // Together these demand at least 52 bytes, which covers all the fixed fields read below, up to
  // byte 32.
  if (header < 48 || header + 4 > p.size()) return std::nullopt;
  Cr3Cmp1 c;
  c.codec_version = be16(p, 4);
  c.width = be32(p, 8);
  c.height = be32(p, 12);
  c.tile_width = be32(p, 16);
  c.tile_height = be32(p, 20);
  c.bit_depth = p[24];
  // Two values share a byte: 0x41 gives plane_count 4 and cfa_layout 1.
  c.plane_count = p[25] >> 4;
  c.cfa_layout = p[25] & 15;
  c.coding_mode = p[26] >> 4;
  c.coding_levels = p[26] & 15;
  c.layout_flags = p[27];
  c.header_value = be32(p, 28);
  if (c.bit_depth < 1 || c.bit_depth > 16) return std::nullopt;
  if (!c.width || !c.height || !c.tile_width || !c.tile_height) return std::nullopt;
  if (c.tile_width > c.width || c.tile_height > c.height) return std::nullopt;
  if (c.plane_count < 1 || c.plane_count > 4) return std::nullopt;
  if (c.cfa_layout >= 4 && c.plane_count != 1) return std::nullopt;
  if (c.header_value == 0) return std::nullopt;
  c.extended_header = (p[32] & 0x80) != 0;
  if (c.extended_header) {
    // The checks build on each other: 56 bytes allow the length at 52 to be read, a length of at
    // least 32 puts byte 56 in range, and at least 33 is needed to reach byte 84. ext_bits stays
    // unset when the 0x40 bit is clear.
    if (p.size() < 56) return std::nullopt;
    const std::uint64_t ext = be32(p, 52);
    if (ext < 32 || ext + 52 > p.size()) return std::nullopt;
    if (p[56] & 0x40) {
      if (ext < 33 || p[84] < 1 || p[84] > 16) return std::nullopt;
      c.ext_bits = p[84];
    }
  }
  return c;
}

std::optional<Cr3SensorBox> parse_sensor_box(Bytes p) {
  if (p.size() < 32) return std::nullopt;
  Cr3SensorBox s;
  s.sensor_width = be16(p, 4);
  s.sensor_height = be16(p, 6);
  if (!s.sensor_width || !s.sensor_height) return std::nullopt;
  const auto four = [&](std::size_t at) {
    return std::array<std::uint16_t, 4>{be16(p, at), be16(p, at + 2), be16(p, at + 4),
                                        be16(p, at + 6)};
  };
  // The value 2 at byte 10 announces two more areas at 32 and 40, which raises the minimum from 32
  // to 48 bytes. In other cases area_c and area_d stay unset.
  if (be16(p, 10) == 2) {
    if (p.size() < 48) return std::nullopt;
    s.area_c = four(32);
    s.area_d = four(40);
  }
  s.area_a = four(16);
  s.area_b = four(24);
  return s;
}

std::optional<Cr3Cmp1> cr3_cmp1(const Cr3Track& t, Bytes file) {
  if (t.kind != Cr3TrackKind::RawCmp1 || !inside(file, t.cmp1_range.offset, t.cmp1_range.length))
    return std::nullopt;
  return parse_cmp1(file.subspan(t.cmp1_range.offset, t.cmp1_range.length));
}

std::optional<Cr3SensorBox> cr3_sensor_box(const Cr3Track& t, Bytes file) {
  if (t.kind != Cr3TrackKind::RawPlain && t.kind != Cr3TrackKind::RawCmp1) return std::nullopt;
  if (!t.iad1_range || !inside(file, t.iad1_range->offset, t.iad1_range->length))
    return std::nullopt;
  return parse_sensor_box(file.subspan(t.iad1_range->offset, t.iad1_range->length));
}

// Collects the TIFF blocks from the first sample of each CTMD track. Records have a 12-byte header
// and their entries an 8-byte one, and both sizes include the header. The step count is shared by
// all tracks, records and entries; when it runs out, the blocks found so far are returned.
std::vector<Cr3TimedRecord> cr3_ctmd(const Cr3Boxes& boxes, Bytes file) {
  std::vector<Cr3TimedRecord> out;
  std::uint32_t steps = 4096;
  for (const auto& t : boxes.tracks) {
    if (t.kind != Cr3TrackKind::Other || t.entry_type != fourcc("CTMD") || !t.sample_valid ||
        !inside(file, t.sample_offset, t.sample_size))
      continue;
    const Bytes sample = file.subspan(t.sample_offset, t.sample_size);
    std::uint64_t pos = 0;
    while (true) {
      if (steps == 0) return out;
      if (sample.size() - pos < 12) break;
      --steps;
      const std::uint64_t size = le32(sample, pos);
      if (size < 12 || size > sample.size() - pos) break;
      const std::uint16_t type = le16(sample, pos + 4);
      if (type >= 7 && type <= 9) {
        const std::uint64_t end = pos + size;
        std::uint64_t e = pos + 12;
        while (end - e >= 8) {
          if (steps == 0) return out;
          --steps;
          const std::uint64_t esize = le32(sample, e);
          // A bad entry ends only its own record, because pos still advances by the record size. A
          // bad record ends the whole sample.
          if (esize < 8 || esize > end - e) break;
          const std::uint32_t tag = le32(sample, e + 4);
          if (tag == 37500 || tag == 34665)
            out.push_back({{t.sample_offset + e + 8, esize - 8}, tag, type});
          e += esize;
        }
      }
      pos += size;
    }
  }
  return out;
}

}  // namespace tovira_metadata::container
