/*
 * Checks, cuts, repairs and encodes UTF-8 in single forward passes, keeping no state between
 * calls. The checker and the repairing copy use the same lead-byte ranges and second-byte limits,
 * so text that passes the first leaves the second unchanged; a change to one must be made in the
 * other. Cutting looks only at continuation bits and does not check validity.
 */
#include "base/utf8.h"

#include <cstdint>

namespace base::utf8 {

namespace {

bool continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool valid(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // E0 9F BF would spell U+07FF, which fits in two bytes, and ED A0 80 would spell the
      // surrogate U+D800.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must come before the reads below; since i < n, the subtraction cannot wrap.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (!continuation(p[i + k])) return false;
    }
    i += len;
  }
  return true;
}

std::size_t floor_boundary(std::string_view bytes, std::size_t max_bytes) {
  // Also keeps the index below in range, since n then starts under the size.
  if (max_bytes >= bytes.size()) return bytes.size();
  // Cutting 61 E2 82 AC at 3 steps back over AC and 82 to E2 and gives 1.
  std::size_t n = max_bytes;
  while (n > 0 && continuation(static_cast<std::uint8_t>(bytes[n]))) --n;
  return n;
}

std::string lossy(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range allowed for the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take continuation bytes while they are well formed; a broken sequence is replaced as one
    // unit and decoding resumes at the offending byte.
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n) {
      const std::uint8_t d = b[j];
      if (d < (got == 0 ? lo : 0x80) || d > (got == 0 ? hi : 0xBF)) break;
      ++j;
      ++got;
    }
    // A sequence cut short by the end of input also fails here. E2 82 41 gives one replacement,
    // then 'A'; E0 80 gives two, as 80 is refused after E0 and then stands alone.
    if (got == need) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

void append(std::string& out, char32_t c) {
  // Replaced before the length is chosen, so U+FFFD takes the three-byte branch.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace base::utf8
