# Build rules shared by every folder of the layout.
#
#   dravik_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#     One static library per layout folder; headers are included from the repository root.
#     A tests/ folder beside the CMakeLists is added when tests are on.
#   dravik_test(<name> SOURCES ... [DEPS ...] [ENV VAR=VALUE ...])
#     A GoogleTest executable; every test case becomes its own ctest entry and so its own
#     process, which lets switches read once per process be tested case by case.

find_program(DRAVIK_CCACHE ccache)
if(DRAVIK_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${DRAVIK_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${DRAVIK_CCACHE})
endif()

add_compile_options(-Wall -Wextra -ffp-contract=off)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 guards <expected> behind __cpp_concepts >= 202002L, which clang 16 does not
  # announce yet although it compiles the header; announcing it is the whole recipe.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
endif()

if(DRAVIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the fuzz build needs clang (scripts/fuzz uses clang-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()

if(DRAVIK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Source paths in assertion texts and debug info read relative to the repository.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)

function(dravik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    if(DRAVIK_UNITY)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(DRAVIK_TESTS AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/tests/CMakeLists.txt")
    add_subdirectory(tests)
  endif()
endfunction()

function(dravik_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(ARG_ENV)
    # The test process (and its discovery run) starts through env(1), so any number of
    # VAR=VALUE entries reach it; ctest's ENVIRONMENT property loses all but the first here.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR env ${ARG_ENV})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# dravik_fuzz(<name> SOURCES ... DEPS ...)
#   A libFuzzer target. Its seed inputs live in fuzz/seeds/<name>/ (optional); scripts/fuzz runs
#   every target listed in <build>/fuzz-targets.txt for a bounded, seeded time.
function(dravik_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY DRAVIK_FUZZ_TARGETS ${name})
  if(NOT TARGET dravik_fuzz_all)
    add_custom_target(dravik_fuzz_all)
  endif()
  add_dependencies(dravik_fuzz_all ${name})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/Embed.cmake)
