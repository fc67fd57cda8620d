#include "sandrel/gpu/render.h"

namespace sandrel_gpu::render {

void GpuRenderCache::clear() {
  {
    std::lock_guard lock(prepared_mutex_);
    prepared_.clear();
  }
  std::lock_guard lock(source_mutex_);
  source_.clear();
}

std::size_t GpuRenderCache::prepared_count() {
  std::lock_guard lock(prepared_mutex_);
  return prepared_.size();
}

}  // namespace sandrel_gpu::render
