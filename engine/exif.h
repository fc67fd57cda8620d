// The few EXIF facts the engines need without decoding a photo: capture time to the millisecond
// with the body serial, orientation and ISO. Every reader walks the photo's EXIF blocks with the
// classic TIFF layout, checks every offset against the block and answers absent (orientation 1)
// for truncated, malformed or foreign data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace engine::exif {

using Bytes = std::span<const std::uint8_t>;

struct CaptureStamp {
  // Milliseconds since 1970-01-01 of the camera's wall clock read as UTC.
  std::optional<std::int64_t> time;
  std::optional<std::string> serial;
};

CaptureStamp capture_time(Bytes photo);
std::uint16_t orientation(Bytes photo);
std::optional<std::uint32_t> iso(Bytes photo);

// The text of the IFD entry at byte position pos of the block.
std::optional<std::string> ascii_entry(Bytes block, std::size_t pos, bool big_endian);

std::optional<std::int64_t> parse_datetime(std::string_view date,
                                           std::optional<std::string_view> sub_second);

// text[start, end) as a decimal integer with an optional sign.
std::optional<std::int64_t> ascii_field(std::string_view text, std::size_t start, std::size_t end);

// --- the TIFF walk the readers share ---

struct Block {
  Bytes bytes;
  bool big_endian = false;
};

// The block with its byte order, or none without a byte order mark or below 8 bytes.
std::optional<Block> open_block(Bytes bytes);
std::optional<std::uint16_t> u16_at(const Block& b, std::size_t pos);
std::optional<std::uint32_t> u32_at(const Block& b, std::size_t pos);
// Position of the first entry of IFD0 and its count; none when the count cannot be read.
std::optional<std::pair<std::size_t, std::uint16_t>> ifd0(const Block& b);
// Position of the first IFD entry with this tag lying wholly inside the block.
std::optional<std::size_t> find_entry(const Block& b, std::size_t first, std::uint16_t count,
                                      std::uint16_t tag);
// The Exif IFD (first entry, count) of a block, when IFD0 points to a readable one.
std::optional<std::pair<std::size_t, std::uint16_t>> exif_ifd(const Block& b);

}  // namespace engine::exif
