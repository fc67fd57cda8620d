list(APPEND engine_test_sources auto_expo_test.cpp)
