/*
 * Stores class planes in insertion order and answers shape queries with references into that
 * store, copying no pixels. Each selection comes down to a list of class ids passed to
 * `planes_of`, so a result lives only as long as the `SegPlanes` it came from, and a later push
 * may invalidate it.
 */
#include "sandrel/pipeline/masks/seg_planes.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/saturate.h"

namespace sandrel_pipeline::masks {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

SegPlaneRefs subject_planes(const SegPlanes& planes) {
  static constexpr std::array<std::uint8_t, 1> kWhole{kPerson};
  static constexpr std::array<std::uint8_t, 4> kParts{kSkin, kHair, kTeeth, kGlasses};
  SegPlaneRefs whole = planes.planes_of(kWhole);
  // Parts stand in only when no person plane exists, so the two kinds are never mixed.
  return whole.empty() ? planes.planes_of(kParts) : whole;
}

}  // namespace

void SegPlanes::push(std::uint8_t class_id, Plane8 plane) {
  if (plane.width == 0 || plane.height == 0) return;
  // A saturating product keeps huge dimensions from wrapping round to a small size that happens to
  // match the data.
  if (base::sat_mul(plane.width, plane.height) != plane.data.size()) return;
  planes.push_back({class_id, std::move(plane)});
}

SegPlaneRefs SegPlanes::planes_of(std::span<const std::uint8_t> classes) const {
  SegPlaneRefs out;
  for (const SegPlane& p : planes) {
    if (std::find(classes.begin(), classes.end(), p.class_id) != classes.end()) out.emplace_back(p);
  }
  return out;
}

bool SegPlanes::has_subject() const { return !subject_planes(*this).empty(); }

std::optional<std::uint8_t> part_class(std::string_view name) {
  const std::string lower = ascii_lower(name);
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 4> kWords{
      {{"skin", kSkin}, {"hair", kHair}, {"teeth", kTeeth}, {"glasses", kGlasses}}};
  // Table order decides, not position in the name: "Hair and skin" gives kSkin.
  for (const auto& [word, id] : kWords) {
    if (lower.find(word) != std::string::npos) return id;
  }
  return std::nullopt;
}

SegPlaneRefs seg_classes(const SegPlanes& planes, const sandrel_develop::MaskShape& shape) {
  namespace shp = sandrel_develop::shape;
  if (std::holds_alternative<shp::Subject>(shape)) return subject_planes(planes);
  if (std::holds_alternative<shp::Sky>(shape)) {
    static constexpr std::array<std::uint8_t, 1> kSkyOnly{kSky};
    return planes.planes_of(kSkyOnly);
  }
  if (const auto* people = std::get_if<shp::People>(&shape)) {
    std::vector<std::uint8_t> ids;
    for (const std::string& part : people->parts) {
      // Unknown names are skipped, and repeated ids do no harm because `planes_of` visits each
      // plane once.
      if (const auto id = part_class(part)) ids.push_back(*id);
    }
    for (const std::string& part : people->parts) {
      const std::string lower = ascii_lower(part);
      // Whole-person names must match in full, unlike part words, and one such entry overrides all
      // listed parts.
      if (lower == "person" || lower == "entire person" || lower == "entireperson") {
        return subject_planes(planes);
      }
    }
    return planes.planes_of(ids);
  }
  return {};
}

}  // namespace sandrel_pipeline::masks
