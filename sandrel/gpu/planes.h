// The prepare planes of the GPU render, each made from the wb/nr image or its log luminance with
// the local kernels: log luminance, the base layer with its median prefilter, clarity, texture,
// sharpen, the dehaze dark plane with its airlight, and the chroma plane.
#pragma once

#include <cstdint>

#include "sandrel/gpu/ctx.h"

namespace sandrel_gpu::render {

ctx::DeviceBuffer log_lum_plane(ctx::Batch& batch, const ctx::DeviceBuffer& image, std::uint64_t w, std::uint64_t h);

// The base layer at radius r; with a median radius the log luminance is prefiltered first (from
// process version 8 on, kept between the full-size median and a median at a third of the size).
ctx::DeviceBuffer base_plane(ctx::Batch& batch, const ctx::DeviceBuffer& log_l, std::uint64_t w, std::uint64_t h,
                             float radius, std::uint32_t median_radius, std::uint32_t process);

ctx::DeviceBuffer clarity_plane(ctx::Batch& batch, const ctx::DeviceBuffer& log_l, std::uint64_t w,
                                std::uint64_t h, float radius);
ctx::DeviceBuffer texture_plane(ctx::Batch& batch, const ctx::DeviceBuffer& log_l, std::uint64_t w,
                                std::uint64_t h, float sigma);
// The exact Gaussian of the sharpen sigma.
ctx::DeviceBuffer sharpen_plane(ctx::Batch& batch, const ctx::DeviceBuffer& log_l, std::uint64_t w,
                                std::uint64_t h, float sigma);

struct DarkPlane {
  ctx::DeviceBuffer plane;
  float airlight = 1.0f;  // the 0.995 quantile of every 7th value; reads the device back
};
DarkPlane dark_plane(ctx::Batch& batch, const ctx::DeviceBuffer& image, std::uint64_t w, std::uint64_t h,
                     float radius);

ctx::DeviceBuffer chroma_plane(ctx::Batch& batch, const ctx::DeviceBuffer& image, std::uint64_t w,
                               std::uint64_t h, float sigma);

}  // namespace sandrel_gpu::render
