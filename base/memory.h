// Large pixel buffers: a fresh buffer of a few hundred MB faulted in 4 KiB pages costs more than
// the work that fills it, so such buffers ask for huge pages before they are first touched.
#pragma once

#include <cstddef>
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

}  // namespace base
