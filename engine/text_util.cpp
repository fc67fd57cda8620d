/*
 * Decodes UTF-8 one code point at a time, repairs byte strings with it, and shapes numbers for
 * display. utf8_lossy drives next_code_point, which moves the shared index by at least one byte on
 * each call, so the loop ends on any input.
 */
#include "engine/text_util.h"

#include "base/utf8.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace engine::text {

// Decodes one code point at s[i]; an invalid sequence gives U+FFFD and consumes one byte.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  // i must be below s.size() on entry, as the loop in utf8_lossy ensures.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, below 0x80, so it gives U+FFFD and moves one
  // byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return cp;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    base::utf8::append(out, static_cast<char32_t>(next_code_point(bytes, i)));
  }
  return out;
}

std::string decimal_comma(std::string s) {
  for (char& c : s) {
    if (c == '.') c = ',';
  }
  return s;
}

long long round_i32(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  // Compared before the cast, because converting an out-of-range double to an integer is
  // undefined; infinities saturate here too.
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<long long>(r);
}

}  // namespace engine::text
