// The fast engine's bilateral-grid colour model works on a 128 x 128 thumbnail of the photo, the
// model input: three planes (red, green, blue) of sRGB-encoded values 0..1, plane c at index
// c x 16,384 + pixel. This module holds what the looks already need of it: the 44 image
// statistics that the model and the automatic tone share.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace engine::model {

inline constexpr std::size_t kInputSide = 128;
inline constexpr std::size_t kInputPixels = kInputSide * kInputSide;
inline constexpr std::size_t kInputSize = 3 * kInputPixels;
inline constexpr std::size_t kFeatureCount = 44;

// Luma histogram (24 bins), 11 luma quantiles, luma mean and deviation, log2 of the mean linear
// luminance, the channel means, saturation mean and 90 % quantile, and the local luma contrast.
// The input must hold kInputSize values.
std::array<float, kFeatureCount> image_features(std::span<const float> input);

}  // namespace engine::model
