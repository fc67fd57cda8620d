// The sRGB transfer curve as two shared lookup tables: 8-bit code to linear float, and linear
// float to 8-bit code indexed by the square root of the value, which spaces the entries finely in
// the shadows. Every float <-> 8-bit sRGB conversion in the engines goes through these tables so
// that all paths agree to the code value and no power function runs per sample.
#pragma once

#include <array>
#include <cstdint>

namespace sandrel_color::transfer {

inline constexpr std::size_t kEncodeTableSize = 16384;

using DecodeTable = std::array<float, 256>;
using EncodeTable = std::array<std::uint8_t, kEncodeTableSize>;

// Entry i is the linear value of the 8-bit sRGB code i. Built once, on first use.
const DecodeTable& srgb8_decode_table();

// Entry i is the 8-bit sRGB code of the linear value (i / 16383)^2. Built once, on first use.
const EncodeTable& srgb8_encode_table();

// The 8-bit sRGB code of a linear value: clamped to 0..1, NaN encodes as 0.
std::uint8_t linear_to_srgb8(float v);

}  // namespace sandrel_color::transfer
