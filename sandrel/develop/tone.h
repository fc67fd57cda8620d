// Tone and colour sections of the develop settings: profile, treatment, white balance, light,
// HDR, tone curve, colour, mixer, point colours, black-and-white mix, grading and calibration.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sandrel/develop/geometry.h"
#include "sandrel/develop/json_read.h"

namespace sandrel_develop {

enum class Treatment : std::uint8_t { Color = 0, Bw = 1 };

enum class WbMode : std::uint8_t {
  AsShot = 0,
  Auto = 1,
  Daylight = 2,
  Cloudy = 3,
  Shade = 4,
  Tungsten = 5,
  Fluorescent = 6,
  Flash = 7,
  Custom = 8,
};

// The model under which temperature and tint are read.
enum class WbModel : std::uint8_t { Legacy = 0, Kelvin = 1 };

struct Profile {
  std::string id = "sd.color";
  double amount = 100.0;
  bool camera_local_tone = false;
  static json_read::Result<Profile> deserialize_value(const json_read::Json& value);
  friend bool operator==(const Profile&, const Profile&) = default;
};

struct WhiteBalance {
  WbMode mode = WbMode::AsShot;
  double temp = 6500.0;
  double tint = 0.0;
  WbModel scale = WbModel::Legacy;
  static json_read::Result<WhiteBalance> deserialize_value(const json_read::Json& value);
  friend bool operator==(const WhiteBalance&, const WhiteBalance&) = default;
};

struct Light {
  double exposure = 0.0;
  double contrast = 0.0;
  double highlights = 0.0;
  double shadows = 0.0;
  double whites = 0.0;
  double blacks = 0.0;
  static json_read::Result<Light> deserialize_value(const json_read::Json& value);
  friend bool operator==(const Light&, const Light&) = default;
};

// HDR output switch, headroom and the sliders of the standard-range rendition.
struct Hdr {
  bool enabled = false;
  double max_ev = 3.0;
  double sdr_brightness = 0.0;
  double sdr_contrast = 0.0;
  double sdr_highlights = 0.0;
  double sdr_shadows = 0.0;
  double sdr_whites = 0.0;
  double sdr_clarity = 0.0;

  // True when the block equals the default one under floating-point comparison (-0 counts as 0,
  // a NaN anywhere makes it non-default).
  static bool is_default(const Hdr& h);
  // The block as a JSON object with its eight members.
  static nlohmann::json serialize_value(const Hdr& h);
  static json_read::Result<Hdr> deserialize_value(const json_read::Json& value);
  friend bool operator==(const Hdr&, const Hdr&) = default;
};

// Parametric region curve with its splits, the point curves (empty: none) and refine saturation.
struct ToneCurve {
  double highlights = 0.0;
  double lights = 0.0;
  double darks = 0.0;
  double shadows = 0.0;
  double split_shadows = 25.0;
  double split_mid = 50.0;
  double split_highlights = 75.0;
  std::vector<Point> master;
  std::vector<Point> red;
  std::vector<Point> green;
  std::vector<Point> blue;
  double refine_saturation = 100.0;
  static json_read::Result<ToneCurve> deserialize_value(const json_read::Json& value);
  friend bool operator==(const ToneCurve&, const ToneCurve&) = default;
};

struct ColorAdj {
  double vibrance = 0.0;
  double saturation = 0.0;
  static json_read::Result<ColorAdj> deserialize_value(const json_read::Json& value);
  friend bool operator==(const ColorAdj&, const ColorAdj&) = default;
};

struct Hsl {
  double hue = 0.0;
  double sat = 0.0;
  double lum = 0.0;
  static json_read::Result<Hsl> deserialize_value(const json_read::Json& value);
  friend bool operator==(const Hsl&, const Hsl&) = default;
};

// The eight colour ranges in the order red, orange, yellow, green, aqua, blue, purple, magenta.
struct Mixer {
  Hsl red, orange, yellow, green, aqua, blue, purple, magenta;
  static json_read::Result<Mixer> deserialize_value(const json_read::Json& value);
  friend bool operator==(const Mixer&, const Mixer&) = default;
};

// A sampled colour (OkLCh lightness, chroma, hue) with its shifts and the ranges that say which
// colours count as near it.
struct PointColor {
  double lum = 0.5;
  double chroma = 0.1;
  double hue = 0.0;
  double hue_shift = 0.0;
  double sat_shift = 0.0;
  double lum_shift = 0.0;
  double variance = 0.0;
  double range = 50.0;
  double hue_range = 50.0;
  double sat_range = 50.0;
  double lum_range = 50.0;
  static json_read::Result<std::vector<PointColor>> deserialize_list(const json_read::Json& value);
  friend bool operator==(const PointColor&, const PointColor&) = default;
};

struct BwMix {
  double red = 0.0;
  double orange = 0.0;
  double yellow = 0.0;
  double green = 0.0;
  double aqua = 0.0;
  double blue = 0.0;
  double purple = 0.0;
  double magenta = 0.0;
  static json_read::Result<BwMix> deserialize_value(const json_read::Json& value);
  friend bool operator==(const BwMix&, const BwMix&) = default;
};

// One grading wheel: hue in degrees, saturation, luminance.
struct Wheel {
  double hue = 0.0;
  double sat = 0.0;
  double lum = 0.0;
  static json_read::Result<Wheel> deserialize_value(const json_read::Json& value);
  friend bool operator==(const Wheel&, const Wheel&) = default;
};

struct ColorGrading {
  Wheel shadows, midtones, highlights, global;
  double blending = 50.0;
  double balance = 0.0;
  static json_read::Result<ColorGrading> deserialize_value(const json_read::Json& value);
  friend bool operator==(const ColorGrading&, const ColorGrading&) = default;
};

struct Calibration {
  double shadows_tint = 0.0;
  double red_hue = 0.0;
  double red_sat = 0.0;
  double green_hue = 0.0;
  double green_sat = 0.0;
  double blue_hue = 0.0;
  double blue_sat = 0.0;
  static json_read::Result<Calibration> deserialize_value(const json_read::Json& value);
  friend bool operator==(const Calibration&, const Calibration&) = default;
};

// Enumeration values from their JSON names, or the unknown-variant error.
json_read::Result<Treatment> deserialize_treatment(std::string_view name);
json_read::Result<WbMode> deserialize_wb_mode(std::string_view name);
json_read::Result<WbModel> deserialize_wb_model(std::string_view name);

// Readers into a field, found by the generic record and list readers.
std::optional<std::string> read_into(const json_read::Json& value, Treatment& out);
std::optional<std::string> read_into(const json_read::Json& value, WbMode& out);
std::optional<std::string> read_into(const json_read::Json& value, WbModel& out);
std::optional<std::string> read_into(const json_read::Json& value, Hsl& out);
std::optional<std::string> read_into(const json_read::Json& value, Wheel& out);
std::optional<std::string> read_into(const json_read::Json& value, PointColor& out);

}  // namespace sandrel_develop
