// The checks a fitted tone curve must pass before a look is scored: a curve spanning less than
// a factor 1.5 of scene luminance must render the photo's bright pixels no worse than the
// fall-back rendering does.
#pragma once

#include "rawload/camera_preview/camera_look.h"
#include "rawload/camera_preview.h"

namespace rawload::camera_preview {

// Passes wide curves at once; a narrow one (lowered for the Dynamic Range Optimizer when the
// check asks) passes when its summed squared error over the check pairs through the look is
// finite and not above the fall-back's over the raw values.
bool narrow_curve_check(const CameraTone& tone, const Mat3& matrix, const LookTransform* look,
                        const ToneCheck& check);

}  // namespace rawload::camera_preview
