// Stands in for the WGSL front end in builds that do not carry it yet: every WGSL source is
// refused with a clear message, while the rest of the layer (and its GLSL test path) works.
#include <string>

#include "platform/gpu/wgsl.h"

namespace platform_gpu::wgsl {

std::string to_string(const Diagnostic& d) {
  return std::to_string(d.line) + ":" + std::to_string(d.column) + ": " + d.message;
}

const EntryPoint* Module::find(std::string_view entry) const {
  for (const EntryPoint& e : entry_points) {
    if (e.name == entry) return &e;
  }
  return nullptr;
}

std::expected<Module, Diagnostic> parse(std::string_view) {
  return std::unexpected(Diagnostic{1, 1, "the WGSL front end is not part of this build"});
}

std::expected<std::string, Diagnostic> to_glsl(const Module&, std::string_view,
                                               const GlslOptions&) {
  return std::unexpected(Diagnostic{1, 1, "the WGSL front end is not part of this build"});
}

}  // namespace platform_gpu::wgsl
