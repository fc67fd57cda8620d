// The photo metadata record: the one flat value in which the metadata library hands a photo's
// descriptive metadata (camera and lens, exposure, capture date, position, orientation, size,
// rights, captions, location, rating, label, keywords, image regions, Sony autofocus data) to the
// rest of the program, with the two merges that decide which source wins. Every field is optional
// or a possibly empty list; no reader stores an empty text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovira/metadata/datetime.h"

namespace tovira_metadata {

// The region type of the Metadata Working Group regions namespace; Other keeps the text as
// written (possibly empty).
struct RegionKind {
  enum class Type : std::uint8_t { Face, Pet, Focus, BarCode, Other };
  Type type = Type::Other;
  std::string other;  // meaningful for Other only

  friend bool operator==(const RegionKind&, const RegionKind&) = default;
};

// One named image area; edges are fractions 0..1 of the displayed image, left < right and
// top < bottom.
struct PhotoRegion {
  std::optional<std::string> name;
  std::optional<std::string> description;
  RegionKind kind;
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;

  friend bool operator==(const PhotoRegion&, const PhotoRegion&) = default;
};

struct Flash {
  std::uint16_t value = 0;  // the EXIF Flash bit field, saturated
  bool fired = false;       // bit 0 of value

  friend bool operator==(const Flash&, const Flash&) = default;
};

struct GpsPosition {
  std::optional<double> altitude;  // metres above sea level, negative below
  double latitude = 0;             // north positive, -90..90
  double longitude = 0;            // east positive, -180..180

  friend bool operator==(const GpsPosition&, const GpsPosition&) = default;
};

struct SonyAf {
  std::optional<std::string> focus_mode;      // "AF-S", "AF-C", "AF-A", "DMF", "AF-D"
  std::optional<std::string> af_area_mode;    // the area setting
  std::optional<std::string> af_area_detail;  // the area used, or the tracking mode
  std::array<double, 4> focus_box{};          // left, top, right, bottom in displayed fractions

  friend bool operator==(const SonyAf&, const SonyAf&) = default;
};

// Default construction is the empty record: every optional absent, every list empty.
struct PhotoMetadata {
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> body_serial;
  std::optional<std::string> software;
  std::optional<std::string> lens_make;
  std::optional<std::string> lens_model;
  std::optional<std::string> lens_serial;
  // Minimum and maximum focal length (mm), smallest f-number at each end.
  std::optional<std::array<double, 4>> lens_spec;
  std::optional<MetaDateTime> capture_time;
  std::optional<double> exposure_time;  // seconds, > 0
  std::optional<double> f_number;
  std::optional<std::uint32_t> iso;
  std::optional<double> focal_length;       // mm
  std::optional<double> focal_length_35mm;  // mm
  std::optional<Flash> flash;
  std::optional<double> exposure_bias;  // EV
  std::optional<std::uint16_t> exposure_program;
  std::optional<std::uint16_t> metering_mode;
  std::optional<std::uint16_t> white_balance;
  std::optional<std::uint8_t> orientation;  // EXIF orientation minus one, 0..7
  std::optional<GpsPosition> gps;
  std::optional<std::uint32_t> pixel_width;
  std::optional<std::uint32_t> pixel_height;
  std::optional<std::string> artist;
  std::optional<std::string> copyright;
  std::optional<bool> copyright_marked;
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
  std::optional<std::int8_t> rating;  // -1..5, -1 = rejected
  std::optional<std::string> label;
  std::vector<std::string> keywords;
  std::vector<std::string> hierarchical_keywords;
  std::vector<PhotoRegion> regions;
  std::optional<SonyAf> sony_af;

  // Fills every absent field (empty list) of this record from other, in field order; present
  // values are never touched and nested values are taken whole.
  void fill_missing(const PhotoMetadata& other);
  // Lets the XMP values users edit win: rating, label, title, description, artist, copyright,
  // copyright_marked, usage_terms, web_statement and gps when present in xmp, then keywords,
  // hierarchical_keywords and regions when non-empty there.
  void overlay_xmp(const PhotoMetadata& xmp);

  friend bool operator==(const PhotoMetadata&, const PhotoMetadata&) = default;
};

}  // namespace tovira_metadata
