list(APPEND engine_test_sources preset_finish_test.cpp)
