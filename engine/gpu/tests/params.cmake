dravik_test(engine_gpu_params_test SOURCES ../gpu/tests/params_test.cpp DEPS engine)
