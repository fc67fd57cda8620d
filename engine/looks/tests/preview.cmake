# The look previews develop on the software GPU, so the target links the GPU layer and the colour
# program as the other GPU tests do; DRAVIK_V2_DETAIL is read once per process.
dravik_test(engine_looks_preview_test SOURCES ../looks/tests/preview_test.cpp
  DEPS engine platform_gpu shaders base
  ENV "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/platform/gpu/tests/lsan.supp:print_suppressions=0")
dravik_test(engine_looks_preview_v2_test SOURCES ../looks/tests/preview_test.cpp
  DEPS engine platform_gpu shaders base ENV "DRAVIK_V2_DETAIL=1")
target_compile_definitions(engine_looks_preview_v2_test PRIVATE ENGINE_TEST_V2_DETAIL)
