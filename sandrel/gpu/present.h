// The hand-off of a finished packed render to a window texture without reading it back: the
// result is checked on the device (unwritten pixels, an entirely black picture), its rows are
// padded to the texture copy alignment when needed, and it is copied into "sandrel view".
#pragma once

#include <cstdint>
#include <optional>

#include "platform/gpu/gpu.h"
#include "sandrel/gpu/ctx.h"
#include "sandrel/raster/histogram.h"

namespace sandrel_gpu::render {

struct PresentedImage {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  platform_gpu::Texture texture;
  sandrel_raster::Histogram histogram;
};

// Pixels a padded row holds: the width rounded up to 64 (256 bytes).
inline std::uint64_t padded_stride(std::uint64_t width) { return (width + 63) / 64 * 64; }

// Whether a histogram of at least 4096 sampled pixels' image is all black (r = g = b = 0).
bool entirely_black(const sandrel_raster::Histogram& h, std::uint64_t pixels);

// The presented image, or none with the reason in the thread's GPU error slot.
std::optional<PresentedImage> present(ctx::Batch& batch, const ctx::DeviceBuffer& packed, std::uint64_t width,
                                      std::uint64_t height);

}  // namespace sandrel_gpu::render
