// The vocabulary of the preset editor ("Ajuste seu preset"): the catalogue of adjustable Camera
// Raw settings with their Portuguese labels, panels, ranges, steps and defaults, the colour-mixer
// and curve controls, the payload that opens the editor on a preset, and the step that checks
// the edited values and writes them into the preset's XMP text the way Lightroom writes them.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "presets/catalogue.h"

namespace engine::ajuste {

// A catalogue row: key, older aliases, label, panel, min, max, step, default.
using AdjustmentSpec = presets::catalogue::Setting;

struct EditorControl {
  std::string key;
  std::string label;
  std::string group;
  int color = -1;
  float min = 0;
  float max = 0;
  float step = 0;
  float value = 0;
  float default_value = 0;
  bool active = false;
  bool fiel_only = false;
};

struct EditorCurve {
  std::string channel;
  std::string label;
  std::vector<std::pair<float, float>> points;
};

// Edited values by key, in byte order.
using Edits = std::map<std::string, float, std::less<>>;

// The 61 catalogue rows in editor order.
std::span<const AdjustmentSpec> catalogue();

std::vector<EditorControl> editor_controls(std::string_view xmp);
std::array<EditorCurve, 4> editor_curves(std::string_view xmp);

// The edited XMP text, or the refusal sentence.
std::expected<std::string, std::string> parse(std::string_view xmp, const Edits& edits);

// The text with the key's first value replaced, or none when the key is not present.
std::optional<std::string> set_value(std::string_view xmp, std::string_view key,
                                     std::string_view value);

std::expected<float, std::string> curve_number(const Edits& edits, std::string_view key);

// (key, (min, max)) of the catalogue rows, then of the colour-mixer keys.
std::vector<std::pair<std::string, std::pair<float, float>>> known_keys();

}  // namespace engine::ajuste
