# The batch writer's right to write.
dravik_test(engine_pipeline_token_test SOURCES ../pipeline/tests/token_test.cpp DEPS engine base fmt::fmt)
