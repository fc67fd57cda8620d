/*
 * Decodes UTF-8 through ICU, and classifies or lower-cases what it finds. The backward step and
 * the counter both take a character's length from the forward decoder.
 */
#include "app/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace app::text {

char32_t code_point_at(std::string_view s, std::size_t pos, std::size_t* length) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  std::int32_t i = static_cast<std::int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(bytes, i, static_cast<std::int32_t>(s.size()), c);
  if (length != nullptr) *length = static_cast<std::size_t>(i) - pos;
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// Backs up over continuation bytes, then decodes forward and accepts that start only if its
// character ends exactly at pos; otherwise the last byte stands alone. Bytes C3 A9 with pos 2 give
// 0; bytes 61 80 give 1, because 61 is complete by itself.
std::size_t previous_start(std::string_view s, std::size_t pos) {
  std::size_t i = pos - 1;
  // At most three continuation bytes precede a lead byte.
  for (int k = 0; k < 3 && i > 0 && (static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80; ++k) --i;
  std::size_t length = 0;
  code_point_at(s, i, &length);
  return i + length == pos ? i : pos - 1;
}

std::size_t count_code_points(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    std::size_t length = 0;
    code_point_at(s, i, &length);
    i += length;
  }
  return count;
}

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string to_lower(std::string_view s) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace app::text
