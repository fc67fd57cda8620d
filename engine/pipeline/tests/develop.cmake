list(APPEND engine_test_sources ../pipeline/tests/develop_test.cpp)
