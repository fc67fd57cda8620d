# The condition module reads the weight-set table of models/, which only exists when that folder
# is part of the build.
if(NOT DRAVIK_DIRS OR "models" IN_LIST DRAVIK_DIRS)
  dravik_test(engine_condition_test SOURCES condition_test.cpp DEPS engine)
endif()
