dravik_test(engine_auto_expo_test SOURCES auto_expo_test.cpp DEPS engine sandrel_color)
