// JPEG, the kind decoded most: the full decode with its EXIF, ICC profile and XMP carried to the
// conversion, and the fast path for camera previews from decoded 8-bit samples (one grey or
// three RGB components per pixel) to the packed RGBA8 pictures the engines take -- a plain
// expansion at full size, or a downscale that resamples in linear light, so that reduced
// previews keep the brightness of fine detail. The fast path declines anything that needs colour
// management, leaving it to the full decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "sandrel/codecs/convert.h"
#include "sandrel/codecs/space.h"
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

using JpegSamples = convert::DecodedSamples;

// colour_hint: 255 none, else a PrimariesKind code applied when the JPEG says nothing of its
// colour.
std::expected<DecodedImage, DecodeError> decode_with_metadata(std::span<const std::uint8_t> bytes,
                                                              const DecodeOptions& options,
                                                              std::uint8_t colour_hint);
// decode_with_metadata with any escaping failure turned into an error value.
std::expected<DecodedImage, DecodeError> decode_guarded(std::span<const std::uint8_t> bytes,
                                                        const DecodeOptions& options,
                                                        std::uint8_t colour_hint);
std::expected<JpegSamples, DecodeError> decode_samples(std::span<const std::uint8_t> stream,
                                                       std::uint64_t max_pixels);

struct FitPicture {
  sandrel_raster::Rgba8Image picture;
  std::uint16_t orientation = 1;  // 1..8, not applied
};
// None: declined (not a plain 8-bit gray/RGB JPEG without colour-management data); the caller
// then decodes the full way.
std::expected<std::optional<FitPicture>, DecodeError> decode_fit(std::span<const std::uint8_t> bytes,
                                                                 std::uint32_t box_width,
                                                                 std::uint32_t box_height);

sandrel_raster::Rgba8Image downscale_to_rgba8(std::span<const std::uint8_t> samples,
                                              std::size_t width, std::size_t height,
                                              std::size_t channels, std::size_t target_width,
                                              std::size_t target_height);
// Area-average weights with exact fractional coverage, one entry per destination index.
sandrel_raster::ResampleWeights box_weights(std::size_t src, std::size_t dst);

}  // namespace sandrel_codecs::jpeg
