// Large pixel buffers: a fresh buffer of a few hundred MB faulted in 4 KiB pages costs more than
// the work that fills it, so such buffers ask for huge pages before they are first touched.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

// Asks for huge pages under the whole 2 MiB pages of an untouched buffer; only a hint, ignored
// where the system does not allow it.
void advise_huge_pages(void* data, std::size_t bytes);

// n value-initialised elements on memory advised as above.
template <class T>
std::vector<T> large_vector(std::size_t n) {
  std::vector<T> v;
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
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

// n unwritten elements on memory advised for huge pages: for outputs whose every element the
// caller writes (typically from the pool) before anything reads them.
template <class T>
uninit_vector<T> large_uninit_vector(std::size_t n) {
  uninit_vector<T> v;
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
  v.resize(n);
  return v;
}

}  // namespace base
