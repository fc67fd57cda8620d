// What the GPU kernel benchmarks share: a texture made in one call, and the processor time of the
// whole process (a software device's threads included).
#pragma once

#include <time.h>

#include <cstdint>

#include "platform/gpu/gpu.h"

namespace bench_gpu {

inline platform_gpu::Texture make_texture(const platform_gpu::Device& d, const char* label, std::uint32_t w,
                                          std::uint32_t h, platform_gpu::TextureFormat f,
                                          platform_gpu::TextureUsage u) {
  platform_gpu::TextureDescriptor t;
  t.label = label;
  t.size = {w, h, 1};
  t.format = f;
  t.usage = u;
  return d.create_texture(t);
}

// Milliseconds of processor time the process has used.
inline double cpu_now_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace bench_gpu
