// tovira/raw/wb_presets.h -- the maker's white-balance presets as the raw record keeps them: a
// table of (temperature, R/G, 1, B/G) entries ordered by rising temperature, or the camera's
// balance under two light sources. Maker readers collect presets, sort them by temperature and
// pass them through normalize_wb_presets, which keeps a consistent table or nothing.
#pragma once

#include <array>
#include <optional>
#include <variant>
#include <vector>

namespace tovira_raw {

// Temperature in kelvin, then the red, green and blue multipliers.
struct WbPreset {
  float temperature = 0, red = 0, green = 0, blue = 0;
  friend bool operator==(const WbPreset&, const WbPreset&) = default;
};

// CIE illuminant A first, D65 second (EXIF light sources 17 and 21).
struct StandardAAndD65 {
  friend bool operator==(const StandardAAndD65&, const StandardAAndD65&) = default;
};
// The (x, y) chromaticities of the first and of the second light source.
struct Chromaticities {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  friend bool operator==(const Chromaticities&, const Chromaticities&) = default;
};
using PresetIlluminants = std::variant<StandardAAndD65, Chromaticities>;

struct WbPresetData {
  PresetIlluminants illuminants;
  std::vector<WbPreset> presets;  // green 1.0 in every entry
  // (R/G, 1, B/G) under the first and under the second light source.
  std::optional<std::array<std::array<float, 3>, 2>> dual_gains;
  friend bool operator==(const WbPresetData&, const WbPresetData&) = default;
};
using WbPresets = WbPresetData;

// 3 to 32 presets, all values positive and finite, temperature and R/G strictly rising and B/G
// strictly falling: the table divided by green. Anything else: none.
std::optional<WbPresetData> normalize_wb_presets(std::vector<WbPreset> presets);

}  // namespace tovira_raw
