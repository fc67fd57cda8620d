// Text helpers shared by the metadata readers: UTF-8 checking and lossy decoding by the Unicode
// "maximal subpart" rule (each maximal invalid subpart becomes one U+FFFD), and trimming of the
// Unicode White_Space characters. Metadata texts come from untrusted files in any encoding, so
// every reader funnels its bytes through these few functions and agrees on what a character is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace tovira_metadata::text {

// Where a strict UTF-8 check stopped. error_len is the length (1..3) of the invalid sequence at
// valid_up_to, or 0 when the text ends inside an otherwise valid sequence.
struct Utf8Check {
  bool ok = true;
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
};

Utf8Check check_utf8(std::string_view bytes);
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8, every maximal invalid subpart replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

// Unicode White_Space: U+0009..U+000D, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000. Input must be UTF-8 for the non-ASCII ones to be seen.
using base::text::trim;
using base::text::trim_end;
using base::text::trim_start;

// ASCII-only helpers: letters a-z / A-Z change, every other byte stays.
std::string ascii_upper(std::string_view s);
using base::text::ascii_lower;
using base::text::iequals_ascii;

// A decimal floating-point text: optional sign, digits with an optional point (at least one
// digit), optional exponent. No blanks, no "inf" or "nan". Overflow gives none; underflow 0.
std::optional<double> parse_decimal_f64(std::string_view s);

}  // namespace tovira_metadata::text
