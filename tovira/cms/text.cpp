/*
 * Converts text between UTF-8, big-endian UTF-16 and plain code points, and trims white space.
 * Decoding never fails: malformed input turns into U+FFFD, and the rest of the text is kept. The
 * UTF-16 encoder takes UTF-8 and runs it through the same decoder first, so broken input is
 * already replaced before surrogates are formed. The functions share no state.
 */
#include "tovira/cms/text.h"

#include "base/utf8.h"

namespace tovira_cms::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The zero-width space U+200B is not in the list, so trimming keeps it.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::u32string decode_utf8(std::span<const std::uint8_t> bytes) {
  std::u32string out;
  // Enough for any input, because each code point uses up at least one byte.
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t b0 = bytes[i];
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (which excludes overlong forms,
    // surrogates and values above U+10FFFF); a bad sequence is replaced by one U+FFFD per
    // maximal valid prefix.
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
      // E0 9F BF would spell U+07FF, which fits in two bytes. By the same reasoning the next line
      // stops ED A0 80, which would be the surrogate U+D800.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len; ++k) {
      if (i + k >= n) break;
      const std::uint8_t b = bytes[i + k];
      if (k == 1 ? (b < lo || b > hi) : !continuation(b)) break;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (k == len) {
      out.push_back(cp);
    } else {
      out.push_back(kReplacement);
    }
    // k counts the accepted bytes, including the first, so the loop always advances. The byte that
    // broke a sequence is not consumed: E2 82 41 gives one U+FFFD and then the letter A.
    i += k;
  }
  return out;
}

std::u32string decode_utf16be(std::span<const std::uint8_t> bytes) {
  std::u32string out;
  // An odd last byte is dropped.
  const std::size_t units = bytes.size() / 2;
  out.reserve(units);
  auto unit = [&](std::size_t k) {
    return static_cast<char16_t>((bytes[2 * k] << 8) | bytes[2 * k + 1]);
  };
  for (std::size_t k = 0; k < units; ++k) {
    const char16_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const char16_t v = unit(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++k skips the second
        // half.
        out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    // A surrogate without its partner is replaced alone; the unit after it is read afresh.
    out.push_back((u >= 0xD800 && u <= 0xDFFF) ? kReplacement : static_cast<char32_t>(u));
  }
  return out;
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) base::utf8::append(out, c);
  return out;
}

std::vector<std::uint8_t> encode_utf16be(std::string_view utf8) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const std::u32string cps = decode_utf8({p, utf8.size()});
  std::vector<std::uint8_t> out;
  out.reserve(cps.size() * 2);
  auto push = [&](char32_t u) {
    out.push_back(static_cast<std::uint8_t>(u >> 8));
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
  };
  for (char32_t c : cps) {
    if (c >= 0x10000) {
      const char32_t v = c - 0x10000;
      push(0xD800 + (v >> 10));
      push(0xDC00 + (v & 0x3FF));
    } else {
      // One unit is enough: the decoder gives neither surrogates nor values above U+10FFFF.
      push(c);
    }
  }
  return out;
}

// The result points into the caller's text, which must outlive it. Text made only of white space
// gives an empty view.
std::u32string_view trim(std::u32string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace tovira_cms::text
