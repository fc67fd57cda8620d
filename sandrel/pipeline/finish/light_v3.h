// The light operators of process version 4 and later (the calibrated Contrast and Blacks),
// applied to a pixel after the tone map, and the finish's tabulated sRGB encoding.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "tovira/develop/tone/tone.h"

namespace sandrel_pipeline {

namespace finish {

inline constexpr std::size_t kSrgbLutSize = 4097;

// Entry j is the sRGB encoding of j / 4096. Built once per process, on first use.
const std::array<float, kSrgbLutSize>& srgb_lut();

}  // namespace finish

namespace light_v3 {

using Rgb = std::array<float, 3>;

inline constexpr std::size_t kFusedSegments = 16384;

// One operator as linear segments over linear input 0..1, for the tabulated-encoding path where
// every operator acts per channel: the value on segment s is x * slope + intercept.
struct FusedOperator {
  // kFusedSegments (intercept, slope) pairs.
  std::vector<std::array<float, 2>> segments;
  float at_one = 1.0f;   // the value at exactly 1
  float at_zero = 0.0f;  // the offset added to a negative input
};

// The operators in their fused form (or a single composed operator), with their own copies of
// the matrices into and out of linear ProPhoto RGB.
struct FusedLightOps {
  std::vector<FusedOperator> operators;
  std::array<float, 9> to_prophoto{};
  std::array<float, 9> from_prophoto{};
};

// The pixel (linear Rec.2020) through the operators: the fused form when given, else the table
// form (sRGB encoding by the exact curve when `exact`, else by `srgb`, the 4097-entry table);
// unchanged without either. Channel values above 1 are never changed.
Rgb apply(const Rgb& pixel, const tovira_develop::tone::LightOps* ops, const FusedLightOps* fused,
          bool exact, std::span<const float> srgb);

}  // namespace light_v3

}  // namespace sandrel_pipeline
