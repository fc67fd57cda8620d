// The local parts of a Camera Raw preset: the corrections of its four correction groups with
// their local adjustments, each correction's mask components in the develop settings' mask
// model, and the heal and clone spots of its retouch properties. Every reader is a pure
// function of the property tree it is given; what cannot be brought over comes back as a short
// English reason text instead of a value.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovira/metadata/xmp_tree.h"

namespace presets::crs_masks {

using Json = nlohmann::json;
using tovira_metadata::XmpNode;
using tovira_metadata::XmpTree;

// The correction groups, in the order they are read.
inline constexpr std::array<std::string_view, 4> kCorrectionGroups = {
    "crs:MaskGroupBasedCorrections",
    "crs:GradientBasedCorrections",
    "crs:CircularGradientBasedCorrections",
    "crs:PaintBasedCorrections",
};
inline constexpr std::string_view kMaskGroup = "crs:MaskGroupBasedCorrections";

// The items of a node: an array's items, or the node itself.
std::vector<const XmpNode*> items_of(const XmpNode& node);
// Whether a correction is on: its crs:CorrectionActive missing, empty, "1" or "true" in any case.
bool correction_active(const XmpNode& correction);

// ---- Mask components ----

// The text after any byte order marks at its start.
std::string_view without_byte_order_marks(std::string_view text);

// The number field "crs:" + name of a struct node, one leading "+" dropped; the default when
// missing, unreadable or not finite.
double crs_number_or(const XmpNode& node, std::string_view name, double fallback);
// The words of a text that read as numbers, in order.
std::vector<double> numbers_in_text(std::string_view text);
// One mask element as a component {"op", "invert", "shape"}, or the reason it cannot be.
std::expected<Json, std::string> parse_mask_components(const XmpNode& node, std::string_view group);

// ---- Local adjustments and corrections ----

// The "adjust" object of one correction.
Json parse_local_adjustments(const XmpNode& correction);
// The names (without "crs:") of its non-neutral local values that nothing maps.
std::vector<std::string> unsupported_local_adjustments(const XmpNode& correction);

struct LocalCorrections {
  std::vector<Json> masks;            // one mask object per kept correction
  std::vector<std::string> dropped;   // refused components and unmapped values, sorted, unique
};
// Every active correction of the four groups with at least one usable component.
LocalCorrections read_local_corrections(const XmpTree& tree);

// ---- Retouch spots ----

struct RetouchSpots {
  std::vector<Json> spots;
  std::vector<std::string> dropped;  // sorted, unique
};
RetouchSpots parse_retouch_spots(const XmpTree& tree);

// The point of the first node at or after the cursor that gives one, the cursor left behind
// that node; none at the end.
std::optional<Json> next_dab_point(std::span<const XmpNode* const> nodes, std::size_t& cursor);

}  // namespace presets::crs_masks
