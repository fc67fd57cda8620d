// Large pixel buffers: a fresh buffer of a few hundred MB costs the system a cleared page for every
// page it maps, which can cost more than the work that fills it, so such buffers have their pages
// mapped ahead of their writer by the pool's other threads.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/parallel.h"

namespace base {

// The steps, at 2 MiB boundaries, in which large buffers are mapped ahead below (the size of an x86-64
// huge page, which the system may use under such a range on its own).
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// An empty vector (of any allocator) with room for n elements, for callers that append or resize
// within that room themselves.
template <class V>
V large_reserved(std::size_t n) {
  V v;
  v.reserve(n);
  return v;
}

// Maps the pages of a fresh buffer ahead of the one thread that writes it front to back. The
// system clears every page it maps, which for an image-sized buffer can cost more than the work
// that fills it; a vector is written by the thread that sizes it, so without help that thread
// pays for every page in turn. Other threads take the whole 2 MiB steps ahead of the writer one at
// a time and map them (MADV_POPULATE_WRITE, which writes nothing the program can see), while the
// writer goes on: it never waits for them, maps itself any page it reaches first, and pages it
// has passed are skipped. Only a hint: where the system cannot map ahead, the writes map the
// pages as before.
class PagesAhead {
 public:
  // Over the whole 2 MiB steps of [data, data + bytes); a buffer of a few steps is left to its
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
  static constexpr std::uintptr_t kHuge = kHugePage;
  static constexpr std::size_t kFewest = 4;

  std::uintptr_t start_ = 0, first_ = 0;
  std::size_t pages_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::uintptr_t> written_{0};
  std::atomic<bool> stop_{false};
  std::optional<base::parallel::Scope> helpers_;
};

// Runs item(0, state) .. item(items - 1, state) on the pool for a fresh buffer [data, data +
// bytes) that the items write. One task per worker (the calling thread one of them) first maps
// the buffer's 2 MiB steps with the others, each step once, so that no two threads clear one page
// and no write waits on a page another thread is clearing; then it takes the items one at a time
// in order, with a State of its own. An item that returns false ends its task.
template <class State, class F>
void for_each_into_fresh(const void* data, std::size_t bytes, std::size_t items, F&& item) {
  PagesAhead pages(data, bytes);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    while (pages.map_one()) {
    }
    State state{};
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= items || !item(i, state)) return;
    }
  };
  base::parallel::Scope scope;
  const std::size_t tasks = std::min(items, base::parallel::concurrency());
  for (std::size_t t = 1; t < tasks; ++t) scope.spawn(work);
  work();
  scope.wait();
}

// Value-initialises the reserved room of v up to n elements front to back, `slice` elements at a
// time, telling `ahead` (which maps the pages ahead) how far it has come; `done(k)` runs once the
// first k elements exist.
template <class V, class Done>
void zero_fill_reserved(V& v, std::size_t n, std::size_t slice, PagesAhead& ahead, Done&& done) {
  using T = typename V::value_type;
  // Within the capacity reserved: no reallocation, only the new elements are written, so other
  // threads may go on writing those already done.
  for (std::size_t k = v.size(); k < n;) {
    k = std::min(n, k + std::max<std::size_t>(slice, 1));
    v.resize(k, T{});
    ahead.written(k * sizeof(T));
    done(k);
  }
}

// n value-initialised elements (in a vector of type V), its pages mapped ahead of the zero fill by the pool.
template <class T, class V = std::vector<T>>
V large_vector(std::size_t n) {
  V v = large_reserved<V>(n);
  PagesAhead ahead(v.data(), n * sizeof(T));
  ahead.map_on_pool();
  zero_fill_reserved(v, n, (std::size_t{256} << 10) / sizeof(T), ahead, [](std::size_t) {});
  return v;
}

// An allocator whose value-less construction leaves trivial elements uninitialised, so that
// `resize(n)` of a fresh buffer writes nothing: its pages are first touched (and faulted in) by
// whoever fills them, which for an image-sized output filled on the pool is every worker at once
// rather than the calling thread alone. Construction with a value still writes it.
template <class T>
struct default_init_allocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = default_init_allocator<U>;
  };
  using std::allocator<T>::allocator;
  default_init_allocator() = default;
  template <class U>
  default_init_allocator(const default_init_allocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::allocator_traits<std::allocator<T>>::construct(static_cast<std::allocator<T>&>(*this), p,
                                                        std::forward<Args>(args)...);
  }
};

// A vector whose `resize(n)` and `uninit_vector<T>(n)` leave trivial elements unwritten.
template <class T>
using uninit_vector = std::vector<T, default_init_allocator<T>>;

// An uninit_vector equals a vector of another allocator (a plain std::vector, typically) that
// holds the same elements; found through the allocator by argument-dependent lookup.
template <class T, class A>
  requires(!std::is_same_v<A, default_init_allocator<T>>)
bool operator==(const uninit_vector<T>& a, const std::vector<T, A>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// n unwritten elements: for outputs whose every element the
// caller writes (typically from the pool) before anything reads them.
template <class T>
uninit_vector<T> large_uninit_vector(std::size_t n) {
  uninit_vector<T> v = large_reserved<uninit_vector<T>>(n);
  v.resize(n);
  return v;
}

// n zeros in an uninit_vector, its pages mapped ahead as above, for outputs of that type whose
// fillers leave some elements alone.
template <class T>
uninit_vector<T> large_zeroed(std::size_t n) {
  return large_vector<T, uninit_vector<T>>(n);
}

}  // namespace base
