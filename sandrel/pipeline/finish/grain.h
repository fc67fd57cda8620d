// Film grain of the finish, added to the display-encoded colour after the tone curves. Grain is
// attached to the photograph, not to the output raster: each pixel centre is first carried into
// the grain frame (the oriented photo with its longer extent counting as 1), so a crop, a
// rotation or another output size shows the same grain in the same places.
//
// Two models: classic grain, two octaves of hashed value noise strongest in the mid-tones; and
// crystal grain, box averages over the two periodic grain tiles, weighted towards the shadows.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>

#include "sandrel/pipeline/finish/encode.h"
#include "tovira/develop/crystal.h"

namespace sandrel_pipeline {

namespace finish {

struct ClassicGrain {
  float amount = 0.0f;
  float size = 1.0f;       // larger is coarser
  float roughness = 0.0f;  // 0..1: how much of the second octave is mixed in
  std::uint32_t seed = 0;
  friend bool operator==(const ClassicGrain&, const ClassicGrain&) = default;
};

struct NoGrain {
  friend bool operator==(const NoGrain&, const NoGrain&) = default;
};

// The grain of one render; the alternatives in tag order 0 classic, 1 crystal, 2 none.
using GrainParams = std::variant<ClassicGrain, tovira_develop::crystal::CrystalGrain, NoGrain>;

// Output pixel centre (x + 0.5, y + 0.5) in the grain frame: `affine` maps it to coordinates
// normalised by the oriented photo's size `extent`; the result is scaled by the longer extent.
std::array<float, 2> grain_position(const std::array<double, 6>& affine,
                                    const std::array<double, 2>& extent, std::uint64_t x,
                                    std::uint64_t y);

// Smooth value noise in -1..1; 0 at a position that is not finite.
float value_noise(float x, float y, std::uint32_t seed);

// Classic grain on e at grain position (gx, gy); `out_long` the output's long side.
Rgb classic_grain(const ClassicGrain& grain, const Rgb& e, float gx, float gy, float out_long,
                  bool hdr);

// The render's grain on e. `row_value` is the crystal grain value of this pixel when the row
// was averaged with running sums (nullptr: computed here).
Rgb apply_grain(const GrainParams& grain, const Rgb& e, float gx, float gy, float out_long,
                bool hdr, const float* row_value);

}  // namespace finish

namespace crystal {

// Grain-frame units to tile units.
inline constexpr float kTileUnits = 12000.0f;

// The summed-area value of a table of side T at a fractional point, wrapping once per axis.
float torus_integral(std::span<const float> table, std::uint64_t side, float x, float y);

// The normalised box average of both tiles over the footprint around (gx, gy).
float grain_value(const tovira_develop::crystal::CrystalGrain& grain, float gx, float gy);

// A grain value g on e, scaled by the grain's strength and the pixel's darkness.
finish::Rgb apply_value(float strength, float g, const finish::Rgb& e);

// Crystal grain of one pixel from scratch; e unchanged at a position that is not finite.
finish::Rgb grain_at(const tovira_develop::crystal::CrystalGrain& grain, const finish::Rgb& e,
                     float gx, float gy);

}  // namespace crystal

}  // namespace sandrel_pipeline
