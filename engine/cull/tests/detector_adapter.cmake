# The adapted detector runs the real ONNX Runtime over a network the test writes.
dravik_test(engine_cull_detector_adapter_test SOURCES ../cull/tests/detector_adapter_test.cpp
  DEPS engine engine_test_jpeg platform_onnx platform_onnx_test_model base)
