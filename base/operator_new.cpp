// The program's operator new and delete. A file of its own, outside the unity batches: the
// linker takes it from the library only for a program that defines no operator new itself (a
// test that counts allocations does).
#include <cstdlib>
#include <new>

#include "base/large_blocks.h"

// Large sizes as separate mappings (base/large_blocks), the rest from malloc. Sanitizer
// builds keep their own, which watch every allocation.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define DRAVIK_OWN_ALLOCATOR 0
#endif
#endif
#if !defined(DRAVIK_OWN_ALLOCATOR) && \
    (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
#define DRAVIK_OWN_ALLOCATOR 0
#endif
#ifndef DRAVIK_OWN_ALLOCATOR
#define DRAVIK_OWN_ALLOCATOR 1
#endif

#if DRAVIK_OWN_ALLOCATOR
namespace dravik_operator_new {

void* allocate_or_null(std::size_t bytes) noexcept {
  if (bytes >= base::kLargeBlock) {
    if (void* p = base::allocate_large_block(bytes)) return p;
  }
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void* allocate_or_throw(std::size_t bytes) {
  for (;;) {
    if (void* p = allocate_or_null(bytes)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void release(void* p) noexcept {
  if (!base::release_large_block(p)) std::free(p);
}

}  // namespace dravik_operator_new

void* operator new(std::size_t bytes) { return dravik_operator_new::allocate_or_throw(bytes); }
void* operator new[](std::size_t bytes) { return dravik_operator_new::allocate_or_throw(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return dravik_operator_new::allocate_or_throw(bytes);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return dravik_operator_new::allocate_or_throw(bytes);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { dravik_operator_new::release(p); }
void operator delete[](void* p) noexcept { dravik_operator_new::release(p); }
void operator delete(void* p, std::size_t) noexcept { dravik_operator_new::release(p); }
void operator delete[](void* p, std::size_t) noexcept { dravik_operator_new::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { dravik_operator_new::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { dravik_operator_new::release(p); }
#endif
