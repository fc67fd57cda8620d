# The light-matching pass runs on the software GPU, so these targets link the GPU layer and the
# colour program as the other GPU tests do; the simulated GPU failure is read once per process.
set(_engine_light_deps engine engine_test_jpeg platform_gpu shaders base)
set(_engine_light_lsan
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/platform/gpu/tests/lsan.supp:print_suppressions=0")
list(APPEND engine_gpu_test_sources ../pipeline/tests/light_test.cpp)
dravik_test(engine_pipeline_light_fault_test SOURCES ../pipeline/tests/light_test.cpp
  DEPS ${_engine_light_deps} ENV ${_engine_light_lsan} "DRAVIK_TEST_GPU_FATAL_AFTER=0")
target_compile_definitions(engine_pipeline_light_fault_test PRIVATE ENGINE_TEST_LIGHT_FAULT)
