dravik_test(engine_luz_test SOURCES luz_test.cpp DEPS engine sandrel_color)
