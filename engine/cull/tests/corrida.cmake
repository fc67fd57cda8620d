dravik_test(engine_cull_corrida_test SOURCES ../cull/tests/corrida_test.cpp ../cull/tests/lupa_test.cpp
  DEPS engine engine_test_jpeg base)
