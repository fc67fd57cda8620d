# The condition module reads the weight-set table of models/, which only exists when that folder
# is part of the build.
if(NOT DRAVIK_DIRS OR "models" IN_LIST DRAVIK_DIRS)
  list(APPEND engine_test_sources condition_test.cpp)
endif()
