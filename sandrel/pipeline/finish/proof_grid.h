// The proof grid of a registered output profile: a 3-D table over sRGB-encoded working colour
// (0..1 per axis, n points a side) holding the proofed colour (linear Rec.2020) and an
// out-of-gamut measure per point.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sandrel_pipeline::finish {

struct ProofGrid {
  // Points per side, at least 2.
  std::uint64_t n = 0;
  // n^3 entries (r, g, b, out-of-gamut measure); entry (ir, ig, ib) at (ir * n + ig) * n + ib.
  std::vector<std::array<float, 4>> entries;
};

}  // namespace sandrel_pipeline::finish
