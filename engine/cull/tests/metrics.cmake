dravik_test(engine_cull_metrics_test SOURCES ../cull/tests/metrics_test.cpp ../cull/tests/fps_test.cpp DEPS engine)
