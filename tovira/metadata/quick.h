// Quick readers for the still-image decoders: the EXIF orientation, print resolution, embedded
// thumbnail position and Adobe RGB flag read straight from bytes without a TIFF model or XML
// parser, and rewriters that reset the orientation in EXIF and XMP after the pixels were turned
// upright. Every access is checked against the buffer; each answers a neutral value (none,
// orientation 1, the input unchanged) instead of failing, and the rewriters copy only when a
// value actually changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovira_metadata {

using Bytes = std::span<const std::uint8_t>;

// Pixels per inch (x, y).
using Resolution = std::pair<float, float>;

// Byte ranges (offset, length) of the values of a property written as an attribute or as an
// element's text, in text order; no entity decoding, no namespace resolution.
std::vector<std::pair<std::size_t, std::size_t>> xmp_text_values(std::string_view text,
                                                                 std::string_view name);
// A decimal or a fraction of two decimals.
std::optional<double> parse_rational_text(std::string_view text);

namespace exif {

struct ExifBasics {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> thumbnail;  // IFD1 JPEG (offset, length)
  std::optional<std::uint16_t> orientation;                          // 1..8
  bool adobe_rgb = false;  // ColorSpace uncalibrated with Interoperability index "R03"
};

struct ClassicEntry {
  std::uint64_t value_pos = 0;  // position of the 4-byte value field
  std::uint32_t count = 0;
  std::uint16_t tag = 0;
  std::uint16_t field_type = 0;
};

struct ClassicIfd {
  std::vector<ClassicEntry> entries;  // stored order
  std::uint32_t next = 0;
};

struct Ifd0Location {
  std::uint64_t first_entry = 0;
  std::uint64_t count = 0;
  std::uint8_t entry_size = 12;  // 12 classic, 20 BigTIFF
  bool big_endian = false;
  bool bigtiff = false;
};

// Of a bare classic TIFF stream (no "Exif" prefix removed); all empty when unusable.
ExifBasics read_ifd0_basic(Bytes stream);
// At most 4096 entries; none when the count or any entry lies outside the stream.
std::optional<ClassicIfd> read_classic_ifd(Bytes stream, bool big_endian, std::uint64_t offset);
std::optional<Ifd0Location> locate_ifd0(Bytes stream);

// The functions below take an EXIF block: a TIFF stream, optionally behind "Exif" 00 00.
// Orientation 1..8; 1 whenever anything is missing or invalid.
std::uint16_t orientation(Bytes block);
// None when the block is to be kept as it is; else a copy whose IFD0 orientation is 1.
std::optional<std::vector<std::uint8_t>> reset_orientation(Bytes block);
std::optional<Resolution> resolution(Bytes block);

}  // namespace exif

namespace xmp {

// None when the text is to be kept as it is; else a copy with every tiff:Orientation value 1.
std::optional<std::string> reset_orientation(std::string_view text);
std::optional<Resolution> resolution(std::string_view text);

}  // namespace xmp

namespace psir {

// The ResolutionInfo (0x03ED) resource of a Photoshop image-resource block, as stored.
std::optional<Resolution> resolution_info(Bytes block);

}  // namespace psir
}  // namespace tovira_metadata
