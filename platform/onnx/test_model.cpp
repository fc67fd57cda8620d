/*
 * Builds a small ONNX model in memory, byte by byte, whose output is a set of planted values for
 * finite input. Writer encodes protocol-buffer fields, the helpers use it to assemble tensors,
 * value descriptions and nodes, and constant_output nests these into a graph and the graph into a
 * model. Inner messages are completed first, because each is copied into its parent behind a
 * length prefix.
 */
#include "platform/onnx/test_model.h"

#include <cstring>
#include <string_view>

namespace platform_onnx::test_model {

namespace {

// Protocol-buffer wire format: a key (field number and wire type), then a varint or a
// length-prefixed payload.
class Writer {
 public:
  // Writes seven bits per byte, lowest first, with the top bit set on all but the last. 300
  // becomes 0xAC 0x02.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      bytes_.push_back(static_cast<std::byte>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    bytes_.push_back(static_cast<std::byte>(v));
  }
  // Wire type 0 leaves the low three key bits clear. Field 20 with value 2 gives key 160, written
  // 0xA0 0x01, then 0x02. A negative value is widened to 64 bits and takes ten bytes.
  void int_field(int field, std::int64_t v) {
    varint(static_cast<std::uint64_t>(field) << 3);
    varint(static_cast<std::uint64_t>(v));
  }
  // Wire type 2 marks a length-prefixed payload, so field 1 has key 0x0A. Strings and nested
  // messages share this form.
  void bytes_field(int field, const void* data, std::size_t n) {
    varint((static_cast<std::uint64_t>(field) << 3) | 2);
    varint(n);
    const auto* p = static_cast<const std::byte*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
  }
  void string_field(int field, std::string_view s) { bytes_field(field, s.data(), s.size()); }
  void message_field(int field, const Writer& m) {
    bytes_field(field, m.bytes_.data(), m.bytes_.size());
  }
  std::vector<std::byte> take() { return std::move(bytes_); }

 private:
  std::vector<std::byte> bytes_;
};

constexpr int kFloat = 1;

// TensorProto: dims 1, data_type 2, name 8, raw_data 9 (little-endian floats).
Writer float_tensor(std::string_view name, const std::vector<std::int64_t>& dims,
                    const std::vector<float>& values) {
  // Empty dims declare a scalar, as for "zero" below. The number of values must equal the product
  // of dims; it is not checked here.
  Writer t;
  for (std::int64_t d : dims) t.int_field(1, d);
  t.int_field(2, kFloat);
  t.string_field(8, name);
  t.bytes_field(9, values.data(), values.size() * sizeof(float));
  return t;
}

// ValueInfoProto: name 1, type 2 -> TypeProto.tensor_type 1 -> elem_type 1, shape 2 ->
// dim 1 -> dim_value 1.
Writer value_info(std::string_view name, const std::vector<std::int64_t>& dims) {
  Writer shape;
  for (std::int64_t d : dims) {
    Writer dim;
    dim.int_field(1, d);
    shape.message_field(1, dim);
  }
  Writer tensor;
  tensor.int_field(1, kFloat);
  tensor.message_field(2, shape);
  Writer type;
  type.message_field(1, tensor);
  Writer info;
  info.string_field(1, name);
  info.message_field(2, type);
  return info;
}

// NodeProto: input 1, output 2, name 3, op_type 4, attribute 5.
Writer node(std::string_view op, std::vector<std::string_view> inputs, std::string_view output,
            const Writer* attribute = nullptr) {
  Writer n;
  for (auto in : inputs) n.string_field(1, in);
  n.string_field(2, output);
  // Joining operator and output, as in "Mul_nothing", keeps node names distinct, since no two
  // nodes produce the same output.
  n.string_field(3, std::string(op) + "_" + std::string(output));
  n.string_field(4, op);
  if (attribute) n.message_field(5, *attribute);
  return n;
}

}  // namespace

// The layout's names must differ from the inner ones ("input_mean", "zero", "nothing", "planted"),
// because a graph value can be defined once. The planted values must fill output_shape exactly.
std::vector<std::byte> constant_output(const Layout& layout) {
  // AttributeProto: name 1, i 3, type 20 (INT = 2).
  Writer keepdims;
  keepdims.string_field(1, "keepdims");
  // With keepdims 0 the mean over all axes is a scalar, so it broadcasts to any output shape
  // without adding dimensions.
  keepdims.int_field(3, 0);
  keepdims.int_field(20, 2);

  // GraphProto: node 1, name 2, initializer 5, input 11, output 12.
  Writer graph;
  graph.message_field(1, node("ReduceMean", {layout.input_name}, "input_mean", &keepdims));
  // Multiplying by zero keeps the input in use while cancelling its value. A NaN or infinite mean
  // would give NaN here and reach the output. Nodes are listed so that each follows those it reads
  // from.
  graph.message_field(1, node("Mul", {"input_mean", "zero"}, "nothing"));
  graph.message_field(1, node("Add", {"planted", "nothing"}, layout.output_name));
  graph.string_field(2, "constant-output");
  graph.message_field(5, float_tensor("planted", layout.output_shape, layout.planted));
  graph.message_field(5, float_tensor("zero", {}, {0.0f}));
  graph.message_field(11, value_info(layout.input_name, layout.input_shape));
  graph.message_field(12, value_info(layout.output_name, layout.output_shape));

  // OperatorSetIdProto: domain 1, version 2.
  Writer opset;
  opset.string_field(1, "");
  opset.int_field(2, 11);

  // ModelProto: ir_version 1, producer_name 2, graph 7, opset_import 8.
  Writer model;
  model.int_field(1, 6);
  model.string_field(2, "dravik-tests");
  model.message_field(7, graph);
  model.message_field(8, opset);
  return model.take();
}

}  // namespace platform_onnx::test_model
