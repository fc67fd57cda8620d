// Text helpers shared by the engine's readers of preset and metadata text: Unicode white-space
// trimming, plain searches, and decimal-comma number texts for the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine::text {

// Trims the Unicode white-space set (ASCII white space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) from both ends.
std::string_view trim(std::string_view s);

// Position of needle at or after from, or npos.
inline std::size_t find(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  return hay.find(needle, from);
}

// Decodes one code point at s[i] and moves i past it; an invalid sequence gives U+FFFD and
// consumes one byte.
std::uint32_t next_code_point(std::string_view s, std::size_t& i);

// Appends the code point as UTF-8.
void put_utf8(std::string& out, std::uint32_t cp);

// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// ASCII letter-case-insensitive equality.
bool iequals(std::string_view a, std::string_view b);

// Every '.' replaced by ','.
std::string decimal_comma(std::string s);

// x rounded half away from zero to a 32-bit integer, saturating; NaN gives 0.
long long round_i32(double x);

}  // namespace engine::text
