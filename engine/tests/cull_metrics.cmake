dravik_test(engine_cull_metrics_test SOURCES cull_metrics_test.cpp cull_fps_test.cpp DEPS engine)
