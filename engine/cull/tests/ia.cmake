# The detector runs the real ONNX Runtime from the build tree over networks the tests write.
# Every case is its own process, so the case that hides the library starts unloaded.
dravik_test(engine_cull_ia_test SOURCES ../cull/tests/ia_test.cpp
  DEPS engine platform_onnx platform_onnx_test_model)
