// The colour program as built in: its header, and every entry point through the WGSL front end
// to a compute pipeline whose derived layout holds exactly the bindings that entry point uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/gpu/gpu.h"
#include "platform/gpu/wgsl.h"
#include "shaders/shaders.h"

namespace {

namespace gpu = platform_gpu;
namespace wgsl = platform_gpu::wgsl;

// The braces are literal text here, not format fields. The length of this string also marks where
// the fixed body of the program starts.
const std::string kOpenHeader =
    "const SIGMA_M: f32 = {};\n"
    "const SIGMA_L: f32 = {};\n"
    "const SIGMA_M_D: f32 = {};\n"
    "const SIGMA_L_D: f32 = {};\n";

// Copies the names into std::string, the key type of the binding table and the type the pipeline
// descriptors are given below.
std::vector<std::string> entry_points() {
  return {shaders::kEntryPoints.begin(), shaders::kEntryPoints.end()};
}

// Bindings each entry point uses, by binding number.
const std::map<std::string, std::set<std::uint32_t>>& expected_bindings() {
  // A name missing from this table makes the at() lookups below throw, so a new entry point in
  // kEntryPoints fails the tests until its bindings are listed here.
  static const std::map<std::string, std::set<std::uint32_t>> m = {
      {"k_prep", {0, 1, 2}},           {"k_down", {1, 2}},
      {"k_blur_h_m", {1, 2}},          {"k_blur_v_m", {1, 2}},
      {"k_blur_h_l", {1, 2}},          {"k_blur_v_l", {1, 2}},
      {"k_blur_h_md", {1, 2}},         {"k_blur_v_md", {1, 2}},
      {"k_blur_h_ld", {1, 2}},         {"k_blur_v_ld", {1, 2}},
      {"k_final", {0, 1, 3, 4, 5, 6}}, {"k_ydown", {1, 2, 4}},
      {"k_grid", {1, 3, 4, 5, 6, 7, 9, 13}},
      {"k_grid_night", {1, 3, 4, 5, 6, 7, 9, 13}},
      {"k_grid_columns", {1, 7, 10}},
  };
  return m;
}

TEST(ShaderText, HeaderPlaceholdersOpenThenFilledInShortestForm) {
  const std::string& text = shaders::program_text();
  // The tests below cut the text at this header's length, so a mismatch ends the test here.
  ASSERT_EQ(text.substr(0, kOpenHeader.size()), kOpenHeader);
  // The program names itself in its first comment.
  const std::size_t first_comment = text.find("//");
  // Must hold before the comparison below, since std::string::compare throws when its start
  // position is npos.
  ASSERT_NE(first_comment, std::string::npos);
  EXPECT_EQ(text.compare(first_comment, 15, "// Motor de cor"), 0);

  // Whole widths show the shortest form: 3 and 12 are written without a decimal point, and their
  // quarters are 3 * 0.25 = 0.75 and 12 * 0.25 = 3.
  const std::string filled = shaders::program_with_blur_widths(3.0f, 12.0f);
  const std::string header =
      "const SIGMA_M: f32 = 3;\n"
      "const SIGMA_L: f32 = 12;\n"
      "const SIGMA_M_D: f32 = 0.75;\n"
      "const SIGMA_L_D: f32 = 3;\n";
  EXPECT_EQ(filled.substr(0, header.size()), header);
  // Filling the header must leave the body byte for byte as it was, although the filled header has
  // a different length.
  EXPECT_EQ(filled.substr(header.size()), text.substr(kOpenHeader.size()));

  // 0.1 has no exact binary form, so this catches a writer that prints the float's longer decimal
  // expansion instead of the shortest one that reads back.
  const std::string odd = shaders::program_with_blur_widths(0.1f, 2.5f);
  // Comparing everything up to the first comment also proves that nothing stands between the
  // header and that comment.
  EXPECT_EQ(odd.substr(0, odd.find("//")),
            "const SIGMA_M: f32 = 0.1;\n"
            "const SIGMA_L: f32 = 2.5;\n"
            "const SIGMA_M_D: f32 = 0.025;\n"
            "const SIGMA_L_D: f32 = 0.625;\n");
}

TEST(ShaderText, FrontEndSeesEachEntryPointWithItsOwnBindings) {
  // The front end gets the filled text, because the open header with its braces is not valid WGSL.
  auto module = wgsl::parse(shaders::program_with_blur_widths(3.0f, 12.0f));
  ASSERT_TRUE(module.has_value()) << wgsl::to_string(module.error());
  for (const std::string& name : entry_points()) {
    SCOPED_TRACE(name);
    const wgsl::EntryPoint* e = module->find(name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->workgroup_size, (std::array<std::uint32_t, 3>{16, 16, 1}));
    std::set<std::uint32_t> seen;
    for (const wgsl::Binding& b : e->bindings) {
      EXPECT_EQ(b.group, 0u);
      seen.insert(b.binding);
      if (b.binding == 0) {
        EXPECT_EQ(b.kind, wgsl::BindingKind::UniformBuffer);
        // The size works out at 16 bytes an element: 28 * 16 + 256 * 16 = 448 + 4096 = 4544.
        EXPECT_EQ(b.min_size, 4544u);  // 28 vectors and the 256-entry tone table
      }
      if (b.binding == 2) {
        EXPECT_EQ(b.format, wgsl::TexelFormat::Rgba16Float);
      }
      if (b.binding == 3) {
        EXPECT_EQ(b.format, wgsl::TexelFormat::Rgba8Unorm);
      }
      if (b.binding == 7) {
        EXPECT_EQ(b.kind, wgsl::BindingKind::ReadOnlyStorageBuffer);
      }
    }
    // Set equality works both ways: a binding the entry point no longer uses fails the test just
    // as an unexpected new one does.
    EXPECT_EQ(seen, expected_bindings().at(name));
    auto glsl = wgsl::to_glsl(*module, name, {});
    EXPECT_TRUE(glsl.has_value()) << (glsl ? "" : wgsl::to_string(glsl.error()));
  }
}

// Every pipeline, on the device limits the engine asks for, with no error on any scope.
TEST(ShaderPipelines, EveryEntryPointBuildsWithItsDerivedLayout) {
  gpu::Instance instance = gpu::Instance::create();
  auto adapter = instance.request_adapter({gpu::PowerPreference::HighPerformance, false});
  // A machine without a suitable adapter skips the test; once an adapter exists, failing to get a
  // device is a real failure.
  if (!adapter) GTEST_SKIP() << "no Vulkan adapter: " << adapter.error();
  gpu::DeviceDescriptor desc;
  desc.label = "dravik-gpu";
  // Asks for the adapter's own maximum, so this limit cannot exceed what the adapter offers. The
  // limits below are fixed numbers, and an adapter that cannot meet them fails the test at the
  // device request.
  desc.required_limits.max_texture_dimension_2d = adapter->limits().max_texture_dimension_2d;
  desc.required_limits.max_uniform_buffer_binding_size = 16384;
  desc.required_limits.max_storage_buffers_per_shader_stage = 4;
  desc.required_limits.max_storage_textures_per_shader_stage = 4;
  desc.required_limits.max_compute_workgroup_storage_size = 16352;
  auto device = adapter->request_device(desc);
  ASSERT_TRUE(device.has_value()) << device.error();
  std::vector<std::string> uncaptured;
  // Collects the messages of errors reported outside any error scope, so that the last check can
  // show them.
  device->on_uncaptured_error([&](const gpu::Error& e) { uncaptured.push_back(e.message); });

  // Opened before the shader module is created, so that validation errors from the module and from
  // each pipeline fall inside the same scope.
  device->push_error_scope(gpu::ErrorKind::Validation);
  gpu::ShaderModule module =
      device->create_shader_module({"dravik-shader", shaders::program_with_blur_widths(3, 12)});
  for (const std::string& name : entry_points()) {
    SCOPED_TRACE(name);
    gpu::ComputePipelineDescriptor pd;
    pd.label = name;
    pd.module = module;
    pd.entry_point = name;
    // The descriptor names no layout, so the bind group layout read back below is derived from the
    // shader itself and can be held against the table.
    gpu::ComputePipeline pipe = device->create_compute_pipeline(pd);
    ASSERT_TRUE(pipe);
    std::set<std::uint32_t> seen;
    for (const gpu::BindGroupLayoutEntry& e : pipe.get_bind_group_layout(0).entries()) {
      seen.insert(e.binding);
      if (e.binding == 4) {
        EXPECT_TRUE(std::holds_alternative<gpu::SamplerBindingLayout>(e.type));
      }
    }
    EXPECT_EQ(seen, expected_bindings().at(name));
  }
  // Popped only after the loop, so one result stands for the module and all pipelines; the failing
  // entry point is not named by this check.
  auto err = device->pop_error_scope();
  EXPECT_FALSE(err.has_value()) << err->message;
  // GoogleTest evaluates the streamed message only on failure, when the list has at least one
  // element, so front() is valid there.
  EXPECT_TRUE(uncaptured.empty()) << uncaptured.front();
}

}  // namespace
