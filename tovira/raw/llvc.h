// tovira/raw/llvc.h -- the inverse lifting kernels of the LLVC wavelet used by ARW6 tiles: the
// reversible integer 5/3 lifting run backwards, with a phase bit for where the low-pass samples
// sit, edge samples repeated at the borders and every add and subtract saturating to 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <span>
#include <vector>

namespace tovira_raw::llvc {

// Leaves new elements uninitialised: for buffers whose every element is written before it is read.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <class U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

using Samples32 = std::vector<std::int32_t, UnfilledAllocator<std::int32_t>>;

// Signed 32-bit samples in row order.
struct Plane {
  Samples32 samples;
  std::size_t width = 0;
  std::size_t height = 0;

  static Plane zeros(std::size_t width, std::size_t height) { return {Samples32(width * height, 0), width, height}; }
  // Every sample to be written by the caller.
  static Plane unfilled(std::size_t width, std::size_t height) { return {Samples32(width * height), width, height}; }
  std::span<std::int32_t> row(std::size_t r) { return std::span(samples).subspan(r * width, width); }
  std::span<const std::int32_t> row(std::size_t r) const { return std::span(samples).subspan(r * width, width); }
};

// E_out (L's size) = L minus the rounded quarter of its two high neighbours, row by row.
void vertical_update(Plane& e_out, const Plane& low, const Plane& high, unsigned phase,
                     std::span<const std::int32_t> zero_row);
// out (nL + nH rows): low rows copied from E, high rows H plus the floor mean of their two
// low neighbours.
void vertical_predict(Plane& out, const Plane& e, const Plane& high, unsigned phase,
                      std::span<const std::int32_t> zero_row);
// One output row of L.size() + H.size() samples from a low and a high row.
void horizontal_inverse(std::span<std::int32_t> out, std::span<const std::int32_t> low,
                        std::span<const std::int32_t> high, unsigned phase);
// horizontal_inverse on every row of out, in parallel.
void horizontal_rows(Plane& out, const Plane& low, const Plane& high, unsigned phase);

}  // namespace tovira_raw::llvc
