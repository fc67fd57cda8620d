dravik_test(engine_cull_decide_test SOURCES ../cull/tests/decide_test.cpp DEPS engine)
