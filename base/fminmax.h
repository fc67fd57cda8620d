// std::fmax and std::fmin that the compiler can inline and vectorise: the library calls are not
// inlined without relaxed floating-point rules, and in a per-pixel loop the calls cost more than
// the work. Each gives what the system's library functions give for every operand but a
// signalling NaN (never the result of arithmetic): the larger (smaller) of two numbers, the first
// of two equal ones (so of -0 and +0 the first), the number when the other is a NaN and the
// second NaN when both are.
#pragma once

namespace base {

inline float fmax(float a, float b) { return (a >= b || (b != b && a == a)) ? a : b; }
inline float fmin(float a, float b) { return (a <= b || (b != b && a == a)) ? a : b; }

}  // namespace base
