// Shader modules, bind-group and pipeline layouts, compute pipelines, and the process-wide caches
// of parsed sources and compiled SPIR-V.
#include <fmt/format.h>
#include <shaderc/shaderc.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "platform/gpu/internal.h"

namespace platform_gpu {
namespace detail {

namespace {

// Parsed sources and SPIR-V are kept for the life of the process: the program builds the same
// few kernel texts again whenever it reopens a device (per batch, after a loss, in probes).
struct Caches {
  // Guards both maps and the stats. It is held for lookups and inserts only, not while parsing or
  // compiling, so a slow build does not stall other threads. What the maps hand out is shared and
  // const, so a caller may read it after the lock is gone.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const ParsedSource>, std::less<>> modules;
  // An empty error means that words holds the module. With an error, kind says how to report it:
  // Validation when the WGSL translation refused the entry point, Internal otherwise.
  struct Spirv {
    std::vector<std::uint32_t> words;
    std::string error;  // set when the source does not compile
    ErrorKind kind = ErrorKind::Internal;
  };
  std::map<std::string, std::shared_ptr<const Spirv>, std::less<>> spirv;
  testing::CacheStats stats;
};

// The function-local static is built once even if several threads arrive together. Callers must
// lock the mutex inside before they touch the other fields.
Caches& caches() {
  static Caches* c = new Caches;  // never torn down: threads may still build at exit
  return *c;
}

// One compiler handle serves all compiles on all threads and is created on first use, which
// prepare_shader_compiler can bring forward.
shaderc_compiler_t compiler() {
  static shaderc_compiler_t c = shaderc_compiler_initialize();
  return c;
}

// Every compile takes the same options; the compiler's built-in declarations are shared among
// compiles of the same language version and target only.
shaderc_compile_options_t compile_options() {
  // The caller owns the returned options and must release them. compile_cached does not put the
  // options in its key, so an option that varied from call to call would have to join the key, or
  // one setting's SPIR-V would be handed out for another.
  shaderc_compile_options_t options = shaderc_compile_options_initialize();
  shaderc_compile_options_set_source_language(options, shaderc_source_language_glsl);
  shaderc_compile_options_set_target_env(options, shaderc_target_env_vulkan,
                                         shaderc_env_version_vulkan_1_2);
  shaderc_compile_options_set_optimization_level(options, shaderc_optimization_level_zero);
  return options;
}

// Looks the text up, parses outside the lock on a miss, then inserts. Two threads that miss on the
// same text both parse it and both count a miss; emplace keeps the first result, and the later
// thread returns that one and drops its own.
std::shared_ptr<const ParsedSource> parse_cached(const std::string& text) {
  Caches& c = caches();
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.modules.find(text); it != c.modules.end()) {
      ++c.stats.module_hits;
      return it->second;
    }
  }
  auto parsed = std::make_shared<ParsedSource>();
  // The object keeps its own copy of the text because compile_cached later builds its key from it.
  parsed->text = text;
  auto m = wgsl::parse(text);
  if (m) {
    parsed->module = std::move(*m);
  } else {
    // A failed parse is cached too, with module unset and error set, so the same bad text is
    // refused again without another parse.
    parsed->error = std::move(m.error());
  }
  std::lock_guard lock(c.mutex);
  ++c.stats.module_misses;
  // parsed may have been moved from even when the key was already there, so only the iterator can
  // be used for the return.
  auto [it, inserted] = c.modules.emplace(text, std::move(parsed));
  return it->second;
}

// Returns the SPIR-V of one entry point or its cached failure, never null. The texel slots must be
// those of the layout the pipeline is built with, since the translation is told to read exactly
// these through texel buffers. Misses and races are handled as in parse_cached.
std::shared_ptr<const Caches::Spirv> compile_cached(const ShaderModuleImpl& module,
                                                    const wgsl::EntryPoint& entry,
                                                    bool zero_initialize,
                                                    const std::vector<wgsl::TexelSlot>& texel) {
  const bool is_wgsl = module.wgsl != nullptr;
  const std::string& source = is_wgsl ? module.wgsl->text : module.glsl;
  // The key holds every input that can change the output. Entry point main of a WGSL module, with
  // zero-initialisation on and a texel slot at group 0, binding 3, gives W1main,t0.3, then a zero
  // byte, then the source. The first letter keeps a GLSL text apart from an identical WGSL one.
  std::string key;
  key.reserve(source.size() + entry.name.size() + 8);
  key += is_wgsl ? 'W' : 'G';
  key += zero_initialize ? '1' : '0';
  key += entry.name;
  for (const wgsl::TexelSlot& t : texel) key += fmt::format(",t{}.{}", t.group, t.binding);
  key += '\0';
  key += source;
  Caches& c = caches();
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.spirv.find(key); it != c.spirv.end()) {
      ++c.stats.spirv_hits;
      return it->second;
    }
  }
  auto out = std::make_shared<Caches::Spirv>();
  std::string glsl;
  if (is_wgsl) {
    auto g = wgsl::to_glsl(*module.wgsl->module, entry.name,
                           wgsl::GlslOptions{.zero_initialize_workgroup_memory = zero_initialize,
                                             .texel_buffers = texel});
    if (g) {
      glsl = std::move(*g);
    } else {
      out->kind = ErrorKind::Validation;
      out->error = fmt::format("entry point \"{}\" cannot be translated: {}", entry.name,
                               wgsl::to_string(g.error()));
    }
  } else {
    glsl = module.glsl;
  }
  // An error at this point comes from the translation. The compiler is then skipped, and the
  // translation's message is what gets cached.
  if (out->error.empty()) {
    shaderc_compile_options_t options = compile_options();
    // The entry point's own name serves only as the file name in the compiler's messages. The GLSL
    // function compiled is main, which is also the name the pipeline's stage asks for.
    shaderc_compilation_result_t result =
        shaderc_compile_into_spv(compiler(), glsl.data(), glsl.size(), shaderc_compute_shader,
                                 entry.name.c_str(), "main", options);
    if (result == nullptr) {
      out->error = "the shader compiler could not start";
    } else if (shaderc_result_get_compilation_status(result) !=
               shaderc_compilation_status_success) {
      out->error = fmt::format("entry point \"{}\" does not compile: {}", entry.name,
                               shaderc_result_get_error_message(result));
      // Trailing newlines and full stops go, because the text becomes part of a longer message.
      // The empty test comes first since back() needs at least one character.
      while (!out->error.empty() && (out->error.back() == '\n' || out->error.back() == '.')) {
        out->error.pop_back();
      }
    } else {
      const std::size_t bytes = shaderc_result_get_length(result);
      // The length is in bytes and SPIR-V consists of 32-bit words, so 1024 bytes give 256 words.
      // The copy is needed because the bytes belong to result, which is released below.
      out->words.resize(bytes / 4);
      std::memcpy(out->words.data(), shaderc_result_get_bytes(result), out->words.size() * 4);
    }
    if (result != nullptr) shaderc_result_release(result);
    shaderc_compile_options_release(options);
  }
  std::lock_guard lock(c.mutex);
  ++c.stats.spirv_misses;
  auto [it, inserted] = c.spirv.emplace(std::move(key), std::move(out));
  return it->second;
}

// The texel test must come first: a binding read through a texel buffer is still a ReadOnlyStorage
// entry, and the tests below would make it a storage buffer. Storage and ReadOnlyStorage share one
// Vulkan type, so that difference is checked against the shader in entry_mismatch instead.
VkDescriptorType descriptor_type(const BindGroupLayoutImpl& l, const BindGroupLayoutEntry& e) {
  if (l.is_texel(e.binding)) return VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
  if (const auto* b = std::get_if<BufferBindingLayout>(&e.type)) {
    return b->type == BufferBindingType::Uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                                                 : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  }
  if (std::holds_alternative<SamplerBindingLayout>(e.type)) return VK_DESCRIPTOR_TYPE_SAMPLER;
  if (std::holds_alternative<TextureBindingLayout>(e.type)) return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
}

// Tallies layout entries by kind of resource. make_group_layout counts one group and
// make_pipeline_layout counts all of its groups together, so groups that pass alone can fail
// combined: with a limit of 8 storage buffers, groups of 5 and 4 make 9.
struct StageCounts {
  std::uint32_t uniform = 0, storage = 0, sampled = 0, samplers = 0, storage_textures = 0;
  void add(const BindGroupLayoutEntry& e) {
    if (const auto* b = std::get_if<BufferBindingLayout>(&e.type)) {
      // Read-only storage counts as storage, even where the binding ends up as a texel buffer,
      // because the entry keeps its type.
      ++(b->type == BufferBindingType::Uniform ? uniform : storage);
    } else if (std::holds_alternative<SamplerBindingLayout>(e.type)) {
      ++samplers;
    } else if (std::holds_alternative<TextureBindingLayout>(e.type)) {
      ++sampled;
    } else {
      ++storage_textures;
    }
  }
  // Returns a message for the first limit exceeded, in the order tested below, or nothing. A count
  // equal to its limit passes.
  std::optional<std::string> over(const Limits& l) const {
    const auto check = [](std::uint32_t n, std::uint32_t max,
                          const char* what) -> std::optional<std::string> {
      if (n > max)
        return fmt::format("{} {} exceed the device's {} per shader stage", n, what, max);
      return std::nullopt;
    };
    if (auto p = check(uniform, l.max_uniform_buffers_per_shader_stage, "uniform buffers"))
      return p;
    if (auto p = check(storage, l.max_storage_buffers_per_shader_stage, "storage buffers"))
      return p;
    if (auto p = check(sampled, l.max_sampled_textures_per_shader_stage, "sampled textures"))
      return p;
    if (auto p = check(samplers, l.max_samplers_per_shader_stage, "samplers")) return p;
    if (auto p =
            check(storage_textures, l.max_storage_textures_per_shader_stage, "storage textures")) {
      return p;
    }
    return std::nullopt;
  }
};

// Returns an object on every path, usable only when valid is true. A broken rule goes into
// *problem for the caller to report. A lost device or a Vulkan failure leaves *problem empty, the
// latter already passed to core->check, so callers have to look at both. *problem must be empty on
// entry.
std::shared_ptr<BindGroupLayoutImpl> make_group_layout(const std::shared_ptr<DeviceCore>& core,
                                                       std::string label,
                                                       std::vector<BindGroupLayoutEntry> entries,
                                                       std::string* problem,
                                                       std::vector<std::uint32_t> texel = {},
                                                       std::vector<std::uint32_t> wide = {}) {
  auto l = std::make_shared<BindGroupLayoutImpl>();
  l->core = core;
  l->label = std::move(label);
  // is_texel, is_wide and find search these lists by bisection, so all three are sorted before
  // anything asks. descriptor_type further down already depends on it.
  std::sort(texel.begin(), texel.end());
  l->texel = std::move(texel);
  std::sort(wide.begin(), wide.end());
  l->wide = std::move(wide);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.binding < b.binding; });
  l->entries = std::move(entries);
  StageCounts counts;
  for (std::size_t i = 0; i < l->entries.size(); ++i) {
    const BindGroupLayoutEntry& e = l->entries[i];
    // Sorting puts duplicates side by side, so looking at the predecessor is enough: bindings 3,
    // 0, 3 become 0, 3, 3 and fail at i = 2.
    if (i > 0 && l->entries[i - 1].binding == e.binding) {
      *problem = fmt::format("binding {} appears twice", e.binding);
      return l;
    }
    if (e.binding >= core->limits.max_bindings_per_bind_group) {
      *problem =
          fmt::format("binding {} is not below the device's max_bindings_per_bind_group ({})",
                      e.binding, core->limits.max_bindings_per_bind_group);
      return l;
    }
    if (const auto* b = std::get_if<BufferBindingLayout>(&e.type); b && b->has_dynamic_offset) {
      *problem = fmt::format(
          "binding {} asks for a dynamic offset, which this layer does not offer", e.binding);
      return l;
    }
    if (const auto* s = std::get_if<StorageTextureBindingLayout>(&e.type);
        s && s->format == TextureFormat::Rgba16Float && !core->adapter->rgba16f_storage) {
      *problem = fmt::format("binding {}: this adapter cannot write rgba16float storage textures",
                             e.binding);
      return l;
    }
    counts.add(e);
  }
  if (auto p = counts.over(core->limits)) {
    *problem = *p;
    return l;
  }
  // The checks above run first, so a bad descriptor is still described on a lost device. A good
  // one gets an invalid layout here, with no message and no Vulkan call.
  if (core->lost.load()) return l;
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  for (const BindGroupLayoutEntry& e : l->entries) {
    VkDescriptorSetLayoutBinding b{};
    b.binding = e.binding;
    b.descriptorType = descriptor_type(*l, e);
    b.descriptorCount = 1;
    b.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    bindings.push_back(b);
  }
  auto info = detail::vk_struct<VkDescriptorSetLayoutCreateInfo>(
      VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  // An empty list is allowed and gives a layout without bindings. Derived layouts use this for a
  // group number the shader skips.
  info.bindingCount = static_cast<std::uint32_t>(bindings.size());
  info.pBindings = bindings.data();
  const VkResult r = vkCreateDescriptorSetLayout(core->device, &info, nullptr, &l->layout);
  if (r != VK_SUCCESS) {
    // The destructor destroys any handle that is not null, so the handle is reset after a failed
    // call.
    l->layout = VK_NULL_HANDLE;
    core->check(r, fmt::format("bind group layout \"{}\": vkCreateDescriptorSetLayout", l->label));
    return l;
  }
  l->valid = true;
  return l;
}

// Keeps the same contract as make_group_layout: problem for broken rules, valid for success. Each
// group must be non-null, valid and made on the same core before its handle is collected. The
// result shares ownership of its groups, so their set layouts live at least as long as it does.
std::shared_ptr<PipelineLayoutImpl> make_pipeline_layout(
    const std::shared_ptr<DeviceCore>& core, std::string label,
    std::vector<std::shared_ptr<const BindGroupLayoutImpl>> groups, std::string* problem) {
  auto p = std::make_shared<PipelineLayoutImpl>();
  p->core = core;
  p->label = std::move(label);
  p->groups = std::move(groups);
  if (p->groups.size() > core->limits.max_bind_groups) {
    *problem = fmt::format("{} bind groups exceed the device's max_bind_groups ({})",
                           p->groups.size(), core->limits.max_bind_groups);
    return p;
  }
  StageCounts counts;
  std::vector<VkDescriptorSetLayout> sets;
  for (std::size_t i = 0; i < p->groups.size(); ++i) {
    const auto& g = p->groups[i];
    if (!g) {
      *problem = fmt::format("bind group layout {} is null", i);
      return p;
    }
    if (g->core != core) {
      *problem = fmt::format("bind group layout {} belongs to another device", i);
      return p;
    }
    if (!g->valid) {
      *problem = fmt::format("bind group layout {} (\"{}\") is invalid", i, g->label);
      return p;
    }
    for (const auto& e : g->entries) counts.add(e);
    sets.push_back(g->layout);
  }
  if (auto over = counts.over(core->limits)) {
    *problem = *over;
    return p;
  }
  if (core->lost.load()) return p;
  auto info =
      detail::vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  info.setLayoutCount = static_cast<std::uint32_t>(sets.size());
  info.pSetLayouts = sets.data();
  const VkResult r = vkCreatePipelineLayout(core->device, &info, nullptr, &p->layout);
  if (r != VK_SUCCESS) {
    p->layout = VK_NULL_HANDLE;
    core->check(r, fmt::format("pipeline layout \"{}\": vkCreatePipelineLayout", p->label));
    return p;
  }
  p->valid = true;
  return p;
}

std::string binding_name(const wgsl::Binding& b) {
  return fmt::format("@group({}) @binding({}) \"{}\"", b.group, b.binding, b.name);
}

const char* kind_name(wgsl::BindingKind k) {
  switch (k) {
    case wgsl::BindingKind::UniformBuffer:
      return "a uniform buffer";
    case wgsl::BindingKind::StorageBuffer:
      return "a read_write storage buffer";
    case wgsl::BindingKind::ReadOnlyStorageBuffer:
      return "a read-only storage buffer";
    case wgsl::BindingKind::SampledTexture:
      return "a sampled texture";
    case wgsl::BindingKind::StorageTexture:
      return "a storage texture";
    case wgsl::BindingKind::Sampler:
      return "a sampler";
  }
  return "a resource";
}

// Uses the wording of kind_name, so that the two halves of entry_mismatch's message can be
// compared directly.
std::string entry_kind(const BindGroupLayoutEntry& e) {
  if (const auto* b = std::get_if<BufferBindingLayout>(&e.type)) {
    switch (b->type) {
      case BufferBindingType::Uniform:
        return "a uniform buffer";
      case BufferBindingType::Storage:
        return "a read_write storage buffer";
      case BufferBindingType::ReadOnlyStorage:
        return "a read-only storage buffer";
    }
  }
  if (std::holds_alternative<SamplerBindingLayout>(e.type)) return "a sampler";
  if (std::holds_alternative<TextureBindingLayout>(e.type)) return "a sampled texture";
  return "a storage texture";
}

// Any format other than Rgba16Float becomes Rgba8Unorm. A new TexelFormat value needs its own case
// here, or derived layouts and entry_mismatch would take it for Rgba8Unorm.
TextureFormat layer_format(wgsl::TexelFormat f) {
  return f == wgsl::TexelFormat::Rgba16Float ? TextureFormat::Rgba16Float
                                             : TextureFormat::Rgba8Unorm;
}

// The layout entry a shader binding asks for when the layout is derived from the shader.
BindGroupLayoutEntry derived_entry(const wgsl::Binding& b) {
  BindGroupLayoutEntry e;
  e.binding = b.binding;
  switch (b.kind) {
    case wgsl::BindingKind::UniformBuffer:
      // The shader's minimum size goes straight into the derived layout, so no MinSizeCheck is
      // needed for it. The false stands for no dynamic offset, which make_group_layout would
      // refuse.
      e.type = BufferBindingLayout{BufferBindingType::Uniform, false, b.min_size};
      break;
    case wgsl::BindingKind::StorageBuffer:
      e.type = BufferBindingLayout{BufferBindingType::Storage, false, b.min_size};
      break;
    case wgsl::BindingKind::ReadOnlyStorageBuffer:
      e.type = BufferBindingLayout{BufferBindingType::ReadOnlyStorage, false, b.min_size};
      break;
    case wgsl::BindingKind::SampledTexture:
      e.type = TextureBindingLayout{};
      break;
    case wgsl::BindingKind::StorageTexture:
      e.type = StorageTextureBindingLayout{StorageTextureAccess::WriteOnly, layer_format(b.format)};
      break;
    case wgsl::BindingKind::Sampler:
      e.type = SamplerBindingLayout{};
      break;
  }
  return e;
}

// Whether a layout entry serves a shader binding; the reason when it does not.
std::optional<std::string> entry_mismatch(const BindGroupLayoutEntry& e, const wgsl::Binding& b,
                                          std::vector<MinSizeCheck>& min_sizes) {
  // Kinds must match exactly: a read_write entry does not serve a read-only variable, nor the
  // reverse. For an entry that is not a buffer, the pointer below is null and every buffer case
  // fails.
  bool ok = false;
  const BufferBindingLayout* buffer = std::get_if<BufferBindingLayout>(&e.type);
  switch (b.kind) {
    case wgsl::BindingKind::UniformBuffer:
      ok = buffer && buffer->type == BufferBindingType::Uniform;
      break;
    case wgsl::BindingKind::StorageBuffer:
      ok = buffer && buffer->type == BufferBindingType::Storage;
      break;
    case wgsl::BindingKind::ReadOnlyStorageBuffer:
      ok = buffer && buffer->type == BufferBindingType::ReadOnlyStorage;
      break;
    case wgsl::BindingKind::SampledTexture:
      ok = std::holds_alternative<TextureBindingLayout>(e.type);
      break;
    case wgsl::BindingKind::StorageTexture:
      if (const auto* s = std::get_if<StorageTextureBindingLayout>(&e.type)) {
        if (s->format != layer_format(b.format)) {
          return fmt::format(
              "the shader's {} is a storage texture of another format than the "
              "layout's",
              binding_name(b));
        }
        ok = true;
      }
      break;
    case wgsl::BindingKind::Sampler:
      ok = std::holds_alternative<SamplerBindingLayout>(e.type);
      break;
  }
  if (!ok) {
    return fmt::format("the shader uses {} as {}, the layout declares {}", binding_name(b),
                       kind_name(b.kind), entry_kind(e));
  }
  if (buffer != nullptr && b.min_size > 0) {
    // A layout minimum of 0 leaves the size open, so the shader's need is recorded in min_sizes,
    // which the pipeline carries. For a shader that needs 64 bytes, a layout minimum of 0 adds
    // such a record, 32 is refused, and 64 or 256 pass.
    if (buffer->min_binding_size == 0) {
      min_sizes.push_back(MinSizeCheck{b.group, b.binding, b.min_size});
    } else if (buffer->min_binding_size < b.min_size) {
      return fmt::format("the layout's min_binding_size {} of {} is below the shader's {} bytes",
                         buffer->min_binding_size, binding_name(b), b.min_size);
    }
  }
  return std::nullopt;
}

// The read-only storage bindings of an entry point that a derived layout backs with uniform
// texel buffers: those whose arrays the shader only indexes and measures, on a device that reads
// through texel buffers, as long as the driver's per-stage count of sampled images (which texel
// buffers share with the shader's textures) has room. Only derived layouts do this: such a
// layout serves one pipeline, so the descriptor type and the shader's reads are chosen together.
// An explicit layout may serve pipelines that use the same binding another way, and stays
// storage. The choice depends only on the shader and the device, never on the buffers bound
// later: the device turns the path on only when every storage binding its limits allow fits a
// texel buffer view (see DeviceCore::texel_reads).
bool is_wide_element(wgsl::TexelElement e) {
  // Everything but the vec4 elements counts as scalar here, None included, so a caller has to rule
  // out None itself, as texel_readable_on does.
  return e == wgsl::TexelElement::Vec4F32 || e == wgsl::TexelElement::Vec4U32 ||
         e == wgsl::TexelElement::Vec4I32;
}

// Whether the device reads arrays of this element through texel buffers at all.
bool texel_readable_on(const DeviceCore& core, wgsl::TexelElement e) {
  // Scalar elements need only texel_reads; vec4 elements need wide_texel_reads as well.
  // wide_texel_reads alone turns nothing on.
  if (e == wgsl::TexelElement::None || !core.texel_reads) return false;
  return !is_wide_element(e) || core.wide_texel_reads;
}

std::vector<wgsl::TexelSlot> texel_bindings(const DeviceCore& core, const wgsl::EntryPoint& entry) {
  std::vector<wgsl::TexelSlot> out;
  if (!core.texel_reads) return out;
  // The shader's textures are counted first because they have no other way to be bound, whereas an
  // array can stay a storage buffer. With room for 16 sampled images, 14 textures and 3 readable
  // arrays, the first two arrays become texel buffers and the third stays storage.
  std::uint64_t sampled = 0;
  for (const wgsl::Binding& b : entry.bindings) {
    if (b.kind == wgsl::BindingKind::SampledTexture) ++sampled;
  }
  for (const wgsl::Binding& b : entry.bindings) {
    if (b.kind != wgsl::BindingKind::ReadOnlyStorageBuffer || !texel_readable_on(core, b.texel))
      continue;
    if (sampled >= core.adapter->max_sampled_images_per_stage) break;
    ++sampled;
    out.push_back(wgsl::TexelSlot{b.group, b.binding});
  }
  return out;
}

// With an explicit layout: per group, the read-only storage entries that the pipeline reads
// through texel buffers. A binding qualifies when every variable the module declares there is an
// array it only indexes and measures (so no entry point of the module, whichever pipeline it
// builds, reads or writes it another way), and the driver's count of sampled images has room.
// Groups derived from another pipeline keep what they have. The caller's layout stays as it is;
// the pipeline is built with a copy whose qualifying bindings are texel buffers, and each bind
// group makes the matching descriptor set when it first serves such a pipeline.
struct TexelLists {
  // Binding numbers within one group. wide is the part of texel whose elements are vec4.
  std::vector<std::uint32_t> texel, wide;
};

// The result has one element per group of the layout, empty where nothing changes. The layout must
// be valid, since its groups are dereferenced without a null test. Whether this entry point itself
// uses a binding is not asked; the variables of the whole module decide.
std::vector<TexelLists> explicit_texel_bindings(const DeviceCore& core, const wgsl::Module& module,
                                                const wgsl::EntryPoint& entry,
                                                const PipelineLayoutImpl& layout) {
  std::vector<TexelLists> out(layout.groups.size());
  if (!core.texel_reads) return out;
  std::uint64_t sampled = 0;
  for (const wgsl::Binding& b : entry.bindings) {
    if (b.kind == wgsl::BindingKind::SampledTexture) ++sampled;
  }
  // Groups that came from a derived layout already use up sampled images through their texel
  // buffers, so these are counted before new ones are added.
  for (const auto& g : layout.groups) sampled += g->texel.size();
  for (std::uint32_t g = 0; g < layout.groups.size(); ++g) {
    const BindGroupLayoutImpl& l = *layout.groups[g];
    if (!l.texel.empty()) continue;
    for (const BindGroupLayoutEntry& e : l.entries) {
      const auto* bl = std::get_if<BufferBindingLayout>(&e.type);
      if (bl == nullptr || bl->type != BufferBindingType::ReadOnlyStorage) continue;
      // Every variable there must be read the same way: all scalar texels or all wide ones.
      bool any = false, all = true, wide = false;
      for (const wgsl::Binding& b : module.bindings) {
        if (b.group != g || b.binding != e.binding) continue;
        // wide holds the class of the variable seen before, and any lets the first one through. A
        // scalar array followed by a vec4 array at the same binding gives ok true, then false, so
        // all ends false and the binding stays storage.
        const bool ok = b.kind == wgsl::BindingKind::ReadOnlyStorageBuffer &&
                        texel_readable_on(core, b.texel) &&
                        (!any || is_wide_element(b.texel) == wide);
        wide = is_wide_element(b.texel);
        any = true;
        all = all && ok;
      }
      // An entry for which the module declares no variable is left as storage too; without the any
      // test, all would still be true for it.
      if (!any || !all) continue;
      // Once the count is used up, the bindings chosen so far are kept and the remaining ones stay
      // storage.
      if (sampled >= core.adapter->max_sampled_images_per_stage) return out;
      ++sampled;
      out[g].texel.push_back(e.binding);
      if (wide) out[g].wide.push_back(e.binding);
    }
  }
  return out;
}

}  // namespace

// Returns a pointer into the module's own data, good only while the module lives, or null. A GLSL
// module knows just the one entry point it was given.
const wgsl::EntryPoint* ShaderModuleImpl::find(std::string_view entry) const {
  if (glsl_entry) return glsl_entry->name == entry ? &*glsl_entry : nullptr;
  if (wgsl && wgsl->module) {
    for (const auto& e : wgsl->module->entry_points) {
      if (e.name == entry) return &e;
    }
  }
  return nullptr;
}

std::vector<std::string> ShaderModuleImpl::entry_names() const {
  std::vector<std::string> out;
  if (!valid) return out;
  if (glsl_entry) {
    out.push_back(glsl_entry->name);
  } else if (wgsl && wgsl->module) {
    for (const auto& e : wgsl->module->entry_points) out.push_back(e.name);
  }
  return out;
}

const BindGroupLayoutEntry* BindGroupLayoutImpl::find(std::uint32_t binding) const {
  // lower_bound stops at the first binding that is not smaller, which may be a later one: with
  // entries 0, 2 and 5, a search for 3 lands on 5. Hence the equality test before the entry is
  // returned.
  auto it = std::lower_bound(entries.begin(), entries.end(), binding,
                             [](const auto& e, std::uint32_t b) { return e.binding < b; });
  return it != entries.end() && it->binding == binding ? &*it : nullptr;
}

bool BindGroupLayoutImpl::is_wide(std::uint32_t binding) const {
  return std::binary_search(wide.begin(), wide.end(), binding);
}

bool BindGroupLayoutImpl::is_texel(std::uint32_t binding) const {
  return std::binary_search(texel.begin(), texel.end(), binding);
}

BindGroupLayoutImpl::~BindGroupLayoutImpl() {
  // The object holds core, so the device handle can still be read here. Layouts that never became
  // valid have a null handle and are skipped.
  if (layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(core->device, layout, nullptr);
}

PipelineLayoutImpl::~PipelineLayoutImpl() {
  if (layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(core->device, layout, nullptr);
}

// This must be the layout the Vulkan pipeline was created with: the texel-buffer copy if
// create_compute_pipeline made one, otherwise the caller's or the derived layout. The layout
// member keeps pointing at the latter in both cases.
VkPipelineLayout ComputePipelineImpl::vk_layout() const {
  return texel_layout ? texel_layout->layout : layout->layout;
}

ComputePipelineImpl::~ComputePipelineImpl() {
  if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(core->device, pipeline, nullptr);
}

struct PipelineBatchImpl {
  // The outcome for one descriptor. A finished Made is moved into its slot in one step under the
  // mutex, so whoever sees done set there sees the other fields complete too. failure keeps an
  // exception until next can rethrow it.
  struct Made {
    bool done = false;
    ComputePipeline pipeline;
    std::vector<HeldReport> reports;
    std::exception_ptr failure;
    std::chrono::nanoseconds took{};
  };

  Device device;  // keeps the device open while its pipelines are made
  std::shared_ptr<DeviceCore> core;
  // Filled before the first helper starts and not changed afterwards, so the threads read it
  // without the lock.
  std::vector<ComputePipelineDescriptor> descs;
  std::size_t taken = 0;  // the next one to hand out (the taking thread's alone)

  std::mutex mutex;
  // Signalled after each finished pipeline. next waits on it when nothing is left to claim.
  std::condition_variable changed;
  std::vector<Made> made;  // under `mutex`
  std::size_t claimed = 0;  // under `mutex`: the next one nobody makes yet

  std::vector<base::thread::Thread> helpers;

  PipelineBatchImpl() = default;
  PipelineBatchImpl(const PipelineBatchImpl&) = delete;
  PipelineBatchImpl& operator=(const PipelineBatchImpl&) = delete;
  ~PipelineBatchImpl() {
    {
      std::lock_guard lock(mutex);
      // Claiming everything makes each helper stop after the pipeline it is on. Otherwise,
      // dropping a batch early would first make all the remaining pipelines. The helpers use this
      // object through a plain pointer, so they must be joined before its members go.
      claimed = descs.size();
    }
    helpers.clear();  // joins them
  }

  // Makes pipeline i with its reports held.
  void make(std::size_t i) {
    HeldReports held{core.get(), {}};
    // Holding the reports lets next deliver them in descriptor order instead of whenever a thread
    // produces them. The previous holder is saved and put back because next also runs this on the
    // taking thread.
    HeldReports* const outer = held_reports;
    held_reports = &held;
    Made m;
    const auto t0 = std::chrono::steady_clock::now();
    // An exception must not escape: it would end a helper thread abruptly and leave held_reports
    // pointing at a dead local. The slot is marked done all the same, or next would wait for it
    // forever.
    try {
      m.pipeline = device.create_compute_pipeline(descs[i]);
    } catch (...) {
      m.failure = std::current_exception();
    }
    m.took = std::chrono::steady_clock::now() - t0;
    held_reports = outer;
    m.reports = std::move(held.reports);
    m.done = true;
    // Only the publishing happens under the lock, so pipelines are made in parallel.
    std::lock_guard lock(mutex);
    made[i] = std::move(m);
    changed.notify_all();
  }

  // Claims and makes the next pipeline nobody makes yet; false when there is none.
  bool make_next() {
    // The index is claimed under the lock and the work is done outside it, so no two threads get
    // the same one. With 3 of 5 claimed, two concurrent calls take indices 3 and 4, and a third
    // returns false.
    std::size_t i = 0;
    {
      std::lock_guard lock(mutex);
      if (claimed >= descs.size()) return false;
      i = claimed++;
    }
    make(i);
    return true;
  }
};

}  // namespace detail

using detail::Access;
using detail::DeviceCore;

std::vector<std::string> ShaderModule::entry_points() const {
  return impl_ ? impl_->entry_names() : std::vector<std::string>{};
}

// The entries come back sorted by binding, not in the order the caller gave. An invalid layout
// gives an empty list, just as a valid layout without entries does.
std::vector<BindGroupLayoutEntry> BindGroupLayout::entries() const {
  return impl_ && impl_->valid ? impl_->entries : std::vector<BindGroupLayoutEntry>{};
}

ShaderModule Device::create_shader_module(const ShaderModuleDescriptor& desc) const {
  // Without an owner there is no core to report to, so the result is an empty handle and no
  // message. The other create methods do the same.
  if (!owner_) return {};
  const auto& core = owner_->core;
  auto m = std::make_shared<detail::ShaderModuleImpl>();
  m->core = core;
  m->label = desc.label;
  // The parsed source is shared with every module of the same text; label, core and valid belong
  // to this module alone. An invalid module keeps its label, so that a pipeline made from it can
  // name it in the error.
  m->wgsl = detail::parse_cached(desc.code);
  if (m->wgsl->error) {
    // Reported on every creation, cached or not.
    core->validation(fmt::format("create_shader_module \"{}\": invalid WGSL at {}", desc.label,
                                 wgsl::to_string(*m->wgsl->error)));
    return Access::make<ShaderModule>(std::shared_ptr<const detail::ShaderModuleImpl>(m));
  }
  m->valid = true;
  return Access::make<ShaderModule>(std::shared_ptr<const detail::ShaderModuleImpl>(m));
}

BindGroupLayout Device::create_bind_group_layout(const BindGroupLayoutDescriptor& desc) const {
  if (!owner_) return {};
  std::string problem;
  auto l = detail::make_group_layout(owner_->core, desc.label, desc.entries, &problem);
  // Only broken rules fill problem. Vulkan failures were already passed on inside
  // make_group_layout, and a lost device is left without a message.
  if (!problem.empty()) {
    owner_->core->validation(
        fmt::format("create_bind_group_layout \"{}\": {}", desc.label, problem));
  }
  return Access::make<BindGroupLayout>(std::shared_ptr<const detail::BindGroupLayoutImpl>(l));
}

PipelineLayout Device::create_pipeline_layout(const PipelineLayoutDescriptor& desc) const {
  if (!owner_) return {};
  std::vector<std::shared_ptr<const detail::BindGroupLayoutImpl>> groups;
  // Handles are not filtered here: make_pipeline_layout tests each one for null and names its
  // index.
  for (const BindGroupLayout& g : desc.bind_group_layouts) groups.push_back(Access::impl(g));
  std::string problem;
  auto p = detail::make_pipeline_layout(owner_->core, desc.label, std::move(groups), &problem);
  if (!problem.empty()) {
    owner_->core->validation(fmt::format("create_pipeline_layout \"{}\": {}", desc.label, problem));
  }
  return Access::make<PipelineLayout>(std::shared_ptr<const detail::PipelineLayoutImpl>(p));
}

// Works in stages that build on each other: entry point, overrides, limits, layout, texel reads,
// SPIR-V, Vulkan objects. Once the device has an owner, every return hands back a pipeline object,
// and valid is set only at the very end, so an early return gives an invalid one.
ComputePipeline Device::create_compute_pipeline(const ComputePipelineDescriptor& desc) const {
  if (!owner_) return {};
  const std::shared_ptr<DeviceCore>& core = owner_->core;
  auto p = std::make_shared<detail::ComputePipelineImpl>();
  p->core = core;
  p->label = desc.label;
  // result() alone is used where the cause has already been reported or the device is lost; fail()
  // is for errors nobody has reported yet.
  const auto result = [&] {
    return Access::make<ComputePipeline>(std::shared_ptr<const detail::ComputePipelineImpl>(p));
  };
  const auto fail = [&](std::string message) {
    core->validation(fmt::format("create_compute_pipeline \"{}\": {}", desc.label, message));
    return result();
  };

  const auto& module = Access::impl(desc.module);
  if (!module) return fail("the shader module is null");
  if (module->core != core) return fail("the shader module belongs to another device");
  if (!module->valid) return fail(fmt::format("shader module \"{}\" is invalid", module->label));
  std::string entry_name = desc.entry_point;
  if (entry_name.empty()) {
    const auto names = module->entry_names();
    // A module with no entry points is refused here as well, so front() below has an element to
    // return.
    if (names.size() != 1) {
      return fail(fmt::format("shader module \"{}\" has {} entry points; name one", module->label,
                              names.size()));
    }
    entry_name = names.front();
  }
  const wgsl::EntryPoint* entry = module->find(entry_name);
  if (entry == nullptr) {
    return fail(fmt::format("shader module \"{}\" has no compute entry point \"{}\"", module->label,
                            entry_name));
  }

  std::vector<wgsl::ConstantValue> constants;
  if (module->wgsl != nullptr && module->wgsl->module) {
    auto values = wgsl::pipeline_constants(*module->wgsl->module, *entry, desc.constants);
    if (!values) return fail(std::move(values.error()));
    constants = std::move(*values);
  } else if (!desc.constants.empty()) {
    return fail(fmt::format("shader module \"{}\" has no overrides", module->label));
  }

  const Limits& lim = core->limits;
  const auto& ws = entry->workgroup_size;
  if (ws[0] > lim.max_compute_workgroup_size_x || ws[1] > lim.max_compute_workgroup_size_y ||
      ws[2] > lim.max_compute_workgroup_size_z) {
    return fail(fmt::format("the workgroup size ({}, {}, {}) exceeds the device's ({}, {}, {})",
                            ws[0], ws[1], ws[2], lim.max_compute_workgroup_size_x,
                            lim.max_compute_workgroup_size_y, lim.max_compute_workgroup_size_z));
  }
  // Widened to 64 bits before multiplying: in 32 bits, 65536 x 65536 x 1 would wrap to 0 and pass
  // the test below.
  const std::uint64_t invocations = std::uint64_t{ws[0]} * ws[1] * ws[2];
  if (invocations > lim.max_compute_invocations_per_workgroup) {
    return fail(fmt::format("{} invocations per workgroup exceed the device's {}", invocations,
                            lim.max_compute_invocations_per_workgroup));
  }
  if (entry->workgroup_storage_bytes > lim.max_compute_workgroup_storage_size) {
    return fail(fmt::format("{} bytes of workgroup storage exceed the device's {}",
                            entry->workgroup_storage_bytes,
                            lim.max_compute_workgroup_storage_size));
  }

  // The layout: checked against the shader, or derived from what the entry point uses.
  std::shared_ptr<const detail::PipelineLayoutImpl> layout = Access::impl(desc.layout);
  if (layout) {
    if (layout->core != core) return fail("the pipeline layout belongs to another device");
    if (!layout->valid)
      return fail(fmt::format("pipeline layout \"{}\" is invalid", layout->label));
    // Only the bindings this entry point uses are checked, so the layout may hold more entries
    // than the shader needs.
    for (const wgsl::Binding& b : entry->bindings) {
      if (b.group >= layout->groups.size()) {
        return fail(fmt::format("the shader uses {}, but the layout has {} bind groups",
                                detail::binding_name(b), layout->groups.size()));
      }
      const BindGroupLayoutEntry* e = layout->groups[b.group]->find(b.binding);
      if (e == nullptr) {
        return fail(
            fmt::format("the shader uses {}, which the layout lacks", detail::binding_name(b)));
      }
      if (auto m = detail::entry_mismatch(*e, b, p->min_sizes)) return fail(*m);
      const detail::BindGroupLayoutImpl& gl = *layout->groups[b.group];
      // The entry still says read-only storage, so entry_mismatch cannot notice a texel buffer.
      // The shader's array must be readable as texels and of the same width: a group derived for
      // vec4 elements does not serve a scalar array.
      if (gl.is_texel(b.binding) && (b.texel == wgsl::TexelElement::None ||
                                     gl.is_wide(b.binding) != detail::is_wide_element(b.texel))) {
        return fail(fmt::format(
            "the layout (derived from another pipeline) reads {} through a texel buffer, which "
            "this shader's use of it does not allow",
            detail::binding_name(b)));
      }
    }
  } else {
    std::uint32_t count = 0;
    // Groups run from 0 to the highest one used. Bindings in groups 0 and 2 give a count of 3,
    // with an empty layout for group 1; a shader without bindings gives a pipeline layout without
    // groups.
    for (const wgsl::Binding& b : entry->bindings) count = std::max(count, b.group + 1);
    std::vector<std::vector<BindGroupLayoutEntry>> entries(count);
    for (const wgsl::Binding& b : entry->bindings)
      entries[b.group].push_back(detail::derived_entry(b));
    std::vector<std::vector<std::uint32_t>> texel(count), wide(count);
    if (module->wgsl != nullptr) {
      for (const wgsl::TexelSlot& t : detail::texel_bindings(*core, *entry)) {
        texel[t.group].push_back(t.binding);
        // A TexelSlot carries only group and binding, so the shader's bindings are searched again
        // to learn which slots hold vec4 elements.
        for (const wgsl::Binding& b : entry->bindings) {
          if (b.group == t.group && b.binding == t.binding && detail::is_wide_element(b.texel))
            wide[t.group].push_back(t.binding);
        }
      }
    }
    std::vector<std::shared_ptr<const detail::BindGroupLayoutImpl>> groups;
    for (std::uint32_t g = 0; g < count; ++g) {
      std::string problem;
      auto l = detail::make_group_layout(core, fmt::format("{} group {}", desc.label, g),
                                         std::move(entries[g]), &problem, std::move(texel[g]),
                                         std::move(wide[g]));
      if (!problem.empty()) return fail(fmt::format("the derived bind group {}: {}", g, problem));
      if (!l->valid) return result();
      groups.push_back(std::move(l));
    }
    std::string problem;
    auto pl = detail::make_pipeline_layout(core, desc.label, std::move(groups), &problem);
    if (!problem.empty()) return fail(fmt::format("the derived layout: {}", problem));
    if (!pl->valid) return result();
    layout = std::move(pl);
  }
  p->layout = layout;
  // The shader and layout checks are complete here, so their errors are reported on a lost device
  // too. Compiling and the Vulkan calls below are skipped.
  if (core->lost.load()) return result();

  // The test is on desc.layout because layout is set by now in either case, and a derived layout
  // has already had its texel bindings chosen. GLSL modules are left out, since compile_cached
  // passes their text on unchanged.
  if (desc.layout && module->wgsl != nullptr && module->wgsl->module) {
    auto extra = detail::explicit_texel_bindings(*core, *module->wgsl->module, *entry, *layout);
    if (std::any_of(extra.begin(), extra.end(), [](const auto& v) { return !v.texel.empty(); })) {
      // Any refusal here leaves the pipeline on the caller's layout, reading storage buffers.
      std::vector<std::shared_ptr<const detail::BindGroupLayoutImpl>> groups;
      bool ok = true;
      // Groups without new texel bindings are shared as they are; the others are rebuilt with the
      // same label and entries. After a failure the loop stops, and the incomplete list goes
      // unused because ok is false.
      for (std::uint32_t g = 0; g < layout->groups.size() && ok; ++g) {
        const auto& l = layout->groups[g];
        if (extra[g].texel.empty()) {
          groups.push_back(l);
          continue;
        }
        std::string problem;
        auto v = detail::make_group_layout(core, l->label, l->entries, &problem, extra[g].texel,
                                           extra[g].wide);
        ok = problem.empty() && v->valid;
        groups.push_back(std::move(v));
      }
      if (ok) {
        std::string problem;
        auto pl = detail::make_pipeline_layout(core, layout->label, std::move(groups), &problem);
        if (problem.empty() && pl->valid) p->texel_layout = std::move(pl);
      }
    }
  }
  // From here on built is the one to use. The texel slots given to the compiler and the layout
  // given to Vulkan must come from the same object, or the shader's descriptor types would not
  // match the layout's.
  const detail::PipelineLayoutImpl& built = p->texel_layout ? *p->texel_layout : *layout;

  // The shader reads through texel buffers exactly where the layout has them.
  std::vector<wgsl::TexelSlot> texel;
  // Groups go up in order and each texel list is sorted, so the same set of slots always gives
  // compile_cached the same key.
  for (std::uint32_t g = 0; g < built.groups.size(); ++g) {
    for (std::uint32_t b : built.groups[g]->texel) texel.push_back(wgsl::TexelSlot{g, b});
  }
  const auto spirv =
      detail::compile_cached(*module, *entry, desc.zero_initialize_workgroup_memory, texel);
  if (!spirv->error.empty()) {
    core->report(spirv->kind,
                 fmt::format("create_compute_pipeline \"{}\": {}", desc.label, spirv->error));
    return result();
  }
  auto smi =
      detail::vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  smi.codeSize = spirv->words.size() * 4;
  smi.pCode = spirv->words.data();
  VkShaderModule sm = VK_NULL_HANDLE;
  if (!core->check(
          vkCreateShaderModule(core->device, &smi, nullptr, &sm),
          fmt::format("create_compute_pipeline \"{}\": vkCreateShaderModule", desc.label))) {
    return result();
  }
  auto info = detail::vk_struct<VkComputePipelineCreateInfo>(
      VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = sm;
  info.stage.pName = "main";
  // The overrides reach the driver as specialisation constants, so that it compiles the code
  // they switch off out of the pipeline.
  std::vector<VkSpecializationMapEntry> map;
  std::vector<std::uint32_t> data;
  for (const wgsl::ConstantValue& c : constants) {
    // The offset is taken before the value is appended: the first constant sits at byte 0, the
    // second at 4, each 4 bytes long.
    map.push_back({c.constant_id, static_cast<std::uint32_t>(data.size() * 4), 4});
    data.push_back(c.bits);
  }
  VkSpecializationInfo special{};
  // The pointers are taken only after both vectors are filled, since growing would move their
  // contents. special is declared outside the block because info refers to it until the pipeline
  // is created.
  if (!map.empty()) {
    special.mapEntryCount = static_cast<std::uint32_t>(map.size());
    special.pMapEntries = map.data();
    special.dataSize = data.size() * 4;
    special.pData = data.data();
    info.stage.pSpecializationInfo = &special;
  }
  info.layout = built.layout;
  const VkResult r =
      vkCreateComputePipelines(core->device, core->pipeline_cache, 1, &info, nullptr, &p->pipeline);
  // Vulkan needs the shader module only during pipeline creation, so it is destroyed on success
  // and failure alike, before the result is examined.
  vkDestroyShaderModule(core->device, sm, nullptr);
  if (r != VK_SUCCESS) {
    p->pipeline = VK_NULL_HANDLE;
    core->check(
        r, fmt::format("create_compute_pipeline \"{}\": vkCreateComputePipelines", desc.label));
    return result();
  }
  p->valid = true;
  return result();
}

// Starts the work and returns without waiting for it; next hands out the results. The taking
// thread counts as one of the makers, so 8 processors and 3 descriptors give 2 helpers, and a
// single descriptor gives none and is made inside next.
PipelineBatch Device::create_compute_pipelines(std::vector<ComputePipelineDescriptor> descs) const {
  if (!owner_) return {};
  auto impl = std::make_shared<detail::PipelineBatchImpl>();
  impl->device = *this;
  impl->core = owner_->core;
  // Both vectors reach their final size before a helper starts, so no element moves while threads
  // use them.
  impl->made.resize(descs.size());
  impl->descs = std::move(descs);
  const std::size_t n = impl->descs.size();
  const std::size_t helpers = std::min(detail::usable_processors(), n);
  for (std::size_t h = 1; h < helpers; ++h) {
    auto thread = base::thread::spawn(base::thread::Options{"pipelines da GPU", 0},
                                      [batch = impl.get()] {
                                        while (batch->make_next()) {
                                        }
                                      });
    // Without it the others (the taking thread at least) make its share.
    if (!thread) break;
    impl->helpers.push_back(std::move(*thread));
  }
  return Access::make<PipelineBatch>(std::move(impl));
}

PipelineBatch& PipelineBatch::operator=(PipelineBatch&&) noexcept = default;
// When this holds the last reference, ~PipelineBatchImpl runs and waits for the pipelines that
// helpers are making at that moment.
PipelineBatch::~PipelineBatch() = default;

std::size_t PipelineBatch::size() const { return impl_ ? impl_->descs.size() : 0; }

// Returns the pipelines in descriptor order, and helps to make them while it waits. Past the end
// it returns an empty pipeline and leaves *took untouched. taken has no lock, so calls must not
// overlap.
ComputePipeline PipelineBatch::next(std::chrono::nanoseconds* took) {
  if (!impl_ || impl_->taken >= impl_->descs.size()) return {};
  detail::PipelineBatchImpl& b = *impl_;
  // The index advances first, so a pipeline whose exception is rethrown below has had its turn and
  // the following call goes on to the next one.
  const std::size_t i = b.taken++;
  detail::PipelineBatchImpl::Made m;
  {
    std::unique_lock lock(b.mutex);
    while (!b.made[i].done) {
      // While something is unclaimed, this thread makes it, even if it comes after i. Once
      // everything is claimed, a helper must be at work on i, so a signal will come. The lock is
      // released around make_next, which takes the same mutex.
      if (b.claimed < b.descs.size()) {
        lock.unlock();
        (void)b.make_next();
        lock.lock();
      } else {
        b.changed.wait(lock);
      }
    }
    m = std::move(b.made[i]);
  }
  if (b.core->lost.load()) {
    // Lost before this pipeline's turn: what it gives now is what one made now gives.
    const auto t0 = std::chrono::steady_clock::now();
    // The earlier outcome is dropped with m, including its held reports and any exception. The new
    // call reports for itself.
    ComputePipeline p = b.device.create_compute_pipeline(b.descs[i]);
    if (took != nullptr) *took = std::chrono::steady_clock::now() - t0;
    return p;
  }
  // The reports and the time come before the rethrow, so neither is lost when making the pipeline
  // threw.
  b.core->play_back(std::move(m.reports));
  if (took != nullptr) *took = m.took;
  if (m.failure) std::rethrow_exception(m.failure);
  return std::move(m.pipeline);
}

BindGroupLayout ComputePipeline::get_bind_group_layout(std::uint32_t index) const {
  if (!impl_) return {};
  DeviceCore& core = *impl_->core;
  if (!impl_->valid || !impl_->layout) {
    core.validation(fmt::format("get_bind_group_layout: pipeline \"{}\" is invalid", impl_->label));
  } else if (index >= impl_->layout->groups.size()) {
    core.validation(fmt::format("get_bind_group_layout: pipeline \"{}\" has {} bind groups, not {}",
                                impl_->label, impl_->layout->groups.size(), index + 1));
  } else {
    // For an explicit layout this is the caller's own group, even when the pipeline runs on a copy
    // with texel buffers.
    return Access::make<BindGroupLayout>(impl_->layout->groups[index]);
  }
  // Both error cases end here with an invalid layout instead of an empty handle. It carries a
  // label, which make_pipeline_layout can name if the layout is used later.
  auto invalid = std::make_shared<detail::BindGroupLayoutImpl>();
  invalid->core = impl_->core;
  invalid->label = fmt::format("{} group {}", impl_->label, index);
  return Access::make<BindGroupLayout>(std::shared_ptr<const detail::BindGroupLayoutImpl>(invalid));
}

// May be called repeatedly and from several threads: one call does the work, and the others wait
// until it is done. The compiled result is thrown away and does not enter the SPIR-V cache or its
// counts.
void prepare_shader_compiler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The built-in declarations are set up per GLSL version: the translation's, so that its
    // first compile finds them ready.
    const std::string empty = fmt::format(
        "#version {}\nlayout(local_size_x = 1) in;\nvoid main() {{}}\n", wgsl::kGlslVersion);
    shaderc_compile_options_t options = detail::compile_options();
    shaderc_compilation_result_t result =
        shaderc_compile_into_spv(detail::compiler(), empty.data(), empty.size(),
                                 shaderc_compute_shader, "prepare", "main", options);
    if (result != nullptr) shaderc_result_release(result);
    shaderc_compile_options_release(options);
  });
}

namespace testing {

// Nothing is parsed here, so entry must describe glsl itself: its workgroup size is checked
// against the limits and its bindings against the layout. wgsl stays null, which leaves such a
// module without overrides and without texel reads chosen for it.
ShaderModule create_glsl_module(const Device& device, std::string_view label, std::string glsl,
                                const wgsl::EntryPoint& entry) {
  const auto& owner = Access::owner(device);
  if (!owner) return {};
  auto m = std::make_shared<detail::ShaderModuleImpl>();
  m->core = owner->core;
  m->label = std::string(label);
  m->glsl = std::move(glsl);
  m->glsl_entry = entry;
  m->valid = true;
  return Access::make<ShaderModule>(std::shared_ptr<const detail::ShaderModuleImpl>(m));
}

CacheStats cache_stats() {
  // The copy is made under the lock, so the counts belong to one moment.
  auto& c = detail::caches();
  std::lock_guard lock(c.mutex);
  return c.stats;
}

bool wgsl_available() {
#ifdef PLATFORM_GPU_HAVE_WGSL
  // Parses a minimal shader and looks for its entry point, so true means that the parser works,
  // not just that the build switch is set.
  auto m = wgsl::parse("@compute @workgroup_size(1) fn main() {}\n");
  return m.has_value() && m->find("main") != nullptr;
#else
  return false;
#endif
}

}  // namespace testing

}  // namespace platform_gpu
