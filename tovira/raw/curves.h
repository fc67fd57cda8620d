// tovira/raw/curves.h -- the 12-bit logarithmic code curve of Sony's ARW6 tiles: codes up to
// 1,408 are linear, above that every segment between K1 ln(k) + K2 bounds (k = 6, 7, ...) adds
// 128 output steps. Built once per process on first use, read-only afterwards.
#pragma once

#include <array>
#include <cstdint>

namespace tovira_raw {

namespace arw {
using CodeCurve = std::array<std::uint16_t, 4096>;
const CodeCurve& arw6_code_curve();
}  // namespace arw

namespace llvc {
// The same table under the names the LLVC tile decoder uses.
inline const arw::CodeCurve& output_curve() { return arw::arw6_code_curve(); }
inline const arw::CodeCurve& tone_expansion_table() { return arw::arw6_code_curve(); }
}  // namespace llvc

}  // namespace tovira_raw
