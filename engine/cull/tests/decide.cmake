list(APPEND engine_test_sources ../cull/tests/decide_test.cpp)
