/*
 * Keeps a mutex-guarded list of render results, oldest stored first, dropping from the front
 * beyond capacity_.
 */
#include "sandrel/pipeline/cache.h"

#include <algorithm>
#include <utility>

namespace sandrel_pipeline {

// Images match by address, not by pixels. A hit returns a copy and leaves the order alone, so
// eviction follows storing, not use.
std::optional<CacheEntry> RenderCache::lookup(std::uint64_t sample_key, const sandrel_raster::Rgb32f* image) const {
  std::lock_guard guard(lock_);
  for (const CacheEntry& e : entries_) {
    if (e.sample_key == sample_key && e.image.get() == image) return e;
  }
  return std::nullopt;
}

void RenderCache::store(CacheEntry entry) {
  // Must stay declared before the guard: locals are destroyed in reverse order.
  std::vector<CacheEntry> released;  // freed after the lock is let go
  std::lock_guard guard(lock_);
  const auto same = [&](const CacheEntry& e) { return e.sample_key == entry.sample_key && e.image == entry.image; };
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (same(*it)) {
      released.push_back(std::move(*it));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  entries_.push_back(std::move(entry));
  while (entries_.size() > capacity_) {
    released.push_back(std::move(entries_.front()));
    entries_.erase(entries_.begin());
  }
}

std::size_t RenderCache::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

}  // namespace sandrel_pipeline
