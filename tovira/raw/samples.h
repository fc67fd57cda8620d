// tovira/raw/samples.h -- the sample buffer of a decoded raw image or chunk. Integer data of any
// bit depth from 1 to 16 lands right-aligned and unscaled in 16-bit samples; floating-point data
// lands in 32-bit floats. Samples are interleaved in row order: row 0 first, within a row pixel by
// pixel, within a pixel sample by sample. The length is the number of samples, not bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "base/memory.h"

namespace tovira_raw {

struct Samples {
  // Integer samples: a fresh buffer of n may be sized without being written (`resize(n)` and
  // `U16(n)` leave its elements unset), for decoders that write every sample themselves; `U16(n, 0)`
  // and zeros_u16 give zeros.
  using U16 = base::uninit_vector<std::uint16_t>;
  using F32 = std::vector<float>;

  std::variant<U16, F32> data;

  // n zero samples on memory advised for huge pages.
  static U16 zeroed_u16(std::size_t n) { return base::large_zeroed<std::uint16_t>(n); }

  // Zero-filled buffers of n samples (n may be 0: an empty buffer of that kind).
  static Samples zeros_u16(std::size_t n) { return {zeroed_u16(n)}; }
  static Samples zeros_f32(std::size_t n) { return {base::large_vector<float>(n)}; }
  static Samples zeros(bool floating, std::size_t n) {
    return floating ? zeros_f32(n) : zeros_u16(n);
  }

  bool is_u16() const { return std::holds_alternative<U16>(data); }
  bool is_f32() const { return std::holds_alternative<F32>(data); }

  // The buffer of that kind, or nullptr when the samples are of the other kind.
  U16* u16() { return std::get_if<U16>(&data); }
  const U16* u16() const { return std::get_if<U16>(&data); }
  F32* f32() { return std::get_if<F32>(&data); }
  const F32* f32() const { return std::get_if<F32>(&data); }

  std::size_t size() const {
    return std::visit([](const auto& v) { return v.size(); }, data);
  }
  bool empty() const { return size() == 0; }

  friend bool operator==(const Samples&, const Samples&) = default;
};

}  // namespace tovira_raw
