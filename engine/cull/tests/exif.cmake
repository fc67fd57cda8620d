list(APPEND engine_test_sources ../cull/tests/exif_test.cpp)
