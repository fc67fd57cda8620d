dravik_test(engine_cull_corrida_test SOURCES cull_corrida_test.cpp cull_lupa_test.cpp
  DEPS engine engine_test_jpeg base)
