list(APPEND engine_test_sources preset_report_test.cpp)
