dravik_test(engine_cull_bursts_test SOURCES ../cull/tests/bursts_test.cpp DEPS engine engine_test_jpeg base)
