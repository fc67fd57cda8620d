#include "models/detector.h"

#include "models/models_detector.h"

namespace models {

// The embedding holds exactly one file, the one the build option named.
std::span<const std::byte> detector_model() {
  const auto all = detector_blob::entries();
  return all.empty() ? std::span<const std::byte>() : all.front().bytes;
}

}  // namespace models
