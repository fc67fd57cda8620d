// A spot of the settings prepared for one working image: its stroke, box, offset, radii and
// strength in working pixels.
#pragma once

#include <cstdint>
#include <optional>

#include "sandrel/develop/geometry.h"
#include "sandrel/develop/retouch.h"
#include "sandrel/pipeline/spots/records.h"

namespace sandrel_pipeline::spots {

// `to_working` maps the settings' image space (0..1 across the oriented, uncropped photo) to
// pixels of the width x height working image (the frame's affine for that size); `scale` is the
// longer side of the oriented photo in working pixels. None for a spot without points or whose
// box misses the image.
std::optional<SpotK> prepare_spot(const sandrel_develop::Spot& spot,
                                  const sandrel_develop::Affine& to_working, std::uint64_t width,
                                  std::uint64_t height, double scale);

}  // namespace sandrel_pipeline::spots
