# The detector runs the real ONNX Runtime from the build tree over networks the tests write.
# Every case is its own process, so the case that hides the library starts unloaded.
list(APPEND engine_onnx_test_sources ../cull/tests/ia_test.cpp)
