// A test-side CR3 writer: an ISO base media file with the "crx " brand, a movie box holding the
// Canon uuid box (CMT1, CMT3) and one track per entry (CRAW with CMP1 and a sensor box, a JPEG
// CRAW, or a CTMD timed-metadata track), each with a one-sample table into a closing mdat box.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tovira/metadata/cr3.h"

namespace cr3_test {

using Bytes = std::vector<std::uint8_t>;
using Cmp1 = tovira_metadata::container::Cr3Cmp1;

inline void put16(Bytes& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}
inline void put_le32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

inline Bytes box(const char* type, const Bytes& payload) {
  Bytes b;
  put32(b, std::uint32_t(payload.size() + 8));
  b.insert(b.end(), type, type + 4);
  append(b, payload);
  return b;
}

// The CMP1 payload of a description; `extended` sets byte 32 bit 7 with a valid extended
// header, `median_bits` adds byte 56's 0x40 with a median bit depth at byte 84.
inline Bytes cmp1_payload(const Cmp1& c, bool extended = false, bool median_bits = false) {
  Bytes p;
  put16(p, 0);
  put16(p, 48 + (extended ? 36 : 0));
  put16(p, c.codec_version);
  put16(p, 0);
  put32(p, c.width);
  put32(p, c.height);
  put32(p, c.tile_width);
  put32(p, c.tile_height);
  p.push_back(c.bit_depth);
  p.push_back(std::uint8_t((c.plane_count << 4) | c.cfa_layout));
  p.push_back(std::uint8_t((c.coding_mode << 4) | c.coding_levels));
  p.push_back(c.layout_flags);
  put32(p, c.header_value);
  p.resize(52 + (extended ? 36 : 0), 0);
  if (extended) {
    p[32] |= 0x80;
    p[52] = 0, p[53] = 0, p[54] = 0, p[55] = 33;
    if (median_bits) p[56] |= 0x40, p[84] = 14;
  }
  return p;
}

// IAD1: sensor size, type (2 adds the two optional rectangles), rectangles as edges.
inline Bytes iad1_payload(std::uint16_t w, std::uint16_t h, std::array<std::uint16_t, 4> a,
                          std::array<std::uint16_t, 4> b,
                          std::optional<std::array<std::array<std::uint16_t, 4>, 2>> cd = std::nullopt) {
  Bytes p;
  put32(p, 0);
  put16(p, w);
  put16(p, h);
  put16(p, 0);
  put16(p, cd ? 2 : 1);
  put32(p, 0);
  for (auto v : a) put16(p, v);
  for (auto v : b) put16(p, v);
  if (cd)
    for (const auto& r : *cd)
      for (auto v : r) put16(p, v);
  return p;
}

// One CTMD sample: records of (type, [(tag, TIFF bytes)]).
inline Bytes ctmd_sample(const std::vector<std::pair<std::uint16_t, std::vector<std::pair<std::uint32_t, Bytes>>>>& records) {
  Bytes s;
  for (const auto& [type, entries] : records) {
    Bytes r;
    for (const auto& [tag, tiff] : entries) {
      put_le32(r, std::uint32_t(tiff.size() + 8));
      put_le32(r, tag);
      append(r, tiff);
    }
    put_le32(s, std::uint32_t(r.size() + 12));
    s.push_back(std::uint8_t(type));
    s.push_back(std::uint8_t(type >> 8));
    s.resize(s.size() + 6, 0);
    append(s, r);
  }
  return s;
}

struct Track {
  enum class Kind { Raw, Jpeg, Ctmd } kind = Kind::Raw;
  std::uint16_t width = 0, height = 0;  // of the CRAW entry
  std::optional<Bytes> cmp1;            // payload
  std::optional<Bytes> iad1;            // payload
  Bytes sample;
  std::optional<std::uint64_t> offset_override;  // a sample placed elsewhere
};

struct File {
  std::vector<Track> tracks;
  std::optional<Bytes> cmt1, cmt3;
};

inline Bytes entry_box(const Track& t) {
  if (t.kind == Track::Kind::Ctmd) return box("CTMD", Bytes(8, 0));
  Bytes p(82, 0);
  p[24] = std::uint8_t(t.width >> 8), p[25] = std::uint8_t(t.width);
  p[26] = std::uint8_t(t.height >> 8), p[27] = std::uint8_t(t.height);
  if (t.kind == Track::Kind::Jpeg) append(p, box("JPEG", Bytes(4, 0)));
  if (t.cmp1) append(p, box("CMP1", *t.cmp1));
  if (t.iad1) {
    Bytes cdi(4, 0);
    append(cdi, box("IAD1", *t.iad1));
    append(p, box("CDI1", cdi));
  }
  return box("CRAW", p);
}

inline Bytes trak(const Track& t, std::uint64_t offset) {
  Bytes stsd(4, 0);
  put32(stsd, 1);
  append(stsd, entry_box(t));
  Bytes stsz(4, 0);
  put32(stsz, 0);
  put32(stsz, 1);
  put32(stsz, std::uint32_t(t.sample.size()));
  Bytes stsc(4, 0);
  put32(stsc, 1);
  put32(stsc, 1), put32(stsc, 1), put32(stsc, 1);
  Bytes co64(4, 0);
  put32(co64, 1);
  put32(co64, std::uint32_t(offset >> 32));
  put32(co64, std::uint32_t(offset));
  Bytes stbl = box("stsd", stsd);
  append(stbl, box("stsz", stsz));
  append(stbl, box("stsc", stsc));
  append(stbl, box("co64", co64));
  return box("trak", box("mdia", box("minf", box("stbl", stbl))));
}

inline Bytes write(const File& f) {
  static constexpr std::uint8_t kCanonUuid[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                                  0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
  Bytes ftyp{'c', 'r', 'x', ' ', 0, 0, 0, 1, 'c', 'r', 'x', ' ', 'i', 's', 'o', 'm'};
  ftyp = box("ftyp", ftyp);
  const auto moov_with = [&](const std::vector<std::uint64_t>& offsets) {
    Bytes canon(kCanonUuid, kCanonUuid + 16);
    if (f.cmt1) append(canon, box("CMT1", *f.cmt1));
    if (f.cmt3) append(canon, box("CMT3", *f.cmt3));
    Bytes moov = box("uuid", canon);
    for (std::size_t i = 0; i < f.tracks.size(); ++i) append(moov, trak(f.tracks[i], offsets[i]));
    return box("moov", moov);
  };
  std::vector<std::uint64_t> offsets(f.tracks.size(), 0);
  const std::uint64_t data_start = ftyp.size() + moov_with(offsets).size() + 8;
  Bytes mdat;
  for (std::size_t i = 0; i < f.tracks.size(); ++i) {
    offsets[i] = f.tracks[i].offset_override ? *f.tracks[i].offset_override : data_start + mdat.size();
    append(mdat, f.tracks[i].sample);
  }
  Bytes out = ftyp;
  append(out, moov_with(offsets));
  append(out, box("mdat", mdat));
  return out;
}

}  // namespace cr3_test
