# The adapted detector runs the real ONNX Runtime over a network the test writes.
list(APPEND engine_onnx_test_sources ../cull/tests/detector_adapter_test.cpp)
