// Blur and resample drivers of the GPU render: the three-box approximation of a Gaussian over
// planes and images of interleaved channels, and the separable resample with host-built taps.
// Both record into the render's open batch and return a new buffer.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sandrel/gpu/ctx.h"
#include "sandrel/raster/resample.h"

namespace sandrel_gpu::render {

// Loop iterations one kernel invocation may run: software Vulkan (llvmpipe) silently ends an
// invocation after about 65,535 iterations of all its loops together, so passes whose windows
// or taps would go past this run on their CPU twins inside the render instead.
inline constexpr std::uint64_t kLoopBudget = 65'000;

// Rows a `box_v` thread walks with one running sum at radius r.
std::uint32_t box_rows(std::uint32_t r);

// The source blurred by box passes that approximate a Gaussian of that sigma; a copy when w or
// h is 0, sigma is NaN or at most 0.3, or every radius is 0.
ctx::DeviceBuffer blur_passes(ctx::Batch& batch, const ctx::DeviceBuffer& src, std::uint64_t w, std::uint64_t h,
                              std::uint32_t nc, float sigma);

// Per output index: first source index, tap count, offset of its first weight; then the weights
// as f32 bits.
std::vector<std::uint32_t> resample_table(std::size_t src_len, std::size_t dst_len,
                                          sandrel_raster::ResampleFilter filter);

// The image resized to dw x dh (a size of 0 counts as 1), rows first; a copy when the size
// stays.
ctx::DeviceBuffer resize(ctx::Batch& batch, const ctx::DeviceBuffer& src, std::uint64_t sw, std::uint64_t sh,
                         std::uint64_t dw, std::uint64_t dh, std::uint32_t nc,
                         sandrel_raster::ResampleFilter filter);

}  // namespace sandrel_gpu::render
