// Steps of the GPU render's wb/nr stage on the device image: white balance, defringe and red eye,
// each recorded into the batch and giving a new image buffer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "sandrel/gpu/ctx.h"
#include "sandrel/pipeline/optics/defringe.h"
#include "sandrel/pipeline/redeye/eyes.h"

namespace sandrel_gpu::render {

// The adaptation matrix applied (when given) and negative values clamped to 0.
ctx::DeviceBuffer white_balance(ctx::Batch& batch, const ctx::DeviceBuffer& image, std::uint64_t w,
                                std::uint64_t h, const std::optional<std::array<float, 9>>& matrix);

// Purple and green fringes removed near strong lightness edges.
ctx::DeviceBuffer defringe(ctx::Batch& batch, const ctx::DeviceBuffer& image, std::uint64_t w, std::uint64_t h,
                           const sandrel_pipeline::optics::DefringeParams& params);

inline constexpr std::size_t kMaxEyes = 64;

// Every pixel after the eyes in order (at most kMaxEyes); the image itself without eyes.
std::optional<ctx::DeviceBuffer> red_eye(ctx::Batch& batch, const ctx::DeviceBuffer& image, std::uint64_t w,
                                         std::uint64_t h, std::span<const sandrel_pipeline::redeye::EyeK> eyes);

}  // namespace sandrel_gpu::render
