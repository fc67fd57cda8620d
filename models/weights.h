// The colour model's weight sets built into the executable, in table order. Each is stored as its
// name followed at once by its bytes, so the values are not aligned; readers copy them into
// aligned memory when they load a model. models/CMakeLists.txt lists the sets.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace models {

struct WeightSet {
  std::string_view name;
  std::span<const std::byte> bytes;
};

// Every embedded weight set, in the order the build lists them.
std::span<const WeightSet> weight_sets();

}  // namespace models
