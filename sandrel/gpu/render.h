// The GPU develop render's side of the render context: its kernel set, built when the context
// is created, and its cache object kept in a caller's slot.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "sandrel/gpu/ctx.h"

namespace sandrel_gpu::render {

// The render's kernels by name, built from the kernel texts (kernels.h).
std::expected<ctx::KernelTable, std::string> build_kernels(const platform_gpu::Device& device,
                                                           const platform_gpu::Limits& limits);

// Prepared renders and a cached source buffer of the GPU render, each list under its own mutex.
class GpuRenderCache {
 public:
  struct Prepared {};
  void clear();
  std::size_t prepared_count();

 private:
  std::mutex prepared_mutex_;
  std::vector<Prepared> prepared_;
  std::mutex source_mutex_;
  std::vector<ctx::SharedBuffer> source_;
};

}  // namespace sandrel_gpu::render
