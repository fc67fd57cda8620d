// Test-side maker-note bytes: a header followed by one little-endian directory whose value
// offsets count from the start of the note (the Pentax "PENTAX " form and Samsung's plain note),
// or from `origin` bytes before it for a directory embedded in another note.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "tovira/tiff/tiff.h"

namespace raw_test {

inline std::vector<std::uint8_t> note_directory(std::string_view header,
                                                const std::map<std::uint16_t, tovira_tiff::TiffValue>& tags,
                                                std::uint64_t origin = 0) {
  std::vector<std::uint8_t> note(header.begin(), header.end());
  const std::size_t dir = note.size();
  note.resize(dir + 2 + 12 * tags.size() + 4, 0);
  const std::size_t data_at = note.size();
  std::vector<std::uint8_t> data;
  auto put = [&](std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) note[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
  };
  put(dir, tags.size(), 2);
  std::size_t at = dir + 2;
  for (const auto& [tag, value] : tags) {
    const std::vector<std::uint8_t> bytes = value.to_bytes(false);
    put(at, tag, 2);
    put(at + 2, value.field_type(), 2);
    put(at + 4, value.len(), 4);
    if (bytes.size() <= 4) {
      std::copy(bytes.begin(), bytes.end(), note.begin() + std::ptrdiff_t(at + 8));
    } else {
      put(at + 8, origin + data_at + data.size(), 4);
      data.insert(data.end(), bytes.begin(), bytes.end());
    }
    at += 12;
  }
  note.insert(note.end(), data.begin(), data.end());
  return note;
}

}  // namespace raw_test
