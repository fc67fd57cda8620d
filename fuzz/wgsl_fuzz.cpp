// Parses and checks any text as a WGSL module and translates every entry point it finds: kernels
// are assembled from text at run time, so the front end must answer a diagnostic, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/gpu/wgsl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wgsl = platform_gpu::wgsl;
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  const auto module = wgsl::parse(source);
  if (!module) {
    (void)wgsl::to_string(module.error());
    return 0;
  }
  for (const auto& entry : module->entry_points) {
    (void)wgsl::to_glsl(*module, entry.name, {.zero_initialize_workgroup_memory = (size & 1) != 0});
  }
  return 0;
}
