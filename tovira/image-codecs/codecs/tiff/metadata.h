// The metadata of a flat TIFF: ICC profile, XMP, resolution, the seven text tags, the two
// Photoshop blocks and a freshly built, self-contained EXIF block holding the camera data of the
// first directory and its Exif and GPS directories. Nothing here fails: what does not read is
// left out.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "tovira/image-codecs/codecs/tiff/directory.h"

namespace tovira_image_codecs::tiff {

struct TiffMetadata {
  ImageMetadata metadata;
  std::optional<std::vector<std::uint8_t>> icc_profile;
};

TiffMetadata read_metadata(const TiffSource& source, const TiffPage& page);

struct PhotoshopBlocks {
  std::optional<std::vector<std::uint8_t>> resources;
  std::optional<std::vector<std::uint8_t>> layers;
};
PhotoshopBlocks find_photoshop_blocks(Bytes file);

struct CopiedField {
  std::uint16_t tag = 0, field_type = 0;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> value;  // raw, in the file's byte order
};
struct ExifTags {
  std::vector<CopiedField> ifd0, gps, exif;
};

CodecResult<TiffSource> exif_source(Bytes file);
ExifTags collect_exif_tags(const TiffSource& source);
std::vector<std::uint8_t> write_exif(const ExifTags& tags, bool little_endian);

}  // namespace tovira_image_codecs::tiff
