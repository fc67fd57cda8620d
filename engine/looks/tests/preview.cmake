# The look previews develop on the software GPU, so the target links the GPU layer and the colour
# program as the other GPU tests do; DRAVIK_V2_DETAIL is read once per process.
list(APPEND engine_gpu_test_sources ../looks/tests/preview_test.cpp)
dravik_test(engine_looks_preview_v2_test SOURCES ../looks/tests/preview_test.cpp
  DEPS engine platform_gpu shaders base ENV "DRAVIK_V2_DETAIL=1")
target_compile_definitions(engine_looks_preview_v2_test PRIVATE ENGINE_TEST_V2_DETAIL)
