/*
 * Validates UTF-8 and reads decimal numbers from metadata text. check_utf8() steps over whole
 * sequences measured by sequence_at() and stops at the first bad one, giving its position and
 * length. parse_decimal_f64() checks the number's form itself before std::from_chars computes the
 * value. Replacing bad bytes and encoding characters are left to base::utf8.
 */
#include "tovira/metadata/text.h"

#include "base/utf8.h"

#include <charconv>
#include <cstdint>

namespace tovira_metadata::text {
namespace {

bool cont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Length of the valid sequence at i (>0), or the negative length of the maximal invalid subpart;
// INCOMPLETE when the bytes end inside a valid prefix.
constexpr long kIncomplete = 0;

long sequence_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t need = 0;
  // The lead byte narrows the range of the second byte to shut out overlong forms (E0, F0),
  // surrogates (ED) and code points above 10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Running out of input is told apart from a wrong byte: E2 82 at the end gives 0, while E0 80
    // gives -1.
    if (i + k >= s.size()) return kIncomplete;
    const auto c = static_cast<unsigned char>(s[i + k]);
    const bool good = k == 1 ? (c >= lo && c <= hi) : cont(c);
    if (!good) return -static_cast<long>(k);
  }
  return static_cast<long>(need + 1);
}

}  // namespace

Utf8Check check_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const long n = sequence_at(s, i);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    // A length of 0 here means the text ends inside a sequence.
    return {false, i, static_cast<std::size_t>(-n)};
  }
  return {true, s.size(), 0};
}

bool is_utf8(std::string_view s) { return check_utf8(s).ok; }

std::string decode_lossy(std::string_view s) { return base::utf8::lossy(s); }

void append_utf8(std::string& out, char32_t c) { base::utf8::append(out, c); }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<double> parse_decimal_f64(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // std::from_chars accepts no leading plus, so it starts after the sign, which is put back at the
  // end.
  const std::size_t body = i;
  std::size_t int_digits = 0, frac_digits = 0;
  // Decimal position of the first significant digit, for telling underflow from overflow.
  long long first_sig = 0;
  bool seen_sig = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (!seen_sig && s[i] != '0') seen_sig = true;
    if (seen_sig) ++first_sig;
    ++int_digits, ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (!seen_sig) {
        if (s[i] != '0')
          seen_sig = true;
        else
          --first_sig;
      }
      ++frac_digits, ++i;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    const std::size_t e0 = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The cap keeps a long run of exponent digits from overflowing exp.
      if (exp < 100000000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (i == e0) return std::nullopt;
    if (eneg) exp = -exp;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  const char* first = s.data() + body;
  const char* last = s.data() + s.size();
  const auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // The error code does not tell too small from too large, so the position of the first
    // significant digit decides: 1e-400 gives 1 - 400 = -399 and becomes zero, while 1e400 gives
    // 401 and no value.
    if (!seen_sig || first_sig + exp <= 0) return negative ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace tovira_metadata::text
