/*
 * Keeps recent render results and one source upload for reuse, with a separate mutex for each so
 * that work on one does not block the other.
 */
#include "sandrel/gpu/render.h"

namespace sandrel_gpu::render {

void GpuRenderCache::clear() {
  {
    // The first lock is released before the second is taken; the two are never held together, so
    // no lock order has to be kept.
    std::lock_guard lock(prepared_mutex_);
    prepared_.clear();
  }
  std::lock_guard lock(source_mutex_);
  source_.clear();
  source_key_.reset();
}

std::size_t GpuRenderCache::prepared_count() {
  std::lock_guard lock(prepared_mutex_);
  return prepared_.size();
}

std::optional<GpuRenderCacheEntry> GpuRenderCache::lookup(std::uint64_t plan_key, const SourceKey& image) {
  std::lock_guard lock(prepared_mutex_);
  for (const GpuRenderCacheEntry& e : prepared_) {
    if (e.plan_key == plan_key && e.image == image) return e;
  }
  return std::nullopt;
}

void GpuRenderCache::store(GpuRenderCacheEntry entry) {
  std::lock_guard lock(prepared_mutex_);
  // Lookup returns the first match from the oldest end, so a leftover duplicate would hide the new
  // entry. Order follows storing, not use: with A, B kept, storing A again gives B, A, and C then
  // evicts B.
  std::erase_if(prepared_, [&](const GpuRenderCacheEntry& e) {
    return e.plan_key == entry.plan_key && e.image == entry.image;
  });
  prepared_.push_back(std::move(entry));
  while (prepared_.size() > kEntries) prepared_.erase(prepared_.begin());
}

ctx::SharedBuffer GpuRenderCache::source(const SourceKey& image) {
  std::lock_guard lock(source_mutex_);
  if (source_key_ && *source_key_ == image && !source_.empty()) return source_.front();
  return nullptr;
}

void GpuRenderCache::keep_source(const SourceKey& image, ctx::SharedBuffer buffer) {
  std::lock_guard lock(source_mutex_);
  source_.clear();
  source_.push_back(std::move(buffer));
  source_key_ = image;
}

}  // namespace sandrel_gpu::render
