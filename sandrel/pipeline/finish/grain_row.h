// The crystal grain values of one output row, averaged with running sums along the row when the
// row runs along one axis of the grain tiles.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tovira/develop/crystal.h"

namespace sandrel_pipeline::crystal {

// What a row needs of the finish's grain set-up: the affine from output pixels to the source
// (columns bx and by and offset o, in source fractions), the source size and the grain.
struct RowGrain {
  std::array<double, 2> bx{1.0, 0.0};
  std::array<double, 2> by{0.0, 1.0};
  std::array<double, 2> o{0.0, 0.0};
  double ex = 1.0;
  double ey = 1.0;
  const tovira_develop::crystal::CrystalGrain* grain = nullptr;
};

// The values of row y of width n; empty when there is no grain, the row runs diagonally across
// the tiles, its start is not finite or its step does not match the grain's footprint. The
// finish then computes each pixel's grain on its own.
std::vector<float> grain_row(const RowGrain& setup, std::uint64_t y, std::uint64_t n);

}  // namespace sandrel_pipeline::crystal
