list(APPEND engine_test_sources ../cull/tests/corrida_test.cpp ../cull/tests/lupa_test.cpp)
