// Size changes of packed RGBA8 photos for previews and exports: the separable Lanczos3 resizer of
// sandrel_raster's weight tables applied to 8-bit channels, rows spread over the shared pool.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "engine/image.h"

namespace engine::resize {

// The image resized to new_width x new_height, or the resizer's refusal.
std::expected<Rgba8Image, std::string> resize_cropped(std::span<const std::uint8_t> rgba,
                                                      std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t new_width,
                                                      std::uint32_t new_height);

}  // namespace engine::resize
