list(APPEND engine_test_sources luz_test.cpp)
