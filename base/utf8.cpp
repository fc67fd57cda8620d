#include "base/utf8.h"

#include <cstdint>

namespace base::utf8 {

namespace {

bool continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool valid(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (!continuation(p[i + k])) return false;
    }
    i += len;
  }
  return true;
}

std::size_t floor_boundary(std::string_view bytes, std::size_t max_bytes) {
  if (max_bytes >= bytes.size()) return bytes.size();
  std::size_t n = max_bytes;
  while (n > 0 && continuation(static_cast<std::uint8_t>(bytes[n]))) --n;
  return n;
}

}  // namespace base::utf8
