// Builds Photoshop documents byte by byte for the tests: header, colour-mode data, resource
// blocks, an optional layer and mask section and the merged image, raw or PackBits-packed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace psd_test {

using Buf = std::vector<std::uint8_t>;

inline void put(Buf& b, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
}
inline void put(Buf& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
inline void put(Buf& b, const Buf& more) { b.insert(b.end(), more.begin(), more.end()); }

inline Buf resource(std::uint16_t id, const Buf& data, std::string_view sig = "8BIM") {
  Buf b;
  put(b, sig);
  put(b, id, 2);
  put(b, 0, 2);  // empty name and its pad
  put(b, data.size(), 4);
  put(b, data);
  if (data.size() % 2) b.push_back(0);
  return b;
}

// The smallest PackBits form of one row: literal runs of at most 128 bytes.
inline Buf pack_row(const std::uint8_t* row, std::size_t n) {
  Buf out;
  for (std::size_t i = 0; i < n; i += 128) {
    const std::size_t k = std::min<std::size_t>(128, n - i);
    out.push_back(std::uint8_t(k - 1));
    out.insert(out.end(), row + i, row + i + k);
  }
  return out;
}

struct Doc {
  std::uint16_t version = 1;
  std::uint16_t channels = 3;
  std::uint32_t width = 2, height = 2;
  std::uint16_t depth = 8;
  std::uint16_t mode = 3;
  Buf color_data;
  Buf resources;
  Buf layer_mask;  // the section's content (its length field is written here)
  std::uint16_t compression = 0;
  std::vector<Buf> planes;  // one per channel, rows of width x sample bytes

  Buf header() const {
    Buf b;
    put(b, "8BPS");
    put(b, version, 2);
    put(b, 0, 6);
    put(b, channels, 2);
    put(b, height, 4);
    put(b, width, 4);
    put(b, depth, 2);
    put(b, mode, 2);
    return b;
  }

  Buf bytes() const {
    Buf b = header();
    put(b, color_data.size(), 4);
    put(b, color_data);
    put(b, resources.size(), 4);
    put(b, resources);
    put(b, layer_mask.size(), version == 2 ? 8 : 4);
    put(b, layer_mask);
    put(b, compression, 2);
    if (compression == 1) {
      const std::size_t row = planes.empty() ? 0 : planes[0].size() / height;
      std::vector<Buf> rows;
      for (const Buf& p : planes)
        for (std::uint32_t r = 0; r < height; ++r) rows.push_back(pack_row(p.data() + r * row, row));
      for (const Buf& r : rows) put(b, r.size(), version == 2 ? 4 : 2);
      for (const Buf& r : rows) put(b, r);
    } else {
      for (const Buf& p : planes) put(b, p);
    }
    return b;
  }
};

}  // namespace psd_test
