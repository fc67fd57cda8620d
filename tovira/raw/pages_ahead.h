// tovira/raw/pages_ahead.h -- mapping the pages of a fresh sample buffer ahead of the one thread
// that writes it front to back. The system clears every page it maps, which for an image-sized
// buffer can cost more than the decoding that fills it; a vector is written by the thread that
// sizes it, so without help that thread pays for every page in turn. Other threads take the
// whole huge pages ahead of the writer one at a time and map them (MADV_POPULATE_WRITE, which
// writes nothing the program can see), while the writer goes on: it never waits for them, maps
// itself any page it reaches first, and pages it has passed are skipped. Only a hint: where the
// system cannot map ahead, the writes map the pages as before.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/parallel.h"

namespace tovira_raw {

class PagesAhead {
 public:
  // Over the whole huge pages of [data, data + bytes); a buffer of a few pages is left to its
  // writer.
  PagesAhead(const void* data, std::size_t bytes) : start_(reinterpret_cast<std::uintptr_t>(data)) {
    const std::uintptr_t first = (start_ + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (start_ + bytes) & ~(kHuge - 1);
    if (end < first + kFewest * kHuge) return;
    first_ = first;
    pages_ = (end - first) / kHuge;
  }
  PagesAhead(const PagesAhead&) = delete;
  PagesAhead& operator=(const PagesAhead&) = delete;
  // Waits for the pages being mapped, so that nothing maps them after the buffer is gone.
  ~PagesAhead() {
    stop_.store(true, std::memory_order_relaxed);
    helpers_.reset();
  }

  // Has up to concurrency() - 1 tasks of the pool map pages until none is left.
  void map_on_pool() {
    const std::size_t helpers = std::min(pages_, base::parallel::concurrency()) - (pages_ ? 1 : 0);
    if (helpers == 0) return;
    helpers_.emplace();
    for (std::size_t i = 0; i < helpers; ++i)
      helpers_->spawn([this] {
        while (map_one()) {
        }
      });
  }

  // Maps the next page ahead of the writer; false when there is none left to map.
  bool map_one() {
    while (!stop_.load(std::memory_order_relaxed)) {
      // Page 0 is the writer's from the start.
      const std::size_t p = next_.fetch_add(1, std::memory_order_relaxed) + 1;
      if (p >= pages_) return false;
      const std::uintptr_t at = first_ + p * kHuge;
      if (at + kHuge <= written_.load(std::memory_order_relaxed)) continue;
      (void)madvise(reinterpret_cast<void*>(at), kHuge, MADV_POPULATE_WRITE);
      return true;
    }
    return false;
  }

  // The writer has written the buffer's first `bytes` bytes.
  void written(std::size_t bytes) { written_.store(start_ + bytes, std::memory_order_relaxed); }

 private:
  static constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  static constexpr std::size_t kFewest = 4;

  std::uintptr_t start_ = 0, first_ = 0;
  std::size_t pages_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::uintptr_t> written_{0};
  std::atomic<bool> stop_{false};
  std::optional<base::parallel::Scope> helpers_;
};

}  // namespace tovira_raw
