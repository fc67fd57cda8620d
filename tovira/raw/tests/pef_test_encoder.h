// Test-side Pentax PEF data: a code table of sixteen 4-bit codes and an encoder of samples with
// the decoder's predictors over it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tovira/raw/tests/dng_writer.h"

namespace raw_test {

// Sixteen 4-bit codes: symbol i (the difference category) is the code i.
inline Bytes four_bit_table(bool big_endian = false, std::uint8_t unused_symbol = 0xFF) {
  Bytes t(14 + 3 * 16, 0);
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    t[at + (big_endian ? 0 : 1)] = std::uint8_t(v >> 8);
    t[at + (big_endian ? 1 : 0)] = std::uint8_t(v);
  };
  put16(0, 4);
  for (std::uint8_t i = 0; i < 16; ++i) {
    put16(14 + 2 * i, std::uint16_t(0xF000 | i << 8));  // high nibble is ignored
    t[14 + 32 + i] = i == unused_symbol ? 0 : 4;
  }
  return t;
}

// Test-side Pentax encoder over four_bit_table: the differences follow the decoder's predictors,
// taken from the unclamped values.
inline Bytes encode_pef(const std::vector<std::int32_t>& values, std::uint32_t width, std::uint32_t height) {
  Bytes out;
  std::uint64_t acc = 0;
  unsigned held = 0;
  auto put = [&](std::uint32_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      acc = acc << 1 | ((v >> i) & 1);
      if (++held == 8) {
        out.push_back(std::uint8_t(acc));
        held = 0;
        acc = 0;
      }
    }
  };
  std::int32_t vpred[2][2] = {}, hpred[2] = {};
  for (std::uint32_t row = 0; row < height; ++row) {
    for (std::uint32_t col = 0; col < width; ++col) {
      const std::int32_t value = values[std::size_t(row) * width + col];
      std::int32_t& pred = col < 2 ? vpred[row & 1][col] : hpred[col & 1];
      const std::int32_t diff = value - pred;
      pred = value;
      if (col < 2) hpred[col] = value;
      unsigned category = 0;
      while ((std::abs(diff) >> category) != 0) ++category;
      put(category, 4);
      if (category) put(std::uint32_t(diff < 0 ? diff + (1 << category) - 1 : diff), category);
    }
  }
  if (held) put(0, 8 - held);
  return out;
}

}  // namespace raw_test
