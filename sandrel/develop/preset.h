// Presets applied onto a settings record at an intensity. A preset is a partial settings tree
// in the record's own key form, possibly with a "masks" list whose masks are appended.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandrel/develop/settings.h"

namespace sandrel_develop {

// The preset record that carries a settings patch.
struct SettingsPreset {
  std::string id;
  std::string name;
  std::string note;
  nlohmann::json settings;
  std::array<bool, 2> flags{};
  friend bool operator==(const SettingsPreset&, const SettingsPreset&) = default;
};

// The preset's settings applied onto `base` at intensity t, the base also standing for
// intensity 0.
DevelopSettings blend_preset(const SettingsPreset& preset, const DevelopSettings& base, double t);

namespace blend {

// The blended patch of one object level, measured from the neutral object (none: no neutral).
nlohmann::json blend_object(const nlohmann::json* neutral, const nlohmann::json& preset, double t);
// One blended entry, or none when no entry is to be written.
std::optional<nlohmann::json> blend_value(const nlohmann::json* neutral, const nlohmann::json& preset,
                                          double t);
// The (x, y) pairs of an array of {"x", "y"} objects with number members and nothing else, or
// none.
std::optional<std::vector<std::pair<double, double>>> parse_point_list(const nlohmann::json& value);

}  // namespace blend

}  // namespace sandrel_develop
