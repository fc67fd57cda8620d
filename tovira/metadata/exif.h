// The EXIF reader: an EXIF block, or any TIFF-based raw file, into the photo metadata record.
// Reads the camera, lens, exposure, date, position, orientation, size, rights and caption tags of
// IFD0 and the Exif and GPS directories, falls back to maker-note lens data where the standard
// tags are missing, merges the IPTC block and XMP packet stored in IFD0 by their precedence, and
// adds the Sony autofocus data. Best effort throughout once the TIFF stream has parsed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "tovira/metadata/record.h"
#include "tovira/tiff/tiff.h"

namespace tovira_metadata::exif {

enum class RefSign : std::uint8_t { Positive, Negative, Neither };

// read_metadata with the default limits; the empty record when the bytes do not parse.
PhotoMetadata read(std::span<const std::uint8_t> bytes);
std::expected<PhotoMetadata, tovira_tiff::TiffError> read_metadata(
    std::span<const std::uint8_t> bytes, const tovira_tiff::TiffLimits& limits);
// The directory tags, the Nikon lens data and the IPTC and XMP merges of a parsed stream.
PhotoMetadata fill_record(const tovira_tiff::Tiff& tiff);
// IFD0 Orientation (274) as stored, saturated to 65535.
std::optional<std::uint16_t> read_tags(std::span<const std::uint8_t> bytes);

std::optional<std::string> tag_text(const tovira_tiff::Ifd* dir, std::uint16_t tag);
std::optional<double> gps_degrees(const tovira_tiff::Ifd& gps, std::uint16_t tag);
RefSign gps_ref_sign(const tovira_tiff::Ifd& gps, std::uint16_t tag, char positive, char negative);
std::optional<std::string> panasonic_lens_model(std::span<const std::uint8_t> stream,
                                                const tovira_tiff::Tiff& tiff);
std::optional<std::uint32_t> trusted_iso(std::optional<std::uint32_t> iso,
                                         const tovira_tiff::Tiff& tiff);

}  // namespace tovira_metadata::exif
