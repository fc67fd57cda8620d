#include "models/partes.h"

#include "models/models_partes.h"

namespace models {

// The embedding holds exactly one file, the one the build option named.
std::span<const std::byte> partes_model() {
  const auto all = partes_blob::entries();
  return all.empty() ? std::span<const std::byte>() : all.front().bytes;
}

}  // namespace models
