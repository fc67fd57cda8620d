list(APPEND engine_test_sources horizonte_test.cpp)
