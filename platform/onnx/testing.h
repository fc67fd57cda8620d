// Test-only hook of the ONNX Runtime layer: the place of the library, so that a missing or
// unusable library can be shown without touching the installed one. Nothing in the program
// proper calls it.
#pragma once

#include <filesystem>

namespace platform_onnx::testing {

// Makes the first load of this process open `path` instead of searching the usual places.
// False, and no effect, once a load has happened: the outcome of a load is kept for the process.
bool use_library(std::filesystem::path path);

}  // namespace platform_onnx::testing
