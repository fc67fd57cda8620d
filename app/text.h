// Unicode text helpers of the program's own texts: character classes from the Unicode database
// (ICU), so that every pass over a report text agrees on what a letter or a space is, and full
// lower-casing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text.h"

namespace app::text {

// The code point at `pos` and its length in bytes; an ill-formed byte counts as U+FFFD of one byte.
char32_t code_point_at(std::string_view s, std::size_t pos, std::size_t* length);
// The start of the character that ends right before `pos` (pos > 0).
std::size_t previous_start(std::string_view s, std::size_t pos);
std::size_t count_code_points(std::string_view s);

// Alphabetic, or a number of category Nd, Nl or No.
bool is_alphanumeric(char32_t c);
// The White_Space property.
bool is_white_space(char32_t c);

// Full Unicode lower-casing (root locale).
std::string to_lower(std::string_view s);
// White space trimmed from both ends.
using base::text::trim;

}  // namespace app::text
