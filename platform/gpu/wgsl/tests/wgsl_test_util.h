// Shared pieces of the WGSL front end tests: compiling translated GLSL with shaderc, validating
// the SPIR-V and finding float arithmetic left open to contraction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gpu/wgsl.h"

namespace wgsl_test {

struct Spirv {
  std::vector<std::uint32_t> words;
  std::string error;  // shaderc's or the validator's message; empty on success
};

// GLSL compute source to SPIR-V for Vulkan 1.0, then validated.
Spirv compile_glsl(std::string_view glsl);

// Result ids of OpFAdd/OpFSub/OpFMul/OpFDiv and the vector and matrix products that carry no
// NoContraction decoration.
std::vector<std::uint32_t> contractible_ops(const std::vector<std::uint32_t>& words);

// Parses, translates every entry point and compiles it; fails the test on any error.
platform_gpu::wgsl::Module parse_ok(std::string_view source);
std::string glsl_ok(const platform_gpu::wgsl::Module& m, std::string_view entry,
                    platform_gpu::wgsl::GlslOptions options = {});

}  // namespace wgsl_test
