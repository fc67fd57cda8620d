# The batch's threads: shared state, reader and writers without a GPU; the per-photo worker on
# the software GPU, which like every GPU test target links the GPU layer and the colour program.
list(APPEND engine_test_sources ../pipeline/tests/run_test.cpp)
dravik_test(engine_pipeline_run_v2_test SOURCES ../pipeline/tests/run_test.cpp
  DEPS engine engine_test_jpeg base fmt::fmt ENV "DRAVIK_V2_DETAIL=1")
target_compile_definitions(engine_pipeline_run_v2_test PRIVATE ENGINE_TEST_V2_DETAIL)

set(_engine_worker_deps engine engine_test_jpeg platform_gpu shaders base fmt::fmt
    PkgConfig::DRAVIK_TEST_LIBJPEG)
set(_engine_worker_lsan
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/platform/gpu/tests/lsan.supp:print_suppressions=0")
list(APPEND engine_gpu_test_sources ../pipeline/tests/worker_test.cpp)
# The grid develop's simulated GPU failure from the second develop of the process on.
dravik_test(engine_pipeline_worker_fatal_test SOURCES ../pipeline/tests/worker_test.cpp
  DEPS ${_engine_worker_deps} ENV ${_engine_worker_lsan} "DRAVIK_TEST_GPU_FATAL_AFTER=1")
target_compile_definitions(engine_pipeline_worker_fatal_test PRIVATE ENGINE_TEST_GPU_FATAL)
