// The JPEG path from decoded 8-bit samples (one grey or three RGB components per pixel) to the
// packed RGBA8 pictures the engines take: a plain expansion at full size, and a downscale that
// resamples in linear light, so that reduced camera previews keep the brightness of fine detail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sandrel/raster/image.h"
#include "sandrel/raster/resample.h"

namespace sandrel_codecs::jpeg {

// Opaque RGBA8 from samples with c components per pixel: c = 3 is RGB, any other count takes the
// first component as grey. Samples missing at the end of the buffer read as 0.
sandrel_raster::Rgba8Image expand_rgba8(std::span<const std::uint8_t> samples, std::size_t c,
                                        std::size_t width, std::size_t height);

// Resamples sRGB samples (c = 1 or 3 components per pixel, rows of src_width pixels) to
// dst_width x dst_height through the given horizontal and vertical tables, summing in linear
// light, and re-encodes to opaque sRGB RGBA8. Taps that would read outside the samples
// contribute nothing, as do table entries missing for a destination index; other component
// counts give black.
sandrel_raster::Rgba8Image downscale_linear(std::span<const std::uint8_t> samples, std::size_t c,
                                            std::size_t src_width,
                                            const sandrel_raster::ResampleWeights& horizontal,
                                            const sandrel_raster::ResampleWeights& vertical,
                                            std::size_t dst_width, std::size_t dst_height);

}  // namespace sandrel_codecs::jpeg
