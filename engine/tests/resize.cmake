list(APPEND engine_test_sources resize_test.cpp)
