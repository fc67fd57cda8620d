// From the two views of one XMP packet to the photo metadata record: a fixed set of property
// names read from the property map with exact conversions (numbers, exact integers decided by
// decimal arithmetic, codes, flags, GPS coordinates, dates), and the image regions of the
// Metadata Working Group regions namespace read from the property tree as boxes of image
// fractions, with quarter and half turns applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovira/metadata/record.h"
#include "tovira/metadata/xmp_tree.h"

namespace tovira_metadata::xmp {

// An exact decimal: value = (negative ? -1 : 1) x digits x 10^exponent; digits has no leading
// or trailing zeros ("0" for zero, with exponent 0).
struct Decimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;

  friend bool operator==(const Decimal&, const Decimal&) = default;
};

std::optional<Decimal> parse_decimal(std::string_view text);
// An unsigned 32-bit integer written as a decimal or a fraction whose value is exactly it.
std::optional<std::uint32_t> parse_exact_u32(std::string_view text);
// A finite number written as a decimal or a fraction of two decimals.
std::optional<double> parse_number(std::string_view text);
// "48,51.396N": degrees[,minutes[,seconds]] and a direction letter; signed decimal degrees.
std::optional<double> parse_gps_coordinate(std::string_view text, char positive, char negative);

// The regions of "mwg-rs:Regions" in the tree; malformed items are skipped.
std::vector<PhotoRegion> read_regions(const XmpTree& tree);

// The record built from XMP alone; never fails.
PhotoMetadata collect_properties(const PropertyMap& properties, const XmpTree& tree);

}  // namespace tovira_metadata::xmp
