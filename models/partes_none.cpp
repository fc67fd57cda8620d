/*
 * Answers with an empty span: no part network is present.
 */
#include "models/partes.h"

namespace models {

std::span<const std::byte> partes_model() { return {}; }

}  // namespace models
