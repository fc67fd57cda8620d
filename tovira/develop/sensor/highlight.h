// Highlight recovery of a developed raw image in camera channels (white at 1.0), in place: every
// pixel with a channel at or above the clip level gets its clipped channels rebuilt from the
// colour of bright unclipped surroundings (half resolution, spread over a pyramid), from the
// colour of pixels just below clipping (quarter resolution) and from the neutral grey, blended by
// confidence, with an overshoot control that pulls implausible lifts towards grey. The masked form
// also reads the clip flag map of the sensor stage, which marks pixels whose neighbours clipped.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "sandrel/raster/image.h"

namespace tovira_develop::sensor::highlight {

// weights: the channel weights K that give the working form (K0 R, K1 G, K2 B); clip: the level
// x at which a channel counts as clipped; balance: the neutral grey's colour f in that form
// (replaced by (1, 1, 1) when a factor is not finite or lies outside [1/16, 16]). An image with
// no clipped channel is left bit for bit as it was.
void reconstruct(sandrel_raster::Rgb32f& image, const std::array<float, 3>& weights, float clip,
                 const std::array<float, 3>& balance);

// The same with the clip flag map (one byte a pixel); a map of another length is ignored.
void reconstruct_masked(sandrel_raster::Rgb32f& image, const std::array<float, 3>& weights,
                        float clip, const std::array<float, 3>& balance,
                        std::span<const std::uint8_t> clip_map);

}  // namespace tovira_develop::sensor::highlight
