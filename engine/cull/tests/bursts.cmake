list(APPEND engine_test_sources ../cull/tests/bursts_test.cpp)
