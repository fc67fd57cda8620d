dravik_test(engine_diag_test SOURCES diag_test.cpp DEPS engine)
