// Paths a test reads at run time: programs built beside it and files of the checkout. The build
// writes them into a source file of the test executable's own (dravik_test_paths in
// cmake/Dravik.cmake) instead of the compile flags, so the test files compile the same in every
// checkout and a fresh clone reuses their cached objects. Each executable defines only the paths
// it asks for; using one it lacks fails at link time.
#pragma once

namespace built_paths {

extern const char program[];            // the program, dravik
extern const char test_program[];       // the program with the tests' weight set
extern const char test_program_next[];  // the same as the next version, the update package
extern const char rawinfo[];            // dravik_rawinfo
extern const char rawdev[];             // dravik_rawdev
extern const char render[];             // dravik_render
extern const char trainer[];            // dravik_trainer
extern const char heavy_settings[];     // bench/heavy.json
extern const char onnx_runtime[];       // the checkout's ONNX Runtime library
extern const char not_onnx_runtime[];   // a shared library that is surely not ONNX Runtime

}  // namespace built_paths
