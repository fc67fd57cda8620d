// The tests' own colour-model weight set, linked into the test build of the program in place of
// the embedded table: one set for the "nublado" condition, all zeros, which predicts the identity
// grid, so a test export shows the look's own develop and nothing learned.
#include <cstddef>
#include <span>

#include "models/weights.h"

namespace models {

std::span<const WeightSet> weight_sets() {
  static const std::byte zeros[247'296 * 4] = {};
  static const WeightSet table[] = {{"nublado_teste", std::span<const std::byte>(zeros)}};
  return table;
}

}  // namespace models
