dravik_test(engine_cull_analyze_test SOURCES cull_analyze_test.cpp cull_analyze_run_test.cpp
  DEPS engine engine_test_jpeg base)
