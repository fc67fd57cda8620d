dravik_test(engine_pipeline_develop_test SOURCES ../pipeline/tests/develop_test.cpp DEPS engine)
