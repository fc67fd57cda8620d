/*
 * Turns a double or float into text by letting std::to_chars find the shortest digits, then laying
 * them out again as plain decimal or with an exponent. The public functions share one template,
 * which writes no terminating null, so the returned end pointer alone marks the length.
 */
#include "base/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace base {

namespace {

template <typename T>
char* write_float_text(char* out, T value) {
  // NaN and the infinities must leave here: their to_chars text has no 'e', and the digit loop
  // below stops only at one.
  if (std::isnan(value)) {
    std::memcpy(out, "NaN", 3);
    return out + 3;
  }
  if (std::isinf(value)) {
    if (value < 0) *out++ = '-';
    std::memcpy(out, "inf", 3);
    return out + 3;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char sci[kFloatTextMax];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  // The sign comes from the text, not from value < 0, which is false for -0.0.
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[24];
  int count = 0;
  const char* e = p;
  while (*e != 'e') {
    if (*e != '.') digits[count++] = *e;
    ++e;
  }
  int exponent = 0;
  // from_chars rejects a leading '+', so it is skipped; "-05" parses as -5.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), res.ptr, exponent);

  const bool is_zero = value == 0;
  if (is_zero || (exponent >= -4 && exponent < 16)) {
    if (exponent < 0) {
      *out++ = '0';
      *out++ = '.';
      // 0.00025 is 2.5e-04: exponent -4 gives three zeros, then "25".
      for (int i = 0; i < -exponent - 1; ++i) *out++ = '0';
      std::memcpy(out, digits, count);
      return out + count;
    }
    // Digits before the point, padded with zeros; then the rest or ".0".
    const int whole = exponent + 1;
    // 6500 has digits "65" and exponent 3, so whole is 4 and two zeros pad it.
    for (int i = 0; i < whole; ++i) *out++ = i < count ? digits[i] : '0';
    *out++ = '.';
    if (count > whole) {
      std::memcpy(out, digits + whole, count - whole);
      return out + (count - whole);
    }
    *out++ = '0';
    return out;
  }
  *out++ = digits[0];
  if (count > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, count - 1);
    out += count - 1;
  }
  *out++ = 'e';
  // Writing the parsed integer drops the '+' and zero padding of to_chars: "1e-05" becomes "1e-5".
  return std::to_chars(out, out + 8, exponent).ptr;
}

}  // namespace

char* float_text_to(char* out, double value) { return write_float_text(out, value); }
char* float_text_to(char* out, float value) { return write_float_text(out, value); }

std::string float_text(double value) {
  char buf[kFloatTextMax];
  return std::string(buf, write_float_text(buf, value));
}

std::string float_text(float value) {
  char buf[kFloatTextMax];
  return std::string(buf, write_float_text(buf, value));
}

}  // namespace base
