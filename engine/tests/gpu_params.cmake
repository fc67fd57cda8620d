dravik_test(engine_gpu_params_test SOURCES gpu_params_test.cpp DEPS engine)
