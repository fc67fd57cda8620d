// tovira/raw/crx_wavelet.h -- the inverse 5/3 integer lifting of CRX wavelet planes: the line
// synthesis that both passes share, a horizontal pass over rows and a vertical pass over row
// pairs, each in parallel, and the three-level reconstruction of a plane from its ten bands.
// Every result is computed wide and must fit in 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "tovira/raw/error.h"

namespace tovira_raw::crx_wavelet {

// An allocator that leaves new elements uninitialised: for buffers whose every element the
// decoder writes before it is read, so that no zeroing pass comes first.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Signed 32-bit values in row order.
struct Image {
  std::vector<std::int32_t, UninitAllocator<std::int32_t>> values;
  std::uint64_t width = 0, height = 0;
};

// A band's values, borrowed.
struct BandView {
  std::span<const std::int32_t> values;
  std::uint64_t width = 0, height = 0;
};

// n outputs from lo and hi, with a leading (left or top) and trailing (right or bottom) flag.
RawResult<void> synthesize_line(std::span<const std::int32_t> lo, std::span<const std::int32_t> hi,
                                std::span<std::int32_t> out, bool leading, bool trailing);

// `out` (width x out.height) from the columns of `intermediate`, whose first rows are the low
// rows: low count = out rows / 2 rounded up (plus one when trailing and even), the rest high.
RawResult<void> inverse_vertical(const Image& intermediate, Image& out, std::uint64_t width,
                                 bool top, bool bottom);

// LL, then HL, LH, HH of levels 3, 2, 1: the w0 x h0 plane.
RawResult<Image> reconstruct(std::span<const BandView> bands, std::uint64_t w0, std::uint64_t h0,
                             bool left, bool right);

}  // namespace tovira_raw::crx_wavelet
