// Built-in camera colour for raws that carry no colour matrices: per camera, the DNG colour and
// forward matrices under two calibration illuminants, derived from the camera's spectral
// sensitivities, found by the photo's Make and Model texts directly or through lists of other
// names of the same camera (or of cameras with the same sensor). Also the cameras whose maker
// white-balance multipliers may give the as-shot white, and the built-in white-balance presets
// of cameras whose files carry none. Lookups never fail: a camera that is not listed gives
// nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovira/cms/maths.h"

namespace sandrel_raw {

namespace spectral {

struct BuiltinCamera {
  std::string_view make;   // as written in the table
  std::string_view model;  // as written in the table
  tovira_cms::Mat3 color_matrix_1;
  tovira_cms::Mat3 color_matrix_2;
  tovira_cms::Mat3 forward_matrix_1;
  tovira_cms::Mat3 forward_matrix_2;
  std::uint16_t calibration_illuminant_1 = 0;  // EXIF LightSource codes
  std::uint16_t calibration_illuminant_2 = 0;
};

// The entry for a photo's make (absent: any maker) and model, or null.
const BuiltinCamera* find_camera(std::optional<std::string_view> make, std::string_view model);
// Whether the photo (its make key, absent when it has no make, and its model) is the listed
// camera (make, model).
bool matches(const std::optional<std::string>& photo_key, std::string_view photo_model,
             std::string_view make, std::string_view model);
// The first whitespace-separated word, upper-cased; empty for a blank text.
std::string make_key(std::string_view make);
// The model's words upper-cased, without a leading make key, a leading "EOS" and a trailing
// "DIGITAL", joined by single spaces.
std::string model_key(std::string_view make_key, std::string_view model);

}  // namespace spectral

// One camera's built-in white-balance presets: (kelvin, red, blue) with green 1.0, temperatures
// rising.
struct ModelWbPresets {
  std::string_view make;
  std::string_view model;
  struct Preset {
    float temperature = 0.0f;
    float red = 0.0f;
    float blue = 0.0f;
  };
  std::array<Preset, 5> presets;
};

// Cameras whose maker white-balance multipliers may stand for the as-shot white.
bool model_quirks(std::optional<std::string_view> make, std::string_view model);
// The built-in white-balance presets of the camera, or null.
const ModelWbPresets* model_wb_presets(std::optional<std::string_view> make,
                                       std::string_view model);

}  // namespace sandrel_raw
