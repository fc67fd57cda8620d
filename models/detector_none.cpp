/*
 * Answers with an empty span, so callers find no network.
 */
#include "models/detector.h"

namespace models {

std::span<const std::byte> detector_model() { return {}; }

}  // namespace models
