// The text of a floating-point number: the shortest decimal digits that read back to the same
// value at the number's own width (a float gives float digits: 0.1f is "0.1"). Between 1e-4 and
// 1e16 in magnitude (and for zero) the number is written in plain decimal with at least one
// digit after the point ("6500.0", "0.25", "-0.0"); outside that, as digits with an exponent and
// no point unless more digits follow ("1e-5", "2.5e16", "6.1035156e-5"). Not-a-number is "NaN",
// the infinities "inf" and "-inf".
#pragma once

#include <cstddef>
#include <string>

namespace base {

// Longest text float_text_to can write, for either width.
inline constexpr std::size_t kFloatTextMax = 32;

// Writes the text at out (at least kFloatTextMax bytes) and returns the end.
char* float_text_to(char* out, double value);
char* float_text_to(char* out, float value);

std::string float_text(double value);
std::string float_text(float value);

}  // namespace base
