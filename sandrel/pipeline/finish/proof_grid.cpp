/*
 * Finds the colour's cell on each axis, then sums the cell's eight corners, each weighted by the
 * product of its three axis fractions.
 */
#include "sandrel/pipeline/finish/proof_grid.h"

#include <cmath>

#include "base/fminmax.h"
#include "sandrel/pipeline/finish/encode.h"

namespace sandrel_pipeline::finish {

std::array<float, 4> ProofGrid::sample(const std::array<float, 3>& colour) const {
  if (n < 2) return {};
  const std::uint64_t last = n - 2;
  std::uint64_t cell[3];
  float t[3];
  for (int c = 0; c < 3; ++c) {
    const float v = base::fmin(base::fmax(colour[c], 0.0f), 1.0f);
    const float scaled = linear_to_srgb(v) * static_cast<float>(n - 1);
    const float f = std::floor(scaled);
    std::uint64_t i = f > 0.0f ? static_cast<std::uint64_t>(f) : 0;
    // Keeps an upper neighbour for full white: with n = 17, scaled 16 gives i = 15 and t = 1.
    if (i > last) i = last;
    cell[c] = i;
    t[c] = scaled - static_cast<float>(i);
  }
  std::array<float, 4> out{};
  for (int corner = 0; corner < 8; ++corner) {
    // Corner 5 (binary 101) takes the upper point in red and blue, the lower in green.
    const int dr = (corner >> 2) & 1, dg = (corner >> 1) & 1, db = corner & 1;
    const float w = (dr ? t[0] : 1.0f - t[0]) * (dg ? t[1] : 1.0f - t[1]) *
                    (db ? t[2] : 1.0f - t[2]);
    const std::uint64_t index = ((cell[0] + dr) * n + (cell[1] + dg)) * n + (cell[2] + db);
    if (index >= entries.size()) continue;
    for (int k = 0; k < 4; ++k) out[k] += w * entries[index][k];
  }
  return out;
}

}  // namespace sandrel_pipeline::finish
