// Plain text helpers every layer shares: trimming white space (the Unicode White_Space set, or a
// set of ASCII bytes where a format names its own), and ASCII letter case.
#pragma once

#include <string>
#include <string_view>

namespace base::text {

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// The text without the White_Space characters at either end (UTF-8; an ill-formed sequence is
// never white space, so trimming stops at it), or at its start or end only.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The text without the bytes of `set` at either end.
std::string_view trim_ascii(std::string_view s, std::string_view set = " \t\n\r\f\v");

// A to Z lowered, every other byte kept.
std::string ascii_lower(std::string_view s);

// Equality with A to Z and a to z taken as the same letters.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace base::text
