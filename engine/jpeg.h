// JPEG input and the EXIF of exported photos: the decoder wrapper the engines decode with (with
// size and scan limits, so a hostile file cannot exhaust memory or time), the walk over a JPEG's
// metadata segments, the EXIF blocks of a photo (a JPEG's APP1 payloads or a whole TIFF-based
// raw), and the EXIF block written into an exported JPEG.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace engine::jpeg {

using Bytes = std::span<const std::uint8_t>;

struct DecodeOptions {
  bool rgba = true;                      // 4 bytes a pixel, else RGB
  std::uint32_t max_dimension = 16384;   // on width and on height
  std::uint32_t max_scans = 100;
};

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Decoded {
  std::vector<std::uint8_t> pixels;
  std::optional<Header> header;
};

// Baseline and progressive JPEG; the decoder's English message on failure.
std::expected<Decoded, std::string> decode_with_options(Bytes data, const DecodeOptions& options);

// APP1 "Exif", APP2 "ICC_PROFILE" and APP13 "Photoshop 3.0" segments before the first scan, each
// from the 0xFF of its marker through its payload, in file order.
std::vector<Bytes> segments(Bytes data);

// The TIFF-format EXIF payloads of the photo: the whole input for a TIFF-based file, else those
// of the APP1 "Exif" segments, in file order. Views into the input.
std::vector<Bytes> exif_blocks(Bytes data);

struct ExifFields {
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::uint16_t orientation = 1;
  std::optional<std::string> date;
  std::optional<std::string> sub_second;
  std::optional<std::string> serial;
  std::optional<std::uint32_t> iso;
};

// The EXIF TIFF block of an exported JPEG; PixelXDimension and PixelYDimension are left 0 for the
// encoder to fill.
std::vector<std::uint8_t> build_exif(const ExifFields& fields);

// The EXIF block for the export of a non-JPEG (TIFF-based raw) source, from its own tags.
std::optional<std::vector<std::uint8_t>> exif_from_source(Bytes source);

}  // namespace engine::jpeg
