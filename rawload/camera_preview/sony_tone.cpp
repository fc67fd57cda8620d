/*
 * Parses a knots document into a camera tone and keeps the built-in curve in a function-local
 * static. A missing data entry, an unreadable document and refused knots all end as an empty
 * optional, which is cached as well.
 */
#include "rawload/camera_preview/sony_tone.h"

#include "rawload/camera_preview/profile.h"
#include "rawload/rawload_data.h"

namespace rawload::camera_preview {

std::optional<CameraTone> tone_from_knots_document(std::string_view document) {
  const auto knots = read_tone_knots(document);
  if (!knots) return std::nullopt;
  return CameraTone::from_knots(*knots);
}

const std::optional<CameraTone>& sony_dro_off_tone() {
  static const std::optional<CameraTone> tone = [] {
    const auto bytes = rawload::data::find("camera_preview/data/sony_dro_off_tone.json");
    if (!bytes) return std::optional<CameraTone>();
    return tone_from_knots_document(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }();
  return tone;
}

}  // namespace rawload::camera_preview
