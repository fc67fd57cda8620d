# The fast engine's GPU: modes, start-up, checks, readback and the grid develop. The engine
# target does not link the GPU layer or the colour program itself, so these targets do. Switches
# read per process (start-up limits, fault injection, DRAVIK_GPU) get one target per state.
set(_engine_gpu_deps engine platform_gpu shaders base)
set(_engine_gpu_lsan
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/platform/gpu/tests/lsan.supp:print_suppressions=0")

list(APPEND engine_gpu_test_sources ../gpu/tests/gpu_test.cpp ../gpu/tests/device_test.cpp
  ../gpu/tests/grid_reads_test.cpp)
# The grid develop's colour maths and delivery-size luma against their plain arithmetic.
list(APPEND engine_gpu_test_sources ../gpu/tests/grid_colour_test.cpp)

function(_engine_gpu_case name source define)
  dravik_test(${name} SOURCES ${source} DEPS ${_engine_gpu_deps} ENV ${_engine_gpu_lsan} ${ARGN})
  target_compile_definitions(${name} PRIVATE ${define})
endfunction()

_engine_gpu_case(engine_gpu_start_hang_test ../gpu/tests/start_test.cpp ENGINE_GPU_TEST_HANG
  "DRAVIK_GPU_STEP_SECS=1" "DRAVIK_GPU_TEST_HANG=padrao")
_engine_gpu_case(engine_gpu_start_total_test ../gpu/tests/start_test.cpp ENGINE_GPU_TEST_TOTAL_ZERO
  "DRAVIK_GPU_TOTAL_SECS=0")
_engine_gpu_case(engine_gpu_env_dx12_test ../gpu/tests/start_test.cpp ENGINE_GPU_TEST_ENV_DX12
  "DRAVIK_GPU=dx12")
_engine_gpu_case(engine_gpu_env_vulkan_test ../gpu/tests/start_test.cpp ENGINE_GPU_TEST_ENV_VULKAN
  "DRAVIK_GPU=  Vulkan ")
_engine_gpu_case(engine_gpu_env_empty_test ../gpu/tests/start_test.cpp ENGINE_GPU_TEST_ENV_EMPTY
  "DRAVIK_GPU=")
# No Vulkan driver for the loader to find: every mode fails to open.
_engine_gpu_case(engine_gpu_no_driver_test ../gpu/tests/start_test.cpp ENGINE_GPU_TEST_NO_DRIVER
  "VK_DRIVER_FILES=/nonexistent/dravik-no-driver.json"
  "VK_ICD_FILENAMES=/nonexistent/dravik-no-driver.json")
_engine_gpu_case(engine_gpu_fault_now_test ../gpu/tests/fault_test.cpp ENGINE_GPU_TEST_FAULT_NOW
  "DRAVIK_TEST_GPU_FATAL_AFTER=0" "DRAVIK_TEST_FAULT_LEVELS=300")
_engine_gpu_case(engine_gpu_fault_after_test ../gpu/tests/fault_test.cpp ENGINE_GPU_TEST_FAULT_AFTER
  "DRAVIK_TEST_GPU_FATAL_AFTER=+2" "DRAVIK_TEST_FAULT_LEVELS=3")
_engine_gpu_case(engine_gpu_fault_off_test ../gpu/tests/fault_test.cpp ENGINE_GPU_TEST_FAULT_OFF
  "DRAVIK_TEST_GPU_FATAL_AFTER=0" "DRAVIK_TEST_FAULT_LEVELS=0")
_engine_gpu_case(engine_gpu_fault_unreadable_test ../gpu/tests/fault_test.cpp
  ENGINE_GPU_TEST_FAULT_UNREADABLE "DRAVIK_TEST_GPU_FATAL_AFTER= 1")
