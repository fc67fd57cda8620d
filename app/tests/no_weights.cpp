// An empty colour-model table, linked into a test build in place of the embedded one: the
// program then holds no model for any lighting condition, as a build without fitted sets does.
#include <span>

#include "models/weights.h"

namespace models {

std::span<const WeightSet> weight_sets() { return {}; }

}  // namespace models
