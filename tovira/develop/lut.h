// Three-dimensional colour look-up tables and the process-wide registry that a "lut:" profile
// would select one from. Nothing in the program registers a table, so every lookup finds none.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace tovira_develop::lut {

struct Lut3d {
  // n^3 RGB triples; grid point (r, g, b) at index r + n * (g + n * b).
  std::vector<float> data;
  // Carried with the table; neither the lookup nor the application reads it.
  std::vector<float> extra;
  std::size_t n = 2;
  std::array<float, 3> min{0.0f, 0.0f, 0.0f};
  std::array<float, 3> max{1.0f, 1.0f, 1.0f};

  // Trilinear interpolation, inputs clamped to [min, max]. A table that breaks its own shape
  // (n below 2, fewer than n^3 entries) returns the input unchanged.
  std::array<float, 3> apply(const std::array<float, 3>& rgb) const;
};

// The table registered under a full profile id ("lut:" and a name); none for other keys.
std::shared_ptr<const Lut3d> find_registered(std::string_view key);

}  // namespace tovira_develop::lut
