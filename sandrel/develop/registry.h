// The parameter registry: one descriptor per numeric slider of the develop settings (key,
// label, range, default, step, section, track style), and the settings operations that address
// a slider by its dotted key.
//
// Main keys name one field of the record ("light.exposure", "mixer.red.hue"). List keys name a
// field of one element of a list: "pointColor.{index}.{field}" or "redEye.{index}.{field}".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sandrel_develop {

struct DevelopSettings;

enum class TrackStyle : std::uint8_t {
  Plain = 0,            // a range not symmetric about 0
  Centred = 1,          // min = -max, default 0
  Temperature = 2,
  Tint = 3,
  Gradient = 4,         // from `from` at min to `to` at max
  MixerHue = 5,         // with `colour`
  MixerSaturation = 6,  // with `colour`
  MixerLuminance = 7,   // with `colour`
  HueWheel = 8,
};

// How a slider's track is presented. `colour` indexes red, orange, yellow, green, aqua, blue,
// purple, magenta; `from` and `to` are "#rrggbb" texts.
struct SliderTrack {
  TrackStyle style = TrackStyle::Plain;
  std::uint8_t colour = 0;
  std::string_view from;
  std::string_view to;
  friend constexpr bool operator==(const SliderTrack&, const SliderTrack&) = default;
};

struct ParamSpec {
  std::string_view key;
  std::string_view label;
  double min = 0.0;
  double max = 0.0;
  double default_value = 0.0;
  double step = 1.0;
  // Sliders of one section are reset together.
  std::uint8_t section = 0;
  // Digits shown after the decimal point.
  std::uint8_t decimals = 0;
  SliderTrack track;

  // The descriptor of a main key, or of a list key whatever its index; none otherwise.
  static const ParamSpec* find(std::string_view key);
};

inline constexpr std::size_t kParamCount = 126;
inline constexpr std::size_t kListParamCount = 10;

// Every slider field of the record, in the order in which resets and the re-clamp walk them.
extern const std::array<ParamSpec, kParamCount> kParamSpecs;
// The descriptors of list keys, by list name and field ("pointColor.hueShift").
extern const std::array<ParamSpec, kListParamCount> kListParamSpecs;

// A list key split at its first two dots: name, decimal index (digits only, fitting 64 bits),
// and the rest as field. The texts refer into the key.
struct IndexedKey {
  std::string_view name;
  std::uint64_t index = 0;
  std::string_view field;
};
std::optional<IndexedKey> split_indexed_key(std::string_view key);

}  // namespace sandrel_develop
