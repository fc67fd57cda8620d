// Packing of linear float RGB into the 8-bit sRGB RGBA form in which decoded photos travel
// between the loaders, the engines and the batch. The encoding goes through the shared sRGB
// table, so every path that packs a picture produces the same codes.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "sandrel/raster/image.h"

namespace sandrel_codecs {

// rgb holds 3 * width * height interleaved linear floats. Each pixel is taken through M (row
// order) unless m_is_identity says M is the identity, then encoded to sRGB codes; alpha, when
// given (one value per pixel), is clamped to 0..1 and rounded to a byte, NaN giving 0; without it
// the pixels are opaque.
sandrel_raster::Rgba8Image pack_srgb8(std::span<const float> rgb, std::size_t width,
                                      std::size_t height, const sandrel_raster::Plane32f* alpha,
                                      const std::array<float, 9>& m, bool m_is_identity);

}  // namespace sandrel_codecs
