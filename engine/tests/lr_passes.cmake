list(APPEND engine_test_sources lr_passes_test.cpp)
