// Parses and checks any text as a WGSL module and translates every entry point it finds: kernels
// are assembled from text at run time, so the front end must answer a diagnostic, never crash.
// Half the inputs also translate with texel-buffer reads wherever the reflection allows them.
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
    wgsl::GlslOptions options{.zero_initialize_workgroup_memory = (size & 1) != 0,
                              .texel_buffers = {}};
    // Half the inputs read every array that allows it through texel buffers, as the device does.
    if ((size & 2) != 0) {
      for (const auto& b : entry.bindings) {
        if (b.texel != wgsl::TexelElement::None) options.texel_buffers.push_back({b.group, b.binding});
      }
    }
    (void)wgsl::to_glsl(*module, entry.name, options);
  }
  return 0;
}
