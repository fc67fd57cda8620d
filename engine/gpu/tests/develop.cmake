# The parametric develop runs on the software GPU; like every GPU test target it links the GPU
# layer and the colour program itself, which the engine target does not.
dravik_test(engine_gpu_develop_test SOURCES ../gpu/tests/develop_test.cpp
  DEPS engine platform_gpu shaders base
  ENV "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/platform/gpu/tests/lsan.supp:print_suppressions=0")
dravik_test(engine_gpu_develop_v2_test SOURCES ../gpu/tests/develop_v2_test.cpp
  DEPS engine platform_gpu shaders base ENV "DRAVIK_V2_DETAIL=1")
