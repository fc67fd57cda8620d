list(APPEND engine_test_sources ../gpu/tests/params_test.cpp)
