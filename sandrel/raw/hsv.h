// The hue/saturation/value map of a camera profile (the DNG hue/sat maps and look table, and the
// hue_sat table of the program's own camera profiles): an entry (hue shift in degrees,
// saturation scale, value scale) per hue, saturation and value sample, interpolated between
// them, and applied to a linear RGB pixel through HSV. Also the mix of a profile's two
// per-illuminant maps for a white, and the record the raw loader applies per pixel in linear
// ProPhoto RGB. Nothing fails: pixels that cannot be mapped come back unchanged, entries
// outside the table read as the identity (0, 1, 1), and a table with no hue or saturation
// samples is the identity map.
#pragma once

#include <array>
#include <optional>

#include "tovira/raw/dng_color.h"

namespace sandrel_raw {

// Entries in `entries`: saturation fastest, then hue, then value; `srgb_value` indexes the value
// axis by the sRGB-encoded value. Fewer than 2 value divisions: no value axis.
using HsvTable = tovira_raw::DngHsvMap;

// (hue shift, saturation scale, value scale) at a hue in degrees, a saturation and a value.
std::array<float, 3> hsv_sample(const HsvTable& table, float hue, float sat, float val);
// One linear RGB pixel through the map; no allocation, at most eight entries read.
std::array<float, 3> hsv_apply(const HsvTable& table, float r, float g, float b);
// Entry by entry a * w + b * (1 - w), w clamped to [0, 1]; none unless the divisions agree.
std::optional<HsvTable> hsv_lerp(const HsvTable& a, const HsvTable& b, double w);
// The maps of illuminant 1 and 2 mixed with the weight of map 1: one alone is copied, maps of
// different divisions give map 1.
std::optional<HsvTable> hsv_blend(const std::optional<HsvTable>& map_1,
                                  const std::optional<HsvTable>& map_2, double w);

namespace profile {

// Applied to a working-space pixel in this order: to_prophoto, hue_sat_map, the user's
// exposure scale, look_table, from_prophoto.
struct WorkingMaps {
  std::optional<HsvTable> hue_sat_map;
  std::optional<HsvTable> look_table;
  std::array<float, 9> to_prophoto{};  // linear Rec.2020 (D65) to linear ProPhoto RGB (D50)
  std::array<float, 9> from_prophoto{};

  // The raw's profile maps for the illuminant-1 weight w; none without a hue/sat map or look
  // table.
  static std::optional<WorkingMaps> for_weight(const tovira_raw::DngProfileData& tables, double w);
};

}  // namespace profile
}  // namespace sandrel_raw
