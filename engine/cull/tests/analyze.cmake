list(APPEND engine_test_sources ../cull/tests/analyze_test.cpp ../cull/tests/analyze_run_test.cpp)
