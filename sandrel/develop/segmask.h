// The segmentation mask record: a square grid of levels over a rectangle of the photo, carried as
// Base64 text of a raw DEFLATE stream and decoded only when a renderer asks for the grid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sandrel/develop/json_read.h"

namespace sandrel_develop {

// Base64 of a raw DEFLATE stream of side x side signed bytes, row by row. The rectangle
// (x0, y0, x1, y1) places the grid on the photo; absent means the whole photo. `grid` is kept
// when read and never written.
struct SegMask {
  std::uint32_t side = 0;
  std::string data;
  std::optional<std::array<double, 4>> rect;
  std::optional<std::uint32_t> grid;

  // One record from a member of a mask shape: an object ("side" required; "data" empty, "rect"
  // and "grid" absent when missing or null) or an array side, data, rect, grid. A null met
  // inside reads as a unit value.
  static json_read::Result<SegMask> deserialize(const json_read::Json& value);

  // The grid as side x side levels (each byte as a signed level times 0.125, -16 to 15.875), or
  // none when the side is outside 1..1024, the text is not Base64, the stream is broken or it
  // inflates to anything but side x side bytes. The record is not changed.
  static std::optional<std::vector<float>> decode_data(const SegMask& m);

  friend bool operator==(const SegMask&, const SegMask&) = default;
};

namespace segmask {

inline constexpr std::uint32_t kMaxSide = 1024;

// Standard Base64 (A-Z, a-z, 0-9, "+", "/"). Tab, line feed, form feed, carriage return and
// space are skipped anywhere; "=" may be followed only by more "=" and those spaces; the bits
// left in a final group of two or three characters are dropped, a lone final character fails.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// A raw DEFLATE stream (no zlib or gzip wrapper) inflated into exactly `size` bytes: none when
// the stream is broken or incomplete or gives more or fewer bytes; inflation stops at the limit
// and bytes after the end of the stream are ignored.
std::optional<std::vector<std::uint8_t>> inflate_exact(std::span<const std::uint8_t> stream,
                                                       std::size_t size);

}  // namespace segmask

}  // namespace sandrel_develop
