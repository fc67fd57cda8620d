// One band of rows of the GPU joint colour noise reduction: the chain of kernels from the RGB
// image to the band's diffused chroma pairs (R - Y, B - Y), in the order of the CPU twin.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "sandrel/gpu/ctx.h"

namespace sandrel_gpu::render {

// alpha[3], beta[3], ymax[3] for Y, R - Y, B - Y, then the tolerance.
using NoiseWords = std::array<float, 10>;

struct DiffusionStep {
  std::uint32_t delta = 1;
  float rate = 0.0f;
};

// The 13 words the joint kernels share: n, w, rows and the noise model.
std::array<std::uint32_t, 13> noise_words(std::uint32_t n, std::uint32_t w, std::uint32_t rows,
                                          const NoiseWords& noise);

// The band's 2 x w x rows chroma pairs; waits for the device twice.
ctx::DeviceBuffer setup_nrcj_pass(ctx::Batch& batch, const ctx::DeviceBuffer& image, std::uint32_t w,
                                  std::uint32_t y0, std::uint32_t rows, const NoiseWords& noise,
                                  float speck_threshold, float speck_share,
                                  std::span<const DiffusionStep> steps);

}  // namespace sandrel_gpu::render
