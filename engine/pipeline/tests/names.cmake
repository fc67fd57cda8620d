dravik_test(engine_pipeline_names_test SOURCES ../pipeline/tests/names_test.cpp DEPS engine engine_test_jpeg)
