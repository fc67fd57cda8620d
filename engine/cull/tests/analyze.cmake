dravik_test(engine_cull_analyze_test SOURCES ../cull/tests/analyze_test.cpp ../cull/tests/analyze_run_test.cpp
  DEPS engine engine_test_jpeg base)
