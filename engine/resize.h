// Size changes of packed RGBA8 images (4 bytes a pixel, rows without padding): the export resize
// of the batch, the high-quality resize of the look previews and the cheap box resize of the small
// working copies (model thumbnails, light measures, look cards). One separable convolution
// resizer serves them all, with a Lanczos3 or a box kernel; alpha is resampled as a fourth channel
// and colours are never premultiplied. Each thread keeps its own resizer scratch, so resizes on
// different threads share nothing. The refusal texts are the resizer's own English texts, which
// callers pass on or only test for success.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/image.h"

namespace engine::resize {

// The source (taken by value and released before returning, whatever the outcome) resized to
// new_width x new_height with Lanczos3, or "Size of buffer is smaller than required" when it
// holds fewer than width x height x 4 bytes. Enlarging is allowed; the same size still resamples.
std::expected<std::vector<std::uint8_t>, std::string> resize_export(std::vector<std::uint8_t> rgba,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height,
                                                                    std::uint32_t new_width,
                                                                    std::uint32_t new_height);

// As resize_export with a borrowed source: a new Lanczos3-resized buffer or the refusal.
std::expected<std::vector<std::uint8_t>, std::string> resize_lanczos(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::uint32_t new_width, std::uint32_t new_height);

// As resize_lanczos with the box kernel (an area average when reducing). A zero source or target
// side is refused with "Source or destination image is not supported". A source of a megapixel or
// more is resampled over the shared pool (the same bytes).
std::expected<std::vector<std::uint8_t>, std::string> resize_rgba(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::uint32_t new_width, std::uint32_t new_height);

// The preview reduction: Lanczos3 over the shared pool, as an image record, or the refusal.
std::expected<Rgba8Image, std::string> resize_cropped(std::span<const std::uint8_t> rgba,
                                                      std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t new_width,
                                                      std::uint32_t new_height);

// For tests: the widest vector lanes, in bits, the passes may use where the processor has them:
// 512 (the default), 256 or 128 (the x86-64 baseline). Every width gives the same bytes. Returns
// the previous limit.
unsigned limit_lanes(unsigned bits);

}  // namespace engine::resize
