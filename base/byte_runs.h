// Visiting the set bytes of a sparse byte map (a row's marks, a screen's kept places): nearly
// every byte is 0, so runs of 32 and then of 8 zero bytes are passed over in a few word tests, not
// a test a byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace base {

// Calls f(i), in increasing order, for every index of each group of 8 bytes of bytes[0, n) that
// holds a byte other than 0, and for each of the last n % 8 indices: every set byte's index,
// with some of 0 beside them, which f tests itself.
template <class F>
inline void for_each_maybe_set(const std::uint8_t* bytes, std::size_t n, F&& f) {
  const auto word = [bytes](std::size_t i) {
    std::uint64_t v;
    std::memcpy(&v, bytes + i, sizeof v);
    return v;
  };
  std::size_t x = 0;
  for (; x + 32 <= n; x += 32) {
    if ((word(x) | word(x + 8) | word(x + 16) | word(x + 24)) == 0) continue;
    for (std::size_t j = x; j < x + 32; j += 8)
      if (word(j) != 0)
        for (std::size_t i = j; i < j + 8; ++i) f(i);
  }
  for (; x + 8 <= n; x += 8)
    if (word(x) != 0)
      for (std::size_t i = x; i < x + 8; ++i) f(i);
  for (; x < n; ++x) f(x);
}

}  // namespace base
