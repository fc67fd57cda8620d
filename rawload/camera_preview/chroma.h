// The chroma curve of a camera tone fitted to the camera JPEG: eight gains on colourfulness by
// rendered luminance, kept only when they make the look reproduce the held-out pairs better.
#pragma once

#include <optional>
#include <span>

#include "rawload/camera_preview/camera_look.h"

namespace rawload::camera_preview {

// The look's knots with fitted chroma; none with fewer than 64 chroma samples, a gain that is
// not finite or outside [0, 4], or no strict improvement of the held-out error.
std::optional<CameraTone> fit_chroma_curve(std::span<const SamplePair> pairs, const CameraLook& look);

}  // namespace rawload::camera_preview
