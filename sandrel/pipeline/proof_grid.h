// A soft-proof profile sampled for the finish: a 3-D grid over the sRGB-encoded working colour
// whose entries hold the proofed colour (linear Rec.2020) and how far out of the destination's
// gamut the colour lies. Built once when a proof profile is registered and shared read-only.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sandrel_pipeline {

struct ProofGrid {
  // Points per side, at least 2.
  std::uint64_t n = 2;
  // n^3 entries: proofed r, g, b and the out-of-gamut measure; entry (ir, ig, ib) at
  // (ir * n + ig) * n + ib.
  std::vector<std::array<float, 4>> entries;

  // The trilinear blend of the cell around a linear Rec.2020 colour (each channel clamped to
  // 0..1 and sRGB-encoded first). A corner beyond the entries adds nothing.
  std::array<float, 4> sample(const std::array<float, 3>& colour) const;
};

}  // namespace sandrel_pipeline
