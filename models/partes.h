// The person-part segmentation network of client presets built into the executable: the bytes of
// the ONNX file that the build option DRAVIK_PARTES_MODEL names, stored verbatim. No such network
// ships with the sources, so a build without that option holds none and skin and teeth masks
// are left to the develop's own estimate.
#pragma once

#include <cstddef>
#include <span>

namespace models {

// The segmentation's ONNX bytes; empty when the build named no model file.
std::span<const std::byte> partes_model();

}  // namespace models
