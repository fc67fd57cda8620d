// The JPEG reader: an own marker walk that gathers JFIF density, EXIF, XMP, the ICC profile split
// over ICC_PROFILE chunks, Photoshop resources and the Adobe colour-transform marker; the choice
// between the standard decoder (8-bit Huffman frames) and the own decoder (arithmetic, 12-bit,
// lossless) by the first frame header; CMYK and YCCK normalised to plain CMYK with 0 = no ink;
// and the repair of JPEG streams cut short before a Samsung SEFT trailer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovira/image-codecs/image.h"

namespace tovira_image_codecs::jpeg {

struct JpegMarkerScan {
  std::optional<std::vector<std::uint8_t>> icc_profile;
  std::optional<std::vector<std::uint8_t>> exif;
  std::optional<std::string> xmp;
  std::optional<std::vector<std::uint8_t>> photoshop;
  bool frame_found = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t components = 0;
  std::uint8_t precision = 0;
  std::uint8_t scan_components = 0;
  std::uint64_t coefficient_bytes = 0;
  std::optional<std::pair<float, float>> resolution;
  bool adobe = false;
  bool adobe_transform_present = false;
  std::uint8_t adobe_transform = 0;
};

enum class ScanStatus : std::uint8_t { Complete = 0, NoEndMarker = 1, NoScanData = 2 };

struct ScanMeasure {
  ScanStatus status = ScanStatus::NoScanData;
  std::uint64_t scan_bytes = 0;
};

struct FrameKind {
  std::uint8_t marker = 0;
  std::uint8_t precision = 0;
};

ScanMeasure measure_scan_data(Bytes bytes, bool strict);
JpegMarkerScan scan_markers(Bytes bytes);
// The first frame header's marker code and sample precision; none when no frame header comes
// before the first scan or the stream is not a JPEG.
std::optional<FrameKind> frame_kind(Bytes bytes);

CodecResult<CodecImage> decode_own(Bytes bytes, std::uint64_t max_pixels, std::uint64_t max_alloc,
                                   const JpegMarkerScan& scan, bool truncated,
                                   std::uint64_t scan_bytes);

// The JPEG case of decode_by_format.
CodecResult<CodecImage> decode(Bytes bytes, const DecodeLimits& limits);

// Takes the rows of an 8-bit gray or RGB image from the standard decoder one by one, so that no
// buffer of the whole image is made. `begin` sees the size and layout before the first row and
// may decline, and the image then comes back whole as usual; `row` gets rows 0..height-1 in
// order, width x channels samples each. An image whose rows went to the sink comes back with
// everything but its pixels (left empty); a decode that fails after some rows fails as usual.
struct RowSink {
  std::function<bool(std::uint32_t width, std::uint32_t height, ColorLayout layout)> begin;
  std::function<void(std::uint32_t y, const std::uint8_t* row)> row;
};
// decode with the rows offered to the sink first; the checks and results are decode's.
CodecResult<CodecImage> decode(Bytes bytes, const DecodeLimits& limits, const RowSink& sink);

}  // namespace tovira_image_codecs::jpeg

namespace tovira_image_codecs {
// The input unchanged (none) or the repaired stream.
std::optional<std::vector<std::uint8_t>> read_samsung_trailer(Bytes bytes);
}  // namespace tovira_image_codecs
