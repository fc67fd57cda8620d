dravik_test(engine_cull_decide_test SOURCES cull_decide_test.cpp DEPS engine)
