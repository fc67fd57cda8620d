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

  // The trilinear blend of the cell around a linear Rec.2020 colour (each channel clamped to
  // 0..1 and sRGB-encoded first); a corner beyond the entries adds nothing, and a grid of fewer
  // than two points a side gives zeros.
  std::array<float, 4> sample(const std::array<float, 3>& colour) const;
};

}  // namespace sandrel_pipeline::finish
