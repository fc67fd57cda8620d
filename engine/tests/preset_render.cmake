list(APPEND engine_test_sources preset_render_test.cpp)
