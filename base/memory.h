// Large pixel buffers: a fresh buffer of a few hundred MB faulted in 4 KiB pages costs more than
// the work that fills it, so such buffers ask for huge pages before they are first touched.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/parallel.h"

namespace base {

// Asks for huge pages under the whole 2 MiB pages of an untouched buffer; only a hint, ignored
// where the system does not allow it.
void advise_huge_pages(void* data, std::size_t bytes);

// An empty vector (of any allocator) with room for n elements on memory advised as above, for
// callers that append or resize within that room themselves.
template <class V>
V large_reserved(std::size_t n) {
  V v;
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(typename V::value_type));
  return v;
}

// n value-initialised elements on memory advised as above.
template <class T>
std::vector<T> large_vector(std::size_t n) {
  std::vector<T> v = large_reserved<std::vector<T>>(n);
  v.resize(n);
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

// n unwritten elements on memory advised for huge pages: for outputs whose every element the
// caller writes (typically from the pool) before anything reads them.
template <class T>
uninit_vector<T> large_uninit_vector(std::size_t n) {
  uninit_vector<T> v = large_reserved<uninit_vector<T>>(n);
  v.resize(n);
  return v;
}

// n zeros in an uninit_vector on memory advised as above, for outputs of that type whose
// fillers leave some elements alone.
template <class T>
uninit_vector<T> large_zeroed(std::size_t n) {
  uninit_vector<T> v = large_reserved<uninit_vector<T>>(n);
  v.resize(n, T{});
  return v;
}

// How far the calling thread has value-initialised a buffer that pool tasks fill behind it.
class FillMark {
 public:
  // Returns once the first n elements exist.
  void wait_for(std::size_t n) const {
    for (std::size_t done = done_.load(std::memory_order_acquire); done < n;
         done = done_.load(std::memory_order_acquire))
      done_.wait(done, std::memory_order_acquire);
  }

  void publish(std::size_t n) {
    done_.store(n, std::memory_order_release);
    done_.notify_all();
  }

 private:
  std::atomic<std::size_t> done_{0};
};

// n value-initialised elements on memory advised as large_vector's are, with `fill(data, mark)`
// running on the pool meanwhile: the calling thread value-initialises the buffer front to back,
// raising `mark` as it goes, and `fill` may write element i once mark.wait_for(i + 1) returned.
// Faulting a fresh image-sized buffer in can cost as much as the work that fills it, and on some
// machines goes no faster from several threads at once; so the pool works behind the first touch
// rather than after it. `fill` must end once the buffer is whole (it never waits past n).
template <class T, class Fill>
std::vector<T> large_vector_filled(std::size_t n, Fill&& fill) {
  std::vector<T> v = large_reserved<std::vector<T>>(n);
  T* const data = v.data();
  FillMark mark;
  const FillMark& seen = mark;
  parallel::join([&] { fill(data, seen); },
                 [&] {
                   // Within the capacity reserved above: no reallocation, only the new elements are
                   // written, so tasks may go on writing those already published.
                   constexpr std::size_t kSlice = std::max<std::size_t>(1, (std::size_t{256} << 10) / sizeof(T));
                   for (std::size_t k = 0; k < n;) {
                     k = std::min(n, k + kSlice);
                     v.resize(k);
                     mark.publish(k);
                   }
                 });
  return v;
}

}  // namespace base
