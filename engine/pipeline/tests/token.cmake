# The batch writer's right to write.
list(APPEND engine_test_sources ../pipeline/tests/token_test.cpp)
