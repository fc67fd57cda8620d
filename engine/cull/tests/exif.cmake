dravik_test(engine_cull_exif_test SOURCES ../cull/tests/exif_test.cpp DEPS engine base)
