// The ladders of tone-fit attempts the look strategies share, and the bright check pairs.
// An attempt code names one attempt of fit_camera_tone: bit 0 conditional-median tone, bit 8
// the given colour model passed on, bit 16 away from edges, bit 24 near black.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "rawload/camera_preview/look_fit.h"

namespace rawload::camera_preview {

inline constexpr std::uint32_t kConditionalMedian = 1u << 0;
inline constexpr std::uint32_t kWithModel = 1u << 8;
inline constexpr std::uint32_t kAwayFromEdges = 1u << 16;
inline constexpr std::uint32_t kNearBlack = 1u << 24;

// The pairs, in pixel order, whose six channels are finite and not negative and whose JPEG
// luminance is at least 0.85; empty when the images differ in pixel count.
std::vector<SamplePair> bright_pairs(const Rgb32f& raw, const Rgb32f& jpeg);

std::optional<CameraLook> fit_camera_tone_coded(const Rgb32f& raw, const Rgb32f& jpeg,
                                                const std::optional<ColourModel>& model,
                                                std::uint32_t code, const ToneCheck& check);

// The first look of the attempt ladder with the code that made it.
std::optional<std::pair<CameraLook, std::uint32_t>> retry_camera_tone(
    const Rgb32f& raw, const Rgb32f& jpeg, std::optional<ColourModel> model, const ToneCheck& check);

// The luminance-only fit, edges kept and then kept out (ratio 3).
std::optional<CameraLook> retry_luminance_look(const Rgb32f& raw, const Rgb32f& jpeg,
                                               std::optional<ColourModel> model,
                                               const ToneCheck& check);

}  // namespace rawload::camera_preview
