// Thinning of a camera tone curve: the knots that matter least are removed one at a time while
// the curve stays within one 8-bit step of a gamma-encoded display.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "rawload/camera_preview/tone_fit.h"

namespace rawload::camera_preview {

// At least one and then up to n knots removed (32 - n remain, the first and last always
// among them), in their order; none as soon as no removal stays within 1/255.
std::optional<std::pair<std::uint64_t, std::vector<CameraTone::Knot>>> reduce_tone_knots(
    const Knots& knots, std::uint64_t n);

}  // namespace rawload::camera_preview
