# Build rules shared by every folder of the layout.
#
#   dravik_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#     One static library per layout folder; headers are included from the repository root.
#     A tests/ folder beside the CMakeLists is added when tests are on.
#   dravik_test(<name> SOURCES ... [DEPS ...] [ENV VAR=VALUE ...]
#               [SHARED_PROCESS | SHARED_SUITES <suite> ...] [SHARDS <n>]
#               [OWN_PROCESS <suite or suite.case> ...])
#     A GoogleTest executable; every test case becomes its own ctest entry and so its own
#     process, which lets switches read once per process be tested case by case. Each sanitizer
#     executable links the large libraries again, so the test files of a folder that need no
#     process state of their own (environment, compile-time switch state, a program built
#     beside them) share one executable per link closure; a file gets its own only for such state.
#     SHARED_PROCESS: the cases run together, in one process or split over <n> processes
#     (ctest entries <name>.shard0 ..), which spares a sanitizer start-up per case and lets GPU
#     cases share one device and its built kernels; only for executables whose cases leave no
#     state behind for the next. SHARED_SUITES: only the cases of these suites run together.
#     Among those, the suites or cases named by OWN_PROCESS keep a process per case.
#     Every test executable starts in base/tests/main.cpp, which joins the shared pool's worker
#     threads before the process exits, so that the leak check at exit never scans threads that
#     are winding down (that crashes the checker). The GPU driver's threads are left asleep for
#     the life of the process; the suppression files name what the drivers keep to the end.

# ccache keys its entries on paths relative to the checkout, so a fresh clone in another folder
# (as CI makes) reuses what a build of the same sources and flags compiled before.
find_program(DRAVIK_CCACHE ccache)
if(DRAVIK_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # The test executables include a precompiled header (DRAVIK_TEST_PCH_HEADERS below); ccache
  # caches such compiles only with this sloppiness (no source uses __DATE__ or __TIME__).
  set(_dravik_ccache ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
      CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=pch_defines,time_macros ${DRAVIK_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_dravik_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_dravik_ccache})
endif()

# Unity builds (DRAVIK_UNITY, what CI uses): each library target compiles its C++ files in
# batches of up to 16 (a test target in batches of up to 32, see dravik_test), so the headers,
# and the inline code they bring, are compiled once per batch instead of once per file. Files of
# one batch share one translation unit, so file-local names (anonymous namespaces, statics) of one
# file must not clash with another's; a file that clashes is listed here (path from the
# repository root) and compiles on its own. Renaming the clashing helper is the better fix where
# the file's owner can do it. Library batches of 32 (the eight libraries of more than 16 files, 24
# batches -> 13) saved nothing measurable in the sanitizer build: 697 against 711 CPU-s in one
# side-by-side run, 656 against 608 in another, as the libraries compile mostly code, not headers.
set(DRAVIK_UNITY_ALONE
    engine/gpu/grid.cpp
    engine/jpeg/encode.cpp
    engine/jpeg/meta.cpp
    engine/pipeline/io.cpp
    engine/pipeline/light.cpp
    engine/pipeline/worker.cpp
    platform/gpu/wgsl/check.cpp
    sandrel/codecs/tests/kinds_test.cpp
    sandrel/codecs/tests/psd_test.cpp
    sandrel/raster/tests/resample_test.cpp
    tovira/cms/press.cpp
    tovira/cms/tags.cpp
    tovira/cms/tests/maths_test.cpp
    tovira/cms/writer.cpp
    tovira/dds/pixels.cpp
    tovira/image-codecs/codecs/bmp.cpp
    tovira/image-codecs/codecs/ico.cpp
    tovira/image-codecs/codecs/qoi.cpp
    tovira/image-codecs/codecs/tga.cpp
    tovira/image-codecs/codecs/tiff/decode.cpp
    tovira/image-codecs/codecs/tiff/layout.cpp
    tovira/image-codecs/image.cpp
    tovira/image-codecs/tests/dds_test.cpp
    tovira/image-codecs/tests/dicom_test.cpp
    tovira/image-codecs/tests/dpx_test.cpp
    tovira/image-codecs/tests/exr_deep_test.cpp
    tovira/image-codecs/tests/exr_test.cpp
    tovira/image-codecs/tests/fits_test.cpp
    tovira/image-codecs/tests/iff_test.cpp
    tovira/image-codecs/tests/jp2_test.cpp
    tovira/image-codecs/tests/jpegls_test.cpp
    tovira/image-codecs/tests/pcx_test.cpp
    tovira/image-codecs/tests/png_test.cpp
    tovira/image-codecs/tests/pnm_test.cpp
    tovira/image-codecs/tests/tiff_test.cpp
    tovira/image-codecs/tests/webp_test.cpp
    tovira/jpeg/arith.cpp
    tovira/metadata/container.cpp
    tovira/metadata/cr3.cpp
    tovira/metadata/tests/cr3_test.cpp)

function(_dravik_unity name)
  if(NOT DRAVIK_UNITY)
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  get_target_property(sources ${name} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH path "${PROJECT_SOURCE_DIR}" "${path}")
    if(path IN_LIST DRAVIK_UNITY_ALONE)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# lld links the many sanitizer test executables faster than ld.bfd; without it the default
# linker is used.
if(DRAVIK_LLD)
  find_program(DRAVIK_LLD_PROGRAM ld.lld)
  if(DRAVIK_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

add_compile_options(-Wall -Wextra -ffp-contract=off)
# A compile job can take up to about 2.5 GB (the largest unity batches, below): Ninja runs no more
# of them at once than the machine's memory holds, whatever -j asks.
cmake_host_system_information(RESULT _dravik_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR _dravik_compile_jobs "${_dravik_memory_mib} / 2560")
if(_dravik_compile_jobs LESS 1)
  set(_dravik_compile_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS dravik_compile=${_dravik_compile_jobs})
set(CMAKE_JOB_POOL_COMPILE dravik_compile)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ collects its garbage whenever its heap outgrows a threshold that starts at 128 MB; most
  # of our translation units (unity batches, sanitizer code) grow well past that, and the
  # collections cost 7-10 % of their compile time. Starting at 1 GB spares most of them for
  # about a fifth more memory at the peak (1.3 -> 1.8 GB for the largest test batch); the code
  # generated is the same.
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:--param=ggc-min-heapsize=1048576>)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 guards <expected> behind __cpp_concepts >= 202002L, which clang 16 does not
  # announce yet although it compiles the header; announcing it is the whole recipe.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
  # clang 16 makes no clones of a `target_clones` function that a namespace declared before
  # without the attribute: it emits its first version alone, so a processor without AVX-512 stops
  # on an illegal instruction there. Clang builds (fuzzing, analysis) compile those functions once
  # for the baseline processor instead; the g++ builds keep their clones.
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-Dtarget_clones(...)=unused>")
endif()

if(DRAVIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the fuzz build needs clang (scripts/fuzz uses clang-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(DRAVIK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# The sanitizer and fuzz builds' executables are linked at a fixed address. As position-independent
# executables they carry about two million relative relocations in their data (58 MB of it in
# app_tests, nearly all without a symbol: the instrumentation's own records), which the loader
# applies, page by page, at each start: for a test process that runs no case they were about a
# fifth of its CPU time and half of its page faults, and they slowed every link. The program
# itself stays position-independent in the release build.
if(DRAVIK_SANITIZE OR DRAVIK_FUZZ)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# Source paths in assertion texts and debug info read relative to the repository.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)

function(dravik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    _dravik_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(DRAVIK_TESTS AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/tests/CMakeLists.txt")
    add_subdirectory(tests)
  endif()
endfunction()

# DRAVIK_TEST_CODE_FLAGS: compile options for the test executables' own files only (after the
# build type's), the libraries under test keep the build type's.
set(DRAVIK_TEST_CODE_FLAGS "" CACHE STRING "Extra compile options for the test executables' own files")

# The headers most test files read (GoogleTest, JSON and the standard library) compile once, as
# the precompiled header of dravik_test_main (base/tests), which every test executable reuses;
# so dravik_test_main compiles with the test files' flags. Headers whose meaning depends on a
# target's own definitions ({fmt}: FMT_SHARED, oneTBB: TBB_USE_DEBUG) stay out of it. The header
# is only used where the C library's switches match its own: every test file compiles with
# -pthread (_REENTRANT), which the window, D-Bus and OpenEXR packages add to some of them anyway.
set(DRAVIK_TEST_PCH_HEADERS
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <algorithm> <array> <atomic> <bit> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <cstring>
    <expected> <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <numeric>
    <optional> <random> <ranges> <set> <span> <sstream> <string> <string_view> <thread>
    <unordered_map> <utility> <variant> <vector>)

function(dravik_test name)
  cmake_parse_arguments(ARG "SHARED_PROCESS" "SHARDS" "SOURCES;DEPS;ENV;SHARED_SUITES;OWN_PROCESS"
                        ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} dravik_test_main)
  if(DRAVIK_TEST_CODE_FLAGS)
    target_compile_options(${name} PRIVATE ${DRAVIK_TEST_CODE_FLAGS})
  endif()
  if(TARGET dravik_test_main)
    target_compile_options(${name} PRIVATE -pthread)
    target_precompile_headers(${name} REUSE_FROM dravik_test_main)
  endif()
  _dravik_unity(${name})
  # Test files instantiate the same GoogleTest and library templates over and over: two batches
  # of 16 merged into one compiled in about 14 % less CPU time (tovira_raw_tests).
  if(DRAVIK_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 32)
  endif()
  # Without a suppression file of its own a test process (and the programs it starts) reads the
  # GPU layer's, which names what the Vulkan drivers keep to the end.
  if(DRAVIK_SANITIZE AND NOT ARG_ENV MATCHES "LSAN_OPTIONS=")
    list(APPEND ARG_ENV
         "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/platform/gpu/tests/lsan.supp:print_suppressions=0")
  endif()
  # The sanitizer options scripts/test sets, with the suppressions every test process shares.
  if(DRAVIK_SANITIZE AND NOT ARG_ENV MATCHES "UBSAN_OPTIONS=")
    list(APPEND ARG_ENV
         "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${PROJECT_SOURCE_DIR}/cmake/ubsan.supp")
  endif()
  if(ARG_ENV)
    # The test process (and its discovery run) starts through env(1), so any number of
    # VAR=VALUE entries reach it; ctest's ENVIRONMENT property loses all but the first here.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR env ${ARG_ENV})
  endif()
  if(NOT ARG_SHARED_PROCESS AND NOT ARG_SHARED_SUITES)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
    return()
  endif()
  # gtest filters: suites as "Suite.*", cases as they are, joined by ':'.
  set(shared "*")
  if(ARG_SHARED_SUITES)
    list(TRANSFORM ARG_SHARED_SUITES APPEND ".*")
    list(JOIN ARG_SHARED_SUITES ":" shared)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-${shared}")
  endif()
  set(filter "--gtest_filter=${shared}")
  if(ARG_OWN_PROCESS)
    list(TRANSFORM ARG_OWN_PROCESS APPEND ".*" REGEX "^[^.]+$")
    list(JOIN ARG_OWN_PROCESS ":" own)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER ${own})
    string(APPEND filter "-${own}")
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(i RANGE ${last})
    if(ARG_SHARDS EQUAL 1)
      set(test ${name})
    else()
      set(test ${name}.shard${i})
    endif()
    add_test(NAME ${test} COMMAND ${name} ${filter})
    if(ARG_SHARDS GREATER 1)
      set_tests_properties(${test} PROPERTIES
                           ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i}")
    endif()
  endforeach()
endfunction()

# dravik_test_paths(<test> <name> <path> [<name> <path> ...])
#   The paths <test> reads at run time (base/tests/built_paths.h names them), in a generated
#   source file of its own. As compile definitions they would make every file of the executable
#   depend on where the checkout lies, and so miss ccache in each fresh clone; only this file does.
#   A path may be a generator expression such as $<TARGET_FILE:...>.
function(dravik_test_paths test)
  set(content "// Written by the build (dravik_test_paths in cmake/Dravik.cmake).\n")
  string(APPEND content "#include \"base/tests/built_paths.h\"\n\nnamespace built_paths {\n")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name path)
    string(APPEND content "const char ${name}[] = \"${path}\";\n")
  endwhile()
  string(APPEND content "}  // namespace built_paths\n")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${test}_built_paths.cpp)
  file(GENERATE OUTPUT ${file} CONTENT "${content}")
  target_sources(${test} PRIVATE ${file})
  target_include_directories(${test} PRIVATE ${PROJECT_SOURCE_DIR})
  set_source_files_properties(${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
                              SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# dravik_fuzz(<name> SOURCES ... DEPS ...)
#   A libFuzzer target. Its seed inputs live in fuzz/seeds/<name>/ (optional); scripts/fuzz runs
#   every target listed in <build>/fuzz-targets.txt for a bounded, seeded time.
function(dravik_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  _dravik_unity(${name})
  set_property(GLOBAL APPEND PROPERTY DRAVIK_FUZZ_TARGETS ${name})
  if(NOT TARGET dravik_fuzz_all)
    add_custom_target(dravik_fuzz_all)
  endif()
  add_dependencies(dravik_fuzz_all ${name})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/Embed.cmake)
