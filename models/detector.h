// The object detector's network built into the executable: the bytes of the ONNX file that the
// build option DRAVIK_DETECTOR_MODEL names, stored verbatim. No detector network ships with the
// sources, so a build without that option holds none and the selection runs without detections.
#pragma once

#include <cstddef>
#include <span>

namespace models {

// The detector's ONNX bytes; empty when the build named no model file.
std::span<const std::byte> detector_model();

}  // namespace models
