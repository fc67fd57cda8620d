// Text helpers shared by the engine's readers of preset and metadata text: Unicode white-space
// trimming, plain searches, and decimal-comma number texts for the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"

namespace engine::text {

// Trims the Unicode white-space set from both ends.
using base::text::trim;

// Position of needle at or after from, or npos.
inline std::size_t find(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  return hay.find(needle, from);
}

// Decodes one code point at s[i] and moves i past it; an invalid sequence gives U+FFFD and
// consumes one byte.
std::uint32_t next_code_point(std::string_view s, std::size_t& i);

// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Every '.' replaced by ','.
std::string decimal_comma(std::string s);

// x rounded half away from zero to a 32-bit integer, saturating; NaN gives 0.
long long round_i32(double x);

}  // namespace engine::text
