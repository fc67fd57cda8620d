// What the render does with a deep (16-bit or float) result: cut the asked region out of a
// larger rendered area, and make the packed 8-bit preview that is shown and counted in the
// histogram.
#pragma once

#include <cstdint>

#include "sandrel/pipeline/request.h"

namespace sandrel_pipeline::finish {

// The window (x, y, w, h) of the image, clamped so that it starts inside and is at least one
// pixel wide and high on a non-empty image. Same sample kind and space.
DeepImage crop_region(const DeepImage& image, std::uint64_t x, std::uint64_t y, std::uint64_t w,
                      std::uint64_t h);

// The packed preview: 16-bit samples scaled to bytes as they are (they carry the output curve),
// float samples clipped to 0..1 and encoded with the output space's curve.
PackedRgba8 deep_preview(const DeepImage& image);

}  // namespace sandrel_pipeline::finish
