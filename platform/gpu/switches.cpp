// The layer's names, parsers and environment readers.
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "platform/gpu/gpu.h"

namespace platform_gpu {
namespace {

// Trimming and lowercasing come first, so " VK " and "vk" both give Vulkan. An empty or unknown
// word gives nullopt, which parse_backends skips without an error.
std::optional<Backend> backend_word(std::string_view word) {
  const std::string w = base::text::ascii_lower(base::text::trim_ascii(word));
  if (w == "vulkan" || w == "vk") return Backend::Vulkan;
  if (w == "metal" || w == "mtl") return Backend::Metal;
  if (w == "dx12" || w == "d3d12") return Backend::Dx12;
  if (w == "gl" || w == "gles" || w == "opengl") return Backend::Gl;
  return std::nullopt;
}

// getenv needs a terminated string, which a view does not promise, hence the temporary copy. The
// result is null when the variable is unset, so callers test it before making a view of it.
const char* env(std::string_view name) { return std::getenv(std::string(name).c_str()); }

}  // namespace

std::string_view backend_name(Backend b) {
  switch (b) {
    case Backend::Vulkan:
      return "Vulkan";
    case Backend::Metal:
      return "Metal";
    case Backend::Dx12:
      return "Direct3D 12";
    case Backend::Gl:
      return "OpenGL";
  }
  return "unknown";
}

Backends parse_backends(std::string_view list) {
  Backends set;
  while (true) {
    // For the last word comma is npos and substr takes all that remains, so that word is parsed
    // before the loop ends and npos + 1 is never used as a length. "vk,foo,,DX12" gives Vulkan and
    // Direct3D 12.
    const std::size_t comma = list.find(',');
    if (auto b = backend_word(list.substr(0, comma))) set = set | Backends::of(*b);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return set;
}

// Names come out in the fixed order of the loop, whatever order the set was built in. An empty set
// gives "{}".
std::string to_string(Backends set) {
  std::string out = "{";
  for (Backend b : {Backend::Vulkan, Backend::Metal, Backend::Dx12, Backend::Gl}) {
    if (!set.contains(b)) continue;
    if (out.size() > 1) out += ", ";
    out += backend_name(b);
  }
  out += "}";
  return out;
}

std::expected<Dx12Compiler, std::string> parse_dx12_compiler(std::string_view text) {
  const std::string w = base::text::ascii_lower(base::text::trim_ascii(text));
  if (w == "fxc") return Dx12Compiler::Fxc;
  if (w == "dxc") return Dx12Compiler::Dxc;
  return std::unexpected("unknown Direct3D 12 shader compiler \"" + std::string(text) +
                         "\" (known: fxc, dxc)");
}

// A value without one known word counts as unset and gives the fallback. One known word is enough
// to replace the fallback whole, not add to it.
Backends backends_from_env(Backends fallback) {
  const char* value = env(kBackendVariable);
  if (value == nullptr) return fallback;
  const Backends set = parse_backends(value);
  return set.empty() ? fallback : set;
}

BackendOptions backend_options_from_env(BackendOptions base) {
  if (const char* value = env(kDx12CompilerVariable)) {
    // An unknown compiler name leaves base's choice standing, and the parser's error text is
    // dropped.
    if (auto c = parse_dx12_compiler(value)) base.dx12_shader_compiler = *c;
  }
  return base;
}

// The variables can only switch flags on: "0" or an unset variable keeps what base holds, while an
// empty value counts as on.
InstanceFlags instance_flags_from_env(InstanceFlags base) {
  const auto on = [](std::string_view name) {
    const char* value = env(name);
    return value != nullptr && std::string_view(value) != "0";
  };
  if (on(kValidationVariable)) base.validation = true;
  if (on(kIndirectValidationVariable)) base.validate_indirect_calls = true;
  return base;
}

std::string_view device_type_name(DeviceType t) {
  switch (t) {
    case DeviceType::Other:
      return "other";
    case DeviceType::IntegratedGpu:
      return "integrated GPU";
    case DeviceType::DiscreteGpu:
      return "discrete GPU";
    case DeviceType::VirtualGpu:
      return "virtual GPU";
    case DeviceType::Cpu:
      return "CPU";
  }
  return "other";
}

std::string_view error_text(const Error& e) {
  if (e.kind == ErrorKind::OutOfMemory) return "Out of Memory";
  return e.message;
}

std::string_view device_lost_reason_name(DeviceLostReason r) {
  return r == DeviceLostReason::Destroyed ? "Destroyed" : "Unknown";
}

// Four channels of 16 bits make 8 bytes. Any other format counts as 4, so a new format of another
// size needs its own case here.
std::uint32_t texel_size(TextureFormat f) { return f == TextureFormat::Rgba16Float ? 8 : 4; }

}  // namespace platform_gpu
