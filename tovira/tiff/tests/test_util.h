// Small builders for the TIFF tests: hand-placed classic directories for streams the writer
// would never produce (loops, shared directories, lying counts), and in-memory directories.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tovira/tiff/tiff.h"
#include "tovira/tiff/writer.h"

namespace tiff_test {

using tovira_tiff::Bytes;

struct RawEntry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::uint32_t value;  // offset, or an inline LONG/SHORT (little-endian placement)
};

// A classic little- or big-endian stream of a fixed size, filled with zeros.
struct RawTiff {
  std::vector<std::uint8_t> b;
  bool be = false;

  explicit RawTiff(std::size_t size, std::uint32_t first = 8, bool big_endian = false)
      : b(size, 0), be(big_endian) {
    b[0] = b[1] = be ? 'M' : 'I';
    u16(2, 42);
    u32(4, first);
  }
  void u16(std::size_t at, std::uint16_t v) {
    for (int k = 0; k < 2; ++k) b[at + k] = std::uint8_t(v >> (be ? 8 * (1 - k) : 8 * k));
  }
  void u32(std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = std::uint8_t(v >> (be ? 8 * (3 - k) : 8 * k));
  }
  void bytes(std::size_t at, const std::string& s) { std::copy(s.begin(), s.end(), b.begin() + at); }
  // A directory at `at` holding `entries` as given (count taken from the list unless `stored`).
  void dir(std::size_t at, std::initializer_list<RawEntry> entries, std::uint32_t next = 0,
           int stored = -1) {
    u16(at, static_cast<std::uint16_t>(stored < 0 ? int(entries.size()) : stored));
    std::size_t p = at + 2;
    for (const auto& e : entries) {
      u16(p, e.tag);
      u16(p + 2, e.type);
      u32(p + 4, e.count);
      u32(p + 8, e.value);
      p += 12;
    }
    if (p + 4 <= b.size()) u32(p, next);
  }
  Bytes span() const { return b; }
};

// A directory whose entries are the given values, sorted by tag.
inline tovira_tiff::Ifd make_ifd(
    std::initializer_list<std::pair<std::uint16_t, tovira_tiff::TiffValue>> values) {
  tovira_tiff::Ifd ifd;
  for (const auto& [tag, v] : values) ifd.entries.push_back({v, 0, tag});
  std::sort(ifd.entries.begin(), ifd.entries.end(),
            [](const auto& a, const auto& c) { return a.tag < c.tag; });
  return ifd;
}

inline tovira_tiff::TiffEntry entry_of(tovira_tiff::TiffValue v, std::uint16_t tag = 1) {
  return {std::move(v), 0, tag};
}

inline std::vector<std::uint8_t> write_one(const tovira_tiff::writer::IfdBuilder& b,
                                           tovira_tiff::writer::WriteOptions o = {}) {
  auto w = tovira_tiff::writer::write_tiff(o, std::span(&b, 1));
  return w ? std::move(*w) : std::vector<std::uint8_t>{};
}

}  // namespace tiff_test
