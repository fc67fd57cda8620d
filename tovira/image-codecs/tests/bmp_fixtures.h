// BMP files written byte by byte for tests.
#pragma once

#include <cstdint>
#include <vector>

namespace bmp_fixtures {

using Buffer = std::vector<std::uint8_t>;

struct BmpSpec {
  std::int32_t width = 2, height = 2;  // negative height: rows stored top-down
  std::uint16_t bpp = 24;
  std::uint32_t compression = 0;
  std::uint32_t header_size = 40;
  std::vector<std::uint32_t> masks;  // bit fields after the info header
  Buffer palette;                    // BGRA entries
  Buffer data;                       // pixel data as stored
  std::int32_t ppm_x = 2835, ppm_y = 2835;
};

inline void put32(Buffer& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

inline Buffer make_bmp(const BmpSpec& s) {
  Buffer b(14 + s.header_size, 0);
  b[0] = 'B';
  b[1] = 'M';
  put32(b, 14, s.header_size);
  put32(b, 18, std::uint32_t(s.width));
  put32(b, 22, std::uint32_t(s.height));
  b[26] = 1;
  b[28] = std::uint8_t(s.bpp);
  b[29] = std::uint8_t(s.bpp >> 8);
  put32(b, 30, s.compression);
  put32(b, 34, std::uint32_t(s.data.size()));
  put32(b, 38, std::uint32_t(s.ppm_x));
  put32(b, 42, std::uint32_t(s.ppm_y));
  put32(b, 46, std::uint32_t(s.palette.size() / 4));
  for (std::uint32_t m : s.masks) {
    b.resize(b.size() + 4);
    put32(b, b.size() - 4, m);
  }
  b.insert(b.end(), s.palette.begin(), s.palette.end());
  put32(b, 10, std::uint32_t(b.size()));
  b.insert(b.end(), s.data.begin(), s.data.end());
  put32(b, 2, std::uint32_t(b.size()));
  return b;
}

// A 4 x 3 RLE8 picture: palette 0 black, 1 red, 2 green, 3 blue. Bottom row: 2 red, 2 green;
// middle row: an absolute run blue, red, blue then end of line; a delta skips to the last pixel
// of the top row, which is green.
inline BmpSpec rle8_picture() {
  BmpSpec s;
  s.width = 4;
  s.height = 3;
  s.bpp = 8;
  s.compression = 1;
  s.palette = {0, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0};
  s.data = {2, 1, 2, 2, 0, 0,        // row 0
            0, 3, 3, 1, 3, 0, 0, 0,  // row 1: absolute run of 3 (padded), end of line
            0, 2, 3, 0,              // delta right 3
            1, 2, 0, 1};             // green, end of bitmap
  return s;
}

}  // namespace bmp_fixtures
