# The parametric develop runs on the software GPU; like every GPU test target it links the GPU
# layer and the colour program itself, which the engine target does not.
list(APPEND engine_gpu_test_sources ../gpu/tests/develop_test.cpp)
dravik_test(engine_gpu_develop_v2_test SOURCES ../gpu/tests/develop_v2_test.cpp
  DEPS engine platform_gpu shaders base ENV "DRAVIK_V2_DETAIL=1")
