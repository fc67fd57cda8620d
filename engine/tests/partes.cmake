list(APPEND engine_onnx_test_sources partes_test.cpp)
