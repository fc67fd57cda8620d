// sandrel/develop/embedded_xmp.h -- the engine's own view of an image file's metadata. One record
// is built from the file's EXIF block, IPTC block and XMP packet with a fixed precedence (EXIF
// first, IPTC fills gaps, the XMP values people edit win, then XMP fills what is still missing),
// and face regions that the packet recorded against the stored, unrotated image are turned into
// the displayed orientation. XMP packets are parsed with the program's own namespace registered,
// so that its develop settings element is found whatever prefix a packet declares for it. The
// container, EXIF, IPTC and XMP parsing is tovira/metadata's; this module chooses the blocks,
// combines the records and corrects the regions. Nothing here keeps state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovira/metadata/record.h"
#include "tovira/metadata/xmp_packet.h"
#include "tovira/metadata/xmp_tree.h"

namespace sandrel_develop::embedded_xmp {

using Bytes = std::span<const std::uint8_t>;

// The orientation field's value when no source recorded one.
inline constexpr std::uint8_t NO_ORIENTATION = 255;

// The fields of tovira_metadata::PhotoMetadata in the same order and meaning, except that the
// orientation is a plain byte: EXIF orientation minus one (0..7), NO_ORIENTATION when absent.
// Default construction is the empty record.
struct EmbeddedMetadata {
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> body_serial;
  std::optional<std::string> software;
  std::optional<std::string> lens_make;
  std::optional<std::string> lens_model;
  std::optional<std::string> lens_serial;
  std::optional<std::array<double, 4>> lens_spec;
  std::optional<tovira_metadata::MetaDateTime> capture_time;
  std::optional<double> exposure_time;
  std::optional<double> f_number;
  std::optional<std::uint32_t> iso;
  std::optional<double> focal_length;
  std::optional<double> focal_length_35mm;
  std::optional<tovira_metadata::Flash> flash;
  std::optional<double> exposure_bias;
  std::optional<std::uint16_t> exposure_program;
  std::optional<std::uint16_t> metering_mode;
  std::optional<std::uint16_t> white_balance;
  std::uint8_t orientation = NO_ORIENTATION;
  std::optional<tovira_metadata::GpsPosition> gps;
  std::optional<std::uint32_t> pixel_width;
  std::optional<std::uint32_t> pixel_height;
  std::optional<std::string> artist;     // creator
  std::optional<std::string> copyright;  // rights
  std::optional<bool> copyright_marked;  // rights marked
  std::optional<std::string> usage_terms;
  std::optional<std::string> web_statement;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> alt_text;
  std::optional<std::string> extended_description;
  std::optional<std::string> location;
  std::optional<std::string> city;
  std::optional<std::string> state;
  std::optional<std::string> country;
  std::optional<std::int8_t> rating;
  std::optional<std::string> label;
  std::vector<std::string> keywords;
  std::vector<std::string> hierarchical_keywords;
  std::vector<tovira_metadata::PhotoRegion> regions;  // face (and other MWG) regions
  std::optional<tovira_metadata::SonyAf> sony_af;

  friend bool operator==(const EmbeddedMetadata&, const EmbeddedMetadata&) = default;
};

// The three metadata blocks of a file: EXIF as TIFF bytes (a leading "Exif\0\0" is tolerated by
// the EXIF readers), the XMP packet as UTF-8 text, and the IPTC block.
struct MetadataBlocks {
  std::optional<std::vector<std::uint8_t>> exif;
  std::optional<std::string> xmp;
  std::optional<std::vector<std::uint8_t>> iptc;

  friend bool operator==(const MetadataBlocks&, const MetadataBlocks&) = default;
};

// One parsed packet: its record, the text of the program's own settings element, and the
// packet reader's property map and tree.
struct ParsedXmp {
  EmbeddedMetadata metadata;
  std::optional<std::string> settings;
  tovira_metadata::PropertyMap properties;
  tovira_metadata::XmpTree tree;
};

// The record of a whole image file; the empty record when it holds no readable metadata.
EmbeddedMetadata read(Bytes file);

// Parses one packet with the program's namespace (tovira_metadata::xmp::SD_NAMESPACE) as the one
// extra namespace; a failure is the packet reader's, unchanged.
std::expected<ParsedXmp, tovira_metadata::XmpError> settings_text(std::string_view packet);

// Moves every field across; an absent orientation becomes NO_ORIENTATION.
EmbeddedMetadata from_parsed(tovira_metadata::PhotoMetadata record);

// The EXIF, XMP and IPTC blocks of a whole file.
MetadataBlocks metadata_blocks(Bytes file);

// Copies every field that target lacks (unset optional, empty list, NO_ORIENTATION) from source.
void fill_missing(EmbeddedMetadata& target, const EmbeddedMetadata& source);

// Lets the fields people edit in XMP win: rating, label, title, description, creator, rights,
// rights marked, usage terms, web statement and GPS position when set in xmp (an empty text
// counts), then keywords, hierarchical keywords and regions when xmp's list is not empty.
void prefer_xmp(EmbeddedMetadata& target, const EmbeddedMetadata& xmp);

// The pixel size (width, height) the packet's regions were recorded against, from
// mwg-rs:Regions/mwg-rs:AppliedToDimensions; none when it is missing, not a positive finite
// pixel size, or when any region carries its own mwg-rs:Rotation.
std::optional<std::pair<double, double>> applied_to_dimensions(const ParsedXmp& parsed);

// The EXIF block of a Photoshop EXIF resource (1058): a resource of at least 6 bytes beginning
// "Exif\0" loses its first 6 bytes; anything else is taken whole. Kept here for the Photoshop
// road of metadata_blocks.
std::vector<std::uint8_t> photoshop_exif_block(Bytes resource);

}  // namespace sandrel_develop::embedded_xmp
