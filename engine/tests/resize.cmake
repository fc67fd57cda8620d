dravik_test(engine_resize_test SOURCES resize_test.cpp DEPS engine)
