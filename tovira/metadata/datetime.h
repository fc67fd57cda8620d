// Capture dates. Photo metadata writes dates in three dialects: EXIF's "YYYY:MM:DD HH:MM:SS"
// (with separate sub-second and UTC-offset tags), XMP's ISO 8601 with partial dates, fractions
// and zones, and IPTC's date and time datasets (rewritten into ISO 8601 by the IPTC reader).
// Every parser here is total: a fully validated MetaDateTime or nothing, never a half-filled value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovira_metadata {

enum class DatePrecision : std::uint8_t {
  Day = 0,    // a full date
  Month = 1,  // year and month; day is 1
  Year = 2,   // year only; month and day are 1
};

struct MetaDateTime {
  bool has_offset = false;
  std::int16_t offset_minutes = 0;  // east positive, -1080..1080; meaningful with has_offset
  std::uint16_t year = 0;           // 1..65535
  std::uint16_t millis = 0;         // 0..999
  DatePrecision precision = DatePrecision::Day;
  std::uint8_t month = 0;   // 1..12
  std::uint8_t day = 0;     // 1..31, valid for the month
  std::uint8_t hour = 0;    // 0..23
  std::uint8_t minute = 0;  // 0..59
  std::uint8_t second = 0;  // 0..60 (leap second)

  friend bool operator==(const MetaDateTime&, const MetaDateTime&) = default;
};

namespace datetime {

// EXIF form; never sets an offset or milliseconds; precision is always Day.
std::optional<MetaDateTime> parse_exif(std::string_view text);
// ISO 8601 form as XMP writes it (and IPTC after rewriting).
std::optional<MetaDateTime> parse_iso8601(std::string_view text);
// A UTC offset ("Z", "+05:30", "-0800", "+5") in signed minutes.
std::optional<std::int16_t> parse_offset(std::string_view text);
// A copy with millis taken from up to three leading digits of a sub-second text; never fails.
MetaDateTime with_subsec(MetaDateTime value, std::string_view text);
// The range check every parser applies last.
std::optional<MetaDateTime> validated(const MetaDateTime& candidate);
// A non-empty run of ASCII digits that fits 32 bits.
std::optional<std::uint32_t> parse_digits(std::string_view text);

}  // namespace datetime
}  // namespace tovira_metadata
