// The lowering of a fitted tone curve to the camera maker's curve for the Dynamic Range
// Optimizer switched off: wherever the fitted curve is brighter it takes the maker's value, and
// its top segment keeps its steepness relative to the headroom left below 1.
#pragma once

#include <optional>

#include "rawload/camera_preview/camera_look.h"

namespace rawload::camera_preview {

// The lowered curve, or the input itself when there is no maker curve, the lowered knots or the
// input's chroma break the camera tone rules, or the result is anywhere more than 1e-5 above
// the input over the 4096 scene values of a tone table.
CameraTone dro_off_tone(const CameraTone& tone, const std::optional<CameraTone>& dro_off_curve);

// dro_off_tone with the built-in Sony curve (sony_dro_off_tone).
CameraTone dro_off_tone(const CameraTone& tone);

}  // namespace rawload::camera_preview
