/*
 * Helpers that take a test from WGSL source to checked SPIR-V. parse_ok yields a module, and
 * glsl_ok translates one entry point, passes the GLSL to compile_glsl and then has
 * contractible_ops scan the words. Failures are recorded with EXPECT and an empty result is
 * returned, because gtest's ASSERT macros cannot be used in functions that return a value. Callers
 * therefore keep running after a failure and must cope with an empty module or string.
 */
#include "platform/gpu/wgsl/tests/wgsl_test_util.h"

#include <memory>
#include <set>

#include <gtest/gtest.h>
#include <shaderc/shaderc.h>
#include <spirv-tools/libspirv.h>

namespace wgsl_test {

// If compilation fails, words stays empty; if only validation fails, words is filled and error is
// set as well. Callers must look at error, not at whether there are words.
Spirv compile_glsl(std::string_view glsl) {
  Spirv out;
  std::unique_ptr<shaderc_compiler, void (*)(shaderc_compiler_t)> compiler(shaderc_compiler_initialize(),
                                                                           shaderc_compiler_release);
  std::unique_ptr<shaderc_compile_options, void (*)(shaderc_compile_options_t)> options(
      shaderc_compile_options_initialize(), shaderc_compile_options_release);
  shaderc_compile_options_set_target_env(options.get(), shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_0);
  std::unique_ptr<shaderc_compilation_result, void (*)(shaderc_compilation_result_t)> result(
      shaderc_compile_into_spv(compiler.get(), glsl.data(), glsl.size(), shaderc_compute_shader, "kernel.comp",
                               "main", options.get()),
      shaderc_result_release);
  if (shaderc_result_get_compilation_status(result.get()) != shaderc_compilation_status_success) {
    out.error = shaderc_result_get_error_message(result.get());
    return out;
  }
  const auto* bytes = reinterpret_cast<const std::uint32_t*>(shaderc_result_get_bytes(result.get()));
  // shaderc reports the length in bytes, and a SPIR-V word has 4.
  out.words.assign(bytes, bytes + shaderc_result_get_length(result.get()) / 4);

  spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_0);
  spv_diagnostic diag = nullptr;
  spv_const_binary_t bin{out.words.data(), out.words.size()};
  if (spvValidate(ctx, &bin, &diag) != SPV_SUCCESS) {
    out.error = diag ? diag->error : "invalid SPIR-V";
  }
  spvDiagnosticDestroy(diag);
  spvContextDestroy(ctx);
  return out;
}

// Collects the result ids of arithmetic and the decorated ids in one walk, then returns the
// difference, so the order of decorations and arithmetic does not matter.
std::vector<std::uint32_t> contractible_ops(const std::vector<std::uint32_t>& words) {
  constexpr std::uint32_t kOpDecorate = 71;
  constexpr std::uint32_t kNoContraction = 42;
  static const std::set<std::uint32_t> kArith{129, 131, 133, 136, 142, 143, 144, 145, 146};
  std::set<std::uint32_t> decorated;
  std::vector<std::uint32_t> ops;
  // Instructions start after the five-word header. The first word of each holds its length in
  // words in the upper half and its opcode in the lower: 0x00050081 is opcode 129 with 5 words.
  for (std::size_t i = 5; i < words.size();) {
    std::uint32_t count = words[i] >> 16;
    std::uint32_t op = words[i] & 0xFFFF;
    // A zero length would keep i in place forever.
    if (count == 0) break;
    if (op == kOpDecorate && count >= 3 && words[i + 2] == kNoContraction) decorated.insert(words[i + 1]);
    if (kArith.count(op) && count >= 3) ops.push_back(words[i + 2]);
    i += count;
  }
  std::vector<std::uint32_t> open;
  for (std::uint32_t id : ops) {
    if (!decorated.count(id)) open.push_back(id);
  }
  return open;
}

// Only parses; translation and compilation happen in glsl_ok.
platform_gpu::wgsl::Module parse_ok(std::string_view source) {
  auto m = platform_gpu::wgsl::parse(source);
  EXPECT_TRUE(m.has_value()) << (m ? "" : platform_gpu::wgsl::to_string(m.error()));
  if (!m) return {};
  return *m;
}

std::string glsl_ok(const platform_gpu::wgsl::Module& m, std::string_view entry,
                    platform_gpu::wgsl::GlslOptions options) {
  auto g = platform_gpu::wgsl::to_glsl(m, entry, options);
  EXPECT_TRUE(g.has_value()) << (g ? "" : platform_gpu::wgsl::to_string(g.error()));
  if (!g) return {};
  Spirv spv = compile_glsl(*g);
  EXPECT_EQ(spv.error, "") << *g;
  // After a failed compilation the words are empty and this count is 0, so only the compile error
  // is reported.
  EXPECT_EQ(contractible_ops(spv.words).size(), 0u) << "float arithmetic open to contraction in\n" << *g;
  return *g;
}

}  // namespace wgsl_test
