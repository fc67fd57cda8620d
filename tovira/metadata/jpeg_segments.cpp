/*
 * Walks the marker segments of a JPEG up to its scan data and gathers the embedded metadata. walk
 * finds the segments and hands them to a callback, and scan_jpeg_segments sorts them by marker
 * code and leading identifier. Strict mode, behind jpeg_blobs, stops at a byte out of place and
 * adds IPTC and Extended XMP; lenient mode, behind read_jpeg, skips stray bytes and adds frame
 * facts. Data split over several segments is held as views into the input and joined into owned
 * copies once the walk is done.
 */
#include "tovira/metadata/jpeg_segments.h"

#include <algorithm>
#include <array>

#include "tovira/metadata/text.h"
#include "tovira/metadata/xmp_packet.h"

namespace tovira_metadata::container {
namespace {

constexpr std::size_t kExtendedXmpLimit = 16777216;
constexpr std::size_t kExtendedXmpMaxChunks = 4096;
// The largest segment length is 65535; less its own 2 bytes and the 14-byte chunk header that
// leaves 65519.
constexpr std::size_t kIccChunkMax = 65519;

std::string_view as_chars(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

bool starts_with(Bytes b, std::string_view id) { return as_chars(b).starts_with(id); }

// The caller must have checked that four bytes exist from at onwards.
std::uint32_t be32(Bytes b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

ByteVector copy(Bytes b) { return ByteVector(b.begin(), b.end()); }

// payload is a view, so a Segment must not outlive the stream it was cut from.
struct Segment {
  std::uint8_t code = 0;
  std::size_t pos = 0;  // of the FF
  Bytes payload;        // cut at the end of the stream
  bool cut = false;     // the declared end lies beyond the stream
};

struct WalkEnd {
  bool markers_ok = true;
  std::optional<std::size_t> sos;  // position of the SOS marker that ended the walk
};

// Calls on_segment for segments that carry a length, until the scan, the end marker or an
// impossible length. Testing size() >= 4 first keeps size() - 4 from wrapping, and the loop
// condition guarantees that marker and length bytes can be read.
template <class F>
WalkEnd walk(Bytes s, bool strict, F&& on_segment) {
  WalkEnd end;
  std::size_t pos = 2;
  while (s.size() >= 4 && pos <= s.size() - 4) {
    if (s[pos] != 0xFF) {
      if (strict) break;
      ++pos;
      continue;
    }
    const std::uint8_t code = s[pos + 1];
    // These markers stand alone; reading a length here would take the bytes of the next marker for
    // one.
    if (code == 0xD8 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
      pos += 2;
      continue;
    }
    // Extra FF bytes may pad a marker. Moving by one pairs the last FF with the real code.
    if (code == 0xFF) {
      pos += 1;
      continue;
    }
    if (code == 0xD9) break;
    if (code == 0xDA) {
      end.sos = pos;
      break;
    }
    // The length counts its own two bytes, so less than 2 is impossible. With pos 20 and length 16
    // the payload is the 14 bytes from 24, and the next marker is due at 38.
    const std::size_t len = (std::size_t{s[pos + 2]} << 8) | s[pos + 3];
    if (len < 2) {
      end.markers_ok = false;
      break;
    }
    const std::size_t declared = pos + 2 + len;
    const std::size_t stop = std::min(declared, s.size());
    on_segment(Segment{code, pos, s.subspan(pos + 4, stop - (pos + 4)), declared > s.size()});
    pos = stop;
  }
  return end;
}

// Collects ICC chunks by their 1-based number, so they may arrive in any order. There are 256
// slots so that the number byte can index them directly; slot 0 stays empty. The first accepted
// chunk fixes count, and bad is never cleared: one cut, repeated or inconsistent chunk spoils the
// whole profile.
struct IccState {
  std::array<std::optional<Bytes>, 256> slots{};
  std::size_t count = 0;
  bool seen = false;
  bool bad = false;

  void add(const Segment& seg) {
    seen = true;
    const Bytes p = seg.payload;
    if (seg.cut || p.size() < 14) {
      bad = true;
      return;
    }
    const std::size_t seq = p[12], n = p[13];
    if (seq == 0 || seq > n || (count != 0 && n != count) || slots[seq]) {
      bad = true;
      return;
    }
    slots[seq] = p.subspan(14);
    count = n;
  }

  // The joined profile, or none (broken) when chunks were seen but do not form one.
  std::optional<ByteVector> finish(bool& broken) const {
    // No chunks at all leaves broken untouched, so a JPEG without a profile is not reported as
    // damaged.
    if (!seen) return std::nullopt;
    std::size_t length = 0;
    bool gap = false;
    for (std::size_t i = 1; i <= count; ++i) {
      if (!slots[i])
        gap = true;
      else
        length += slots[i]->size();
    }
    if (gap || bad || count == 0 || length > count * kIccChunkMax) {
      broken = true;
      return std::nullopt;
    }
    ByteVector out;
    out.reserve(length);
    for (std::size_t i = 1; i <= count; ++i)
      out.insert(out.end(), slots[i]->begin(), slots[i]->end());
    return out;
  }
};

// One piece of an Extended XMP packet: data belongs at offset within a whole of full_length bytes.
// guid and data point into the scanned stream.
struct ExtendedChunk {
  Bytes guid;
  std::uint32_t full_length = 0;
  std::uint32_t offset = 0;
  Bytes data;
};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The GUID named by the main packet's xmpNote:HasExtendedXMP, upper-cased, when usable.
std::optional<std::string> referenced_guid(const std::optional<std::string>& xmp) {
  if (!xmp) return std::nullopt;
  const auto packet = parse_xmp_packet(*xmp);
  if (!packet) return std::nullopt;
  const auto it = packet->properties.find("xmpNote:HasExtendedXMP");
  // Anything but a single value of 32 hex digits counts as no reference, which sends the scan to
  // join_fallback.
  if (it == packet->properties.end() || it->second.size() != 1) return std::nullopt;
  const std::string& v = it->second.front();
  if (v.size() != 32 || !std::all_of(v.begin(), v.end(), is_hex)) return std::nullopt;
  return text::ascii_upper(v);
}

// Walks the stream again for the chunks of the named GUID. The outcome is all or nothing: either
// the packet and its GUID are set, or only the error text.
void join_by_reference(Bytes s, const std::string& guid, ContainerMetadata& out) {
  std::vector<ExtendedChunk> accepted;
  std::optional<std::string> error;
  std::size_t total = 0;
  walk(s, true, [&](const Segment& seg) {
    // The callback cannot stop the walk, so after an error it passes over the remaining segments
    // and the first error is kept.
    if (error || seg.code != 0xE1) return;
    const Bytes p = seg.payload;
    if (p.size() < 35 || !starts_with(p, EXTENDED_XMP_APP1_ID) || p.size() - 35 < 32) return;
    // Other GUIDs are skipped before the checks below, so a damaged chunk of another packet causes
    // no error.
    if (!text::iequals_ascii(as_chars(p.subspan(35, 32)), guid)) return;
    if (seg.cut) {
      error = "Extended XMP APP1 segment is truncated";
      return;
    }
    if (p.size() - 35 < 40) {
      error = "Extended XMP APP1 header is truncated";
      return;
    }
    ExtendedChunk c{p.subspan(35, 32), be32(p, 67), be32(p, 71), p.subspan(75)};
    if (!accepted.empty() && c.full_length != accepted.front().full_length) {
      error = "Extended XMP chunks declare different full lengths";
      return;
    }
    // Both the declared and the collected size are limited while chunks arrive, before any memory
    // is spent on joining.
    total += c.data.size();
    if (c.full_length > kExtendedXmpLimit || total > kExtendedXmpLimit) {
      error = "Extended XMP is larger than 16 MiB";
      return;
    }
    if (accepted.size() >= kExtendedXmpMaxChunks) {
      error = "Extended XMP has too many chunks";
      return;
    }
    accepted.push_back(c);
  });
  if (!error && accepted.empty()) error = "the referenced Extended XMP is missing";
  std::string joined;
  if (!error) {
    std::stable_sort(accepted.begin(), accepted.end(),
                     [](const auto& a, const auto& b) { return a.offset < b.offset; });
    // Each chunk must start where the text so far ends. Offsets 0 and 65400 with 65400 and 100
    // bytes join to 65500, which must equal the declared full length; a second offset of 65000
    // would be an overlap.
    for (const auto& c : accepted) {
      if (c.offset != joined.size()) {
        error = "Extended XMP chunks have a gap, an overlap or a repeated offset";
        break;
      }
      joined.append(as_chars(c.data));
    }
  }
  if (!error && (joined.empty() || joined.size() != accepted.front().full_length))
    error = "Extended XMP chunks do not cover their declared full length";
  if (!error && !text::is_utf8(joined)) error = "Extended XMP is not UTF-8";
  if (error) {
    out.extended_xmp_error = std::move(error);
    return;
  }
  out.extended_xmp = std::move(joined);
  out.extended_xmp_guid = guid;
}

// Used when the main packet names no usable GUID. Joins whatever chunks exist in offset order and
// tolerates gaps and mixed GUIDs, but reports a GUID only when all chunks agree and cover the
// declared length without a break. chunks must not be empty, since front() is read.
void join_fallback(std::vector<ExtendedChunk> chunks, ContainerMetadata& out) {
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const auto& a, const auto& b) { return a.offset < b.offset; });
  bool uniform = true;
  std::uint64_t covered = 0;
  std::string joined;
  for (const auto& c : chunks) {
    const auto& first = chunks.front();
    if (!std::equal(c.guid.begin(), c.guid.end(), first.guid.begin(), first.guid.end()) ||
        c.full_length != first.full_length || c.offset != covered)
      uniform = false;
    covered += c.data.size();
    joined.append(as_chars(c.data));
  }
  if (uniform && covered == chunks.front().full_length)
    out.extended_xmp_guid = text::decode_lossy(as_chars(chunks.front().guid));
  out.extended_xmp = text::decode_lossy(joined);
}

}  // namespace

std::optional<ByteVector> iptc_from_psir(Bytes b) {
  std::size_t i = 0;
  while (b.size() - i >= 12 && starts_with(b.subspan(i), "8BIM")) {
    const unsigned id = (unsigned{b[i + 4]} << 8) | b[i + 5];
    // The name is a length byte plus text, padded to an even total, which equals (length & ~1) +
    // 2: a length of 3 takes 4 bytes. With 4 bytes of signature and 2 of id before it, the size
    // field lies at name + 8 and the data at name + 12.
    const std::size_t name = b[i + 6] & ~std::size_t{1};
    if (b.size() - i < name + 12) return std::nullopt;
    const std::size_t size = be32(b, i + name + 8);
    const std::size_t data = i + name + 12;
    if (size > b.size() - data) return std::nullopt;
    if (id == 0x0404) return copy(b.subspan(data, size));
    // Odd-sized data is followed by a pad byte. If that byte is missing, i passes the end by one,
    // and the check keeps b.size() - i from wrapping.
    i = data + size + (size & 1);
    if (i > b.size()) return std::nullopt;
  }
  return std::nullopt;
}

SegmentScan scan_jpeg_segments(Bytes s, ScanMode mode) {
  SegmentScan scan;
  ContainerMetadata& blobs = scan.blobs;
  JpegMetadata& facts = scan.facts;
  const bool strict = mode == ScanMode::Strict;
  if (s.size() < 2 || s[0] != 0xFF || s[1] != 0xD8) return scan;
  IccState icc;
  std::vector<ExtendedChunk> extended;
  const WalkEnd end = walk(s, strict, [&](const Segment& seg) {
    const Bytes p = seg.payload;
    const std::uint8_t code = seg.code;
    // Frame headers use C0..CF except C4, C8 and CC. The first one that gives a nonzero component
    // count is kept; later ones are ignored.
    if (!strict && code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      if (p.size() >= 6 && facts.components == 0) {
        facts.sample_precision = p[0];
        facts.sof_marker = code;
        facts.height = (std::uint32_t{p[1]} << 8) | p[2];
        facts.width = (std::uint32_t{p[3]} << 8) | p[4];
        facts.components = p[5];
      }
      return;
    }
    if (code == 0xE1) {
      if (!strict && facts.app1_count != 0xFFFFFFFFu) ++facts.app1_count;
      if (!strict && !blobs.exif && p.size() >= 6 &&
          starts_with(p, std::string_view{"Exif\0\0", 6})) {
        // Position of the TIFF data in the file: 2 marker bytes, 2 length bytes and the 6-byte
        // identifier make 10. mpf_offset below adds 4 + 4 in the same way.
        facts.exif_offset = seg.pos + 10;
        blobs.exif = copy(p.subspan(6));
      } else if (strict && !blobs.exif && p.size() >= 5 &&
                 starts_with(p, std::string_view{"Exif\0", 5})) {
        // Strict mode leaves the sixth byte unchecked. A payload that ends with the identifier
        // stores an empty block, which still keeps later Exif segments out.
        blobs.exif = p.size() <= 6 ? ByteVector{} : copy(p.subspan(6));
      } else if (!blobs.xmp && p.size() >= 29 && starts_with(p, XMP_APP1_ID)) {
        blobs.xmp = text::decode_lossy(as_chars(p.subspan(29)));
      } else if (strict && p.size() >= 75 && starts_with(p, EXTENDED_XMP_APP1_ID)) {
        // The 75 header bytes are 35 of identifier, 32 of GUID and two 4-byte numbers.
        extended.push_back({p.subspan(35, 32), be32(p, 67), be32(p, 71), p.subspan(75)});
      }
      return;
    }
    if (code == 0xE2) {
      if (!strict && !facts.mpf && p.size() >= 4 && starts_with(p, std::string_view{"MPF\0", 4})) {
        facts.mpf_offset = seg.pos + 8;
        facts.mpf = copy(p.subspan(4));
      } else if (!strict && !facts.gain_map && p.size() >= 28 &&
                 starts_with(p, std::string_view{"urn:iso:std:iso:ts:21496:-1\0", 28})) {
        facts.gain_map = copy(p.subspan(28));
      } else if (p.size() >= 12 && starts_with(p, std::string_view{"ICC_PROFILE\0", 12})) {
        icc.add(seg);
      }
      return;
    }
    if (code == 0xED && strict && !blobs.iptc && p.size() >= 14 &&
        starts_with(p, std::string_view{"Photoshop 3.0\0", 14})) {
      // If no IPTC resource is found the field stays empty, so the next Photoshop segment gets its
      // turn.
      blobs.iptc = iptc_from_psir(p.subspan(14));
      return;
    }
    if (code == 0xEE && !strict && p.size() >= 12 && starts_with(p, "Adobe")) {
      facts.adobe_seen = true;
      facts.adobe_transform = p[11];
    }
  });
  facts.markers_ok = end.markers_ok;
  // The component count follows the scan header's length bytes; 0 stands for a stream that ends
  // before it.
  if (!strict && end.sos) facts.scan_components = *end.sos + 4 < s.size() ? s[*end.sos + 4] : 0;
  blobs.icc_profile = icc.finish(facts.icc_broken);
  // Has to wait for the end of the walk, because the main packet that names the GUID may come
  // after its extended chunks.
  if (strict && !extended.empty()) {
    if (const auto guid = referenced_guid(blobs.xmp))
      join_by_reference(s, *guid, blobs);
    else
      join_fallback(std::move(extended), blobs);
  }
  return scan;
}

ContainerMetadata jpeg_blobs(Bytes s) {
  ContainerMetadata out = scan_jpeg_segments(s, ScanMode::Strict).blobs;
  out.truncated = false;
  return out;
}

std::optional<JpegMetadata> read_jpeg(Bytes s) {
  if (s.size() < 2 || s[0] != 0xFF || s[1] != 0xD8) return std::nullopt;
  SegmentScan scan = scan_jpeg_segments(s, ScanMode::Lenient);
  // Only an impossible segment length rejects the file; a cut segment or a missing scan does not.
  if (!scan.facts.markers_ok) return std::nullopt;
  JpegMetadata out = std::move(scan.facts);
  out.exif = std::move(scan.blobs.exif);
  out.icc_profile = std::move(scan.blobs.icc_profile);
  if (scan.blobs.xmp) {
    std::string x = std::move(*scan.blobs.xmp);
    while (!x.empty() && x.back() == '\0') x.pop_back();
    out.xmp = std::move(x);
  }
  return out;
}

}  // namespace tovira_metadata::container
