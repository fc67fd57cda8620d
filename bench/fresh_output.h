// Reference outputs in the memory condition of a decoder's own. A decoder allocates its output
// fresh for every image, and its first write to each page of it pays the operating system's page
// fault (on some machines far more than the decoding itself). A reference that stands for "the
// same output" therefore writes into memory allocated for that one run and never touched before,
// so that both sides pay the same first touch and the ratio compares the work alone.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "base/memory.h"

namespace bench_fresh {

// n elements, allocated and left untouched (no zero fill, no first-touch fault yet).
template <class T>
std::unique_ptr<T[]> untouched(std::size_t n) {
  std::unique_ptr<T[]> p(new T[n]);
  return p;
}

// One memcpy of `bytes` bytes into a fresh, untouched buffer of that size.
inline void copy_into_fresh(const void* from, std::size_t bytes) {
  auto to = untouched<unsigned char>(bytes);
  std::memcpy(to.get(), from, bytes);
  benchmark::DoNotOptimize(to.get());
  benchmark::ClobberMemory();
}

}  // namespace bench_fresh
