// The WGSL front end of the GPU compute layer: WGSL compute shaders are parsed, resolved and
// type-checked here, and each entry point is translated to GLSL 4.30 compute for shaderc. The
// device side takes from it the bindings an entry point statically uses (to derive layouts and to
// check explicit ones), its workgroup size and workgroup storage, and the overrides it uses, whose
// values a pipeline gives as specialisation constants.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform_gpu::wgsl {

enum class BindingKind : std::uint8_t {
  UniformBuffer,
  StorageBuffer,          // var<storage, read_write>
  ReadOnlyStorageBuffer,  // var<storage, read> / var<storage>
  SampledTexture,         // texture_2d<f32>
  StorageTexture,         // texture_storage_2d<format, write>
  Sampler,
};

enum class TexelFormat : std::uint8_t { None, Rgba8Unorm, Rgba16Float };

// The element of a read-only storage buffer that may be read through a texel buffer instead: the
// variable is a runtime-sized array of 32-bit scalars or of four-component vectors of them, and
// the whole module only indexes it and takes its arrayLength (no pointer to it, to an element or
// to a component is kept or passed). None otherwise.
enum class TexelElement : std::uint8_t { None, F32, U32, I32, Vec4F32, Vec4U32, Vec4I32 };

struct Binding {
  std::uint32_t group = 0;
  std::uint32_t binding = 0;
  BindingKind kind = BindingKind::StorageBuffer;
  TexelFormat format = TexelFormat::None;  // storage textures only
  // Buffers: bytes of the buffer's type, a runtime-sized array counted with one element
  // (WebGPU's minimum binding size). 0 for textures and samplers.
  std::uint64_t min_size = 0;
  std::string name;
  TexelElement texel = TexelElement::None;  // read-only storage buffers only
};

enum class OverrideType : std::uint8_t { Bool, I32, U32, F32 };

// A pipeline-overridable constant (`override`) of the module.
struct Override {
  std::string name;
  std::optional<std::uint32_t> id;  // @id
  OverrideType type = OverrideType::F32;
  std::optional<double> default_value;
  // Its specialisation constant in the GLSL output: its position among the module's overrides.
  std::uint32_t constant_id = 0;
  // The key that sets it among a pipeline's constants: its @id in decimal, else its name.
  std::string key() const;
};

struct EntryPoint {
  std::string name;
  std::array<std::uint32_t, 3> workgroup_size{1, 1, 1};
  std::uint64_t workgroup_storage_bytes = 0;
  std::vector<Binding> bindings;  // statically used, through called functions; by (group, binding)
  std::vector<std::uint32_t> overrides;  // constant ids of the overrides it uses, ascending
};

// A problem in the source, with its 1-based position.
struct Diagnostic {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string message;
};

// "line:column: message"
std::string to_string(const Diagnostic& d);

struct Program;  // the checked syntax tree, owned by Module

struct Module {
  std::shared_ptr<const Program> program;
  std::vector<EntryPoint> entry_points;
  std::vector<Binding> bindings;  // every resource declared at module scope
  std::vector<Override> overrides;  // in source order, so indexed by constant id
  const EntryPoint* find(std::string_view entry) const;
};

// The value of one specialisation constant: its 32 bits as Vulkan takes them (a bool as 0 or 1).
struct ConstantValue {
  std::uint32_t constant_id = 0;
  std::uint32_t bits = 0;
  bool operator==(const ConstantValue&) const = default;
};

// The values of the overrides an entry point uses, from a pipeline's constants (key and value,
// as WebGPU gives them) over the overrides' defaults, by ascending constant id. Every key must
// name an override of the module, once; a value converts to its override's type as WebGPU's
// does (bool: non-zero; i32 and u32: the integer part, which must fit; f32: the nearest float,
// finite). An override the entry point uses without a default needs a value. The failure is an
// English text.
std::expected<std::vector<ConstantValue>, std::string> pipeline_constants(
    const Module& module, const EntryPoint& entry,
    std::span<const std::pair<std::string, double>> constants);

// Parses, resolves and checks a whole WGSL source, including WGSL's uniformity rule for
// barriers. Never throws on bad input; the first problem found is the Diagnostic.
std::expected<Module, Diagnostic> parse(std::string_view source);

struct TexelSlot {
  std::uint32_t group = 0;
  std::uint32_t binding = 0;
  bool operator==(const TexelSlot&) const = default;
};

struct GlslOptions {
  bool zero_initialize_workgroup_memory = true;
  // Read-only storage buffers (each with a texel element) read through a uniform texel buffer of
  // 32-bit unsigned texels (128-bit ones, four 32-bit values, for vector elements) at the same
  // set and binding: `usamplerBuffer` and `texelFetch`, with the value's bits taken as they are.
  // An index keeps the storage path's clamp to the last element, and arrayLength is the view's
  // texel count, so results do not change. Naming a slot
  // the entry point does not use is harmless; naming one without a texel element is an error.
  std::vector<TexelSlot> texel_buffers;
};

// The GLSL version the translation writes. 4.30 is the first with compute shaders: glslang sets up
// its built-in declarations for every shader stage of the version on its first compile, and 4.50
// adds eight stages (ray tracing, mesh, task) that compute never uses, for more than half of that
// set-up. What 4.50 adds that the translation needs (mix with integer or boolean operands) comes
// from GL_EXT_shader_integer_mix, and the SPIR-V is the same apart from its source version.
inline constexpr int kGlslVersion = 430;

// GLSL 4.30 compute source for one entry point of a checked module (bindings keep their WGSL
// group as descriptor set and their binding number). Only reads the module, so it may be called
// from many threads at once.
std::expected<std::string, Diagnostic> to_glsl(const Module& module, std::string_view entry,
                                               const GlslOptions& options);

}  // namespace platform_gpu::wgsl
