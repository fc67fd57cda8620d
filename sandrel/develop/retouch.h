// Spot removal, red-eye correction and lens blur sections of the develop settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandrel/develop/geometry.h"
#include "sandrel/develop/masks.h"

namespace sandrel_develop {

enum class SpotMode : std::uint8_t { Remove = 0, Heal = 1, Clone = 2, Fill = 3 };

// One brushed spot; size relative to the photo, feather and opacity in percent.
struct Spot {
  SpotMode mode = SpotMode::Remove;
  std::vector<Point> points;
  double size = 0.02;
  double feather = 50.0;
  double opacity = 100.0;
  // From the spot to its source; absent: the renderer searches one.
  std::optional<Point> source_offset;

  // The list of spots: an array of objects or arrays of the six fields, all optional.
  static json_read::Result<std::vector<Spot>> deserialize_value(const json_read::Json& value);
  friend bool operator==(const Spot&, const Spot&) = default;
};

struct RedEye {
  Point center;
  double rx = 0.0;
  double ry = 0.0;
  double pupil_size = 0.0;
  double darken = 0.0;
  bool pet = false;
  // Offset from the centre in pupil radii; used only for animal eyes.
  std::optional<Point> catchlight;

  // The list of red eyes: objects or arrays whose first six fields are required.
  static json_read::Result<std::vector<RedEye>> deserialize_value(const json_read::Json& value);
  friend bool operator==(const RedEye&, const RedEye&) = default;
};

enum class FocusShape : std::uint8_t { Round = 0, Wide = 1, Tall = 2, Auto = 3 };

// The explicit focus ellipse.
struct FocusArea {
  Point center;
  double rx = 0.0;
  double ry = 0.0;

  // Null gives none; otherwise all three fields are required.
  static json_read::Result<std::optional<FocusArea>> deserialize_value(const json_read::Json& value);
  friend bool operator==(const FocusArea&, const FocusArea&) = default;
};

struct LensBlur {
  bool enabled = false;
  double amount = 0.0;
  double focal_distance = 0.0;
  double focal_range = 0.0;
  double boost = 0.0;
  // The id of the mask that marks what is in focus.
  std::optional<std::uint32_t> focus_mask;
  std::vector<BrushStroke> focus_strokes;
  std::vector<BrushStroke> blur_strokes;
  double transition = 50.0;
  FocusShape shape = FocusShape::Auto;
  std::optional<FocusArea> area;

  static json_read::Result<LensBlur> deserialize_value(const json_read::Json& value);
  friend bool operator==(const LensBlur&, const LensBlur&) = default;
};

// The spot mode of its name, or the unknown-variant error.
json_read::Result<SpotMode> deserialize_spot_mode(std::string_view name);
// "round", "wide" and "tall" give their shapes; every other name gives Auto.
FocusShape deserialize_focus_shape(std::string_view name);

// Readers into a field, found by the generic record and list readers.
std::optional<std::string> read_into(const json_read::Json& value, SpotMode& out);
std::optional<std::string> read_into(const json_read::Json& value, Spot& out);
std::optional<std::string> read_into(const json_read::Json& value, std::vector<Spot>& out);
std::optional<std::string> read_into(const json_read::Json& value, RedEye& out);
std::optional<std::string> read_into(const json_read::Json& value, std::vector<RedEye>& out);
std::optional<std::string> read_into(const json_read::Json& value, FocusShape& out);
std::optional<std::string> read_into(const json_read::Json& value, LensBlur& out);

}  // namespace sandrel_develop
