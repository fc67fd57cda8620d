/*
 * Trims white space and folds ASCII case on UTF-8 text held in string views. Trimming decodes one
 * sequence at a time from either end and stops at the first that is malformed or not white space.
 * The trimming functions return views into the caller's text, which must outlive them; only
 * ascii_lower builds a new string.
 */
#include "base/text.h"

#include <cstddef>
#include <cstdint>

namespace base::text {

namespace {

char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The length of the well-formed UTF-8 sequence at s[i] and its code point, or 0 when the bytes
// there do not form one.
std::size_t sequence_at(std::string_view s, std::size_t i, char32_t& c) {
  // Reads s[i] unchecked, so i must be below s.size().
  const auto b = static_cast<std::uint8_t>(s[i]);
  if (b < 0x80) {
    c = b;
    return 1;
  }
  std::size_t len = 0;
  // Range of the second byte. The narrower limits below refuse overlong forms (E0, F0), surrogates
  // (ED) and values above U+10FFFF (F4).
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto t = static_cast<std::uint8_t>(s[i + k]);
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return 0;
    // For E3 80 80 cp goes 0x3, 0xC0, 0x3000.
    cp = (cp << 6) | (t & 0x3F);
  }
  c = cp;
  return len;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t begin = 0;
  char32_t c = 0;
  while (begin < s.size()) {
    const std::size_t n = sequence_at(s, begin, c);
    if (n == 0 || !is_white_space(c)) break;
    begin += n;
  }
  return s.substr(begin);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  char32_t c = 0;
  while (end > 0) {
    // A sequence is at most four bytes; find the one that ends exactly at `end`.
    std::size_t start = end - 1;
    // Steps back over continuation bytes to a possible lead byte: in "a b" followed by E3 80 80,
    // end is 6 and start goes 5, 4, 3.
    while (start > 0 && end - start < 4 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80)
      --start;
    const std::size_t n = sequence_at(s, start, c);
    // For a space followed by a lone 0x80, the step back lands on the space, whose length 1 does
    // not reach end, so the stray byte stays.
    if (n == 0 || start + n != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view trim_ascii(std::string_view s, std::string_view set) {
  const std::size_t begin = s.find_first_not_of(set);
  // Nothing but set bytes: the result is an empty view at the end of s, and npos never reaches
  // substr.
  if (begin == std::string_view::npos) return s.substr(s.size());
  return s.substr(begin, s.find_last_not_of(set) - begin + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Folding never changes a length, so unequal sizes settle it.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

}  // namespace base::text
