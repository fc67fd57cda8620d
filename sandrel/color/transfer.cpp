/*
 * Each table is filled by a lambda initialising a function-local static, so concurrent first calls
 * are safe; encoding then costs a clamp, a square root and one load.
 */
#include "sandrel/color/transfer.h"

#include <algorithm>
#include <cmath>

namespace sandrel_color::transfer {

const DecodeTable& srgb8_decode_table() {
  static const DecodeTable table = [] {
    DecodeTable t{};
    for (int i = 0; i < 256; ++i) {
      const float c = static_cast<float>(i) / 255.0f;
      t[i] = c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
    }
    return t;
  }();
  return table;
}

const EncodeTable& srgb8_encode_table() {
  static const EncodeTable table = [] {
    EncodeTable t{};
    for (std::size_t i = 0; i < kEncodeTableSize; ++i) {
      const float s = static_cast<float>(i) / 16383.0f;
      const float l = s * s;
      const float e = l <= 0.0031308f ? 12.92f * l : 1.055f * std::pow(l, 0.41666666f) - 0.055f;
      // Adding 0.5 makes the truncating cast round to nearest; the last entry reaches 255.5, which
      // the clamp brings to 255.
      t[i] = static_cast<std::uint8_t>(std::clamp(e * 255.0f + 0.5f, 0.0f, 255.0f));
    }
    return t;
  }();
  return table;
}

std::uint8_t linear_to_srgb8(float v) {
  // NaN would pass through the clamp, and casting it to an integer is undefined.
  if (std::isnan(v)) return 0;
  v = std::clamp(v, 0.0f, 1.0f);
  // For example, 0.25 gives 8191.5 + 0.5, so entry 8192, code 137.
  const auto index = std::min<std::size_t>(
      static_cast<std::size_t>(std::sqrt(v) * 16383.0f + 0.5f), kEncodeTableSize - 1);
  return srgb8_encode_table()[index];
}

}  // namespace sandrel_color::transfer
