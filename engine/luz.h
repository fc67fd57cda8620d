// Light matching across a batch: each photo's light is measured on a small render as per-channel
// medians in linear light, and pulled towards a target -- the light of the photos the same camera
// took around the same moment, or that of one reference photo -- by three gentle channel gains: a
// common exposure shift of at most 0.6 stops and a colour correction of at most 0.14 stops per
// channel, both scaled by a strength. The gains reach the finished pixels through a 256-entry
// table per channel whose lift fades out towards white, so highlights do not clip. Everything
// here is a pure function; nothing fails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace engine::luz {

// Linear-light level of red, green and blue; invalid when the photo could not be measured.
struct LightSample {
  bool valid = false;
  float red = 0.0f;
  float green = 0.0f;
  float blue = 0.0f;
};

// One photo's measure with what groups it into a scene.
struct PhotoLight {
  std::optional<std::int64_t> capture_ms;  // camera wall clock read as UTC
  std::string camera;                      // body serial; empty when unknown
  LightSample sample;
};

enum class LightMode : std::uint8_t { Scene, Reference };

struct LightOptions {
  LightMode mode = LightMode::Scene;
  std::optional<std::string> reference;  // path of the reference photo
  std::int64_t window_ms = 45000;        // half-width of a scene
  float strength = 1.0f;
};

// Multipliers in linear light; a photo whose entry does not apply is left as its look made it.
struct LightGain {
  bool applies = false;
  float red = 1.0f;
  float green = 1.0f;
  float blue = 1.0f;
};

// Red, then green, then blue: entry v of a channel is that channel's new code for the old code v.
using GainTable = std::array<std::uint8_t, 768>;

LightSample measure(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// Per photo, the median light of its camera's photos within window_ms of its capture time.
std::vector<LightSample> scene_targets(std::span<const PhotoLight> photos, std::uint64_t window_ms);

// Gains per photo, in photo order; in reference mode every photo aims at the reference.
std::vector<LightGain> match_gains(std::span<const PhotoLight> photos, const LightOptions& options,
                                   const LightSample& reference);

// match_gains over the batch's measuring slots, an empty slot being a photo not measured.
std::vector<LightGain> measure_reference(std::span<const std::optional<PhotoLight>> photos,
                                         const LightOptions& options,
                                         const std::optional<LightSample>& reference);

GainTable gain_lut(float red, float green, float blue);

}  // namespace engine::luz
