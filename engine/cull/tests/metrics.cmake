list(APPEND engine_test_sources ../cull/tests/metrics_test.cpp ../cull/tests/fps_test.cpp)
