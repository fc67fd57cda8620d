list(APPEND engine_test_sources ../pipeline/tests/names_test.cpp)
