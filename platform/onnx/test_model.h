// Small ONNX models written byte by byte, for tests and benchmarks that must run the real
// runtime without a trained network: the output is a planted constant plus zero times the mean
// of the input, so the input is consumed (and its shape checked) while the output is exactly the
// planted values. The bytes are a protocol-buffer ModelProto of IR version 6 with operator set
// 11. Nothing in the program proper uses these models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform_onnx::test_model {

struct Layout {
  std::string input_name;
  std::vector<std::int64_t> input_shape;
  std::string output_name;
  std::vector<std::int64_t> output_shape;
  // As many values as the output shape holds, row-major.
  std::vector<float> planted;
};

std::vector<std::byte> constant_output(const Layout& layout);

}  // namespace platform_onnx::test_model
