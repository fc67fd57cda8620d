// JPEG metadata segments: one marker walk over the segments before the first scan that collects
// EXIF and XMP (APP1), Extended XMP split over many APP1 segments, ICC profiles split over APP2
// chunks, IPTC inside the Photoshop resources of APP13, and for the still-image decoders the
// frame header, MPF index, gain-map metadata and the Adobe transform flag. Strict mode serves the
// metadata readers (stops at the first stray byte), lenient mode the decoders (skips stray bytes).
// Also home of ContainerMetadata, the blob record every metadata container path returns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovira_metadata::container {

using Bytes = std::span<const std::uint8_t>;
using ByteVector = std::vector<std::uint8_t>;

// The raw metadata blobs of one photo file. An empty vector differs from an absent one.
struct ContainerMetadata {
  std::optional<ByteVector> exif;  // TIFF form, no "Exif" prefix
  std::optional<std::string> xmp;  // UTF-8, invalid sequences replaced
  std::optional<std::string> extended_xmp;
  std::optional<std::string> extended_xmp_guid;
  std::optional<ByteVector> icc_profile;
  std::optional<ByteVector> iptc;
  std::optional<std::string> extended_xmp_error;
  bool truncated = false;  // PNG and WebP only

  friend bool operator==(const ContainerMetadata&, const ContainerMetadata&) = default;
};

// What the still-image decoders need of a JPEG stream.
struct JpegMetadata {
  std::optional<ByteVector> exif;
  std::optional<std::string> xmp;  // trailing NULs removed
  std::optional<ByteVector> icc_profile;
  std::optional<ByteVector> gain_map;
  std::uint64_t mpf_offset = 0;  // file offset of the MPF TIFF header, 0 when none
  std::optional<ByteVector> mpf;
  std::uint64_t exif_offset = 0;  // file offset of the EXIF TIFF header, 0 when none
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t app1_count = 0;  // saturating
  bool adobe_seen = false;
  std::uint8_t adobe_transform = 0;
  bool icc_broken = false;
  bool markers_ok = true;  // no segment had a length field below 2
  std::uint8_t components = 0;
  std::uint8_t sample_precision = 0;
  std::uint8_t sof_marker = 0;
  std::uint8_t scan_components = 0;

  friend bool operator==(const JpegMetadata&, const JpegMetadata&) = default;
};

enum class ScanMode : std::uint8_t { Strict, Lenient };

struct SegmentScan {
  ContainerMetadata blobs;  // strict: every member; lenient: exif, xmp, icc_profile only
  JpegMetadata facts;       // lenient facts; strict fills icc_broken and markers_ok
};

// The APP1 identifiers of XMP and Extended XMP as the XMP standard fixes them, NUL included
// (29 and 35 bytes).
inline constexpr std::string_view XMP_APP1_ID{"http://ns.adobe.com/xap/1.0/\0", 29};
inline constexpr std::string_view EXTENDED_XMP_APP1_ID{"http://ns.adobe.com/xmp/extension/\0", 35};

SegmentScan scan_jpeg_segments(Bytes stream, ScanMode mode);
// Strict walk; every member absent when the stream does not begin with FF D8.
ContainerMetadata jpeg_blobs(Bytes stream);
// Lenient walk; none without FF D8 or when a segment length field is below 2.
std::optional<JpegMetadata> read_jpeg(Bytes stream);
// The first 0x0404 (IPTC-NAA) resource of a Photoshop image-resource sequence.
std::optional<ByteVector> iptc_from_psir(Bytes resources);

}  // namespace tovira_metadata::container
