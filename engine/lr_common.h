// What the CPU slider passes of client presets share: the sRGB decode and encode tables, the
// clamped linear table lookup, the final byte rounding, and the choice of the measured records
// nearest a slider value. The passes work in place on packed RGBA8 and never touch alpha.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/parallel.h"

namespace engine::lr {

inline constexpr float kLumR = 0.2126f;
inline constexpr float kLumG = 0.7152f;
inline constexpr float kLumB = 0.0722f;

// The sRGB transfer function, exactly, in both directions (values 0..1).
inline double srgb_to_linear(double c) {
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
inline double srgb_from_linear(double v) {
  return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

// Byte b to linear light.
std::array<float, 256> decode_table();

// Entry i is scale times the sRGB encoding of min(1, (i / 4095)^2): indexed by the square root
// of linear light.
std::array<float, 4096> encode_table(float scale);

// Linear interpolation in a table at a fractional position clamped to 0..n-1 (not a number
// reads as 0); n is at least 2.
inline float lookup(const float* table, std::size_t n, float position) {
  if (!(position > 0.0f)) position = 0.0f;
  const float last = static_cast<float>(n - 1);
  if (position > last) position = last;
  std::size_t k = static_cast<std::size_t>(position);
  if (k > n - 2) k = n - 2;
  const float f = position - static_cast<float>(k);
  return table[k] + f * (table[k + 1] - table[k]);
}
template <std::size_t N>
float lookup(const std::array<float, N>& table, float position) {
  return lookup(table.data(), N, position);
}

// trunc(clamp(v + 0.5, 0, 255)).
inline std::uint8_t to_byte(float v) {
  float r = v + 0.5f;
  if (!(r > 0.0f)) return 0;
  if (r > 255.0f) r = 255.0f;
  return static_cast<std::uint8_t>(r);
}

// Maps the red, green and blue bytes of every whole RGBA pixel through their own 256-entry
// table, alpha untouched, the pixels in chunks on the shared pool.
using ByteTable = std::array<std::uint8_t, 256>;
void map_rgb_bytes(std::span<std::uint8_t> rgba, const ByteTable& r, const ByteTable& g, const ByteTable& b);

// The records that bracket a slider value x among those of the same sign (x > 0 takes the
// positive ones, otherwise the others): lower has the largest |value| not above |x|, upper the
// smallest |value| not below |x|; a later record replaces an earlier one only when strictly
// better. Either may be absent.
template <class Record, class Value>
struct Bracket {
  const Record* lower = nullptr;
  const Record* upper = nullptr;
};
template <class Record, class Value>
Bracket<Record, Value> bracket(std::span<const Record> records, float x, Value value_of) {
  Bracket<Record, Value> b;
  const float ax = std::fabs(x);
  for (const Record& r : records) {
    const float v = value_of(r);
    if ((x > 0.0f) != (v > 0.0f)) continue;
    const float av = std::fabs(v);
    if (av <= ax && (!b.lower || av > std::fabs(value_of(*b.lower)))) b.lower = &r;
    if (av >= ax && (!b.upper || av < std::fabs(value_of(*b.upper)))) b.upper = &r;
  }
  return b;
}

// Runs f(begin, end) over the byte range [0, length) cut into chunks of `chunk` bytes (the
// last one shorter), the chunks on the shared pool.
template <class F>
void for_chunks(std::size_t length, std::size_t chunk, const F& f) {
  const std::size_t count = (length + chunk - 1) / chunk;
  base::parallel::for_range(count, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) f(c * chunk, std::min(length, (c + 1) * chunk));
  });
}

}  // namespace engine::lr
