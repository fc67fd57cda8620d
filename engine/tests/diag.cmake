list(APPEND engine_test_sources diag_test.cpp)
