/*
 * Turns WGSL text into a checked Module, and a Module into GLSL for one entry point. parse() runs
 * the passes over a Program, then copies bindings, entry points and overrides out of it into plain
 * structs, so callers need not know the syntax tree. The Module shares ownership of that Program,
 * because to_glsl() reads it again later. pipeline_constants() needs only the reflected structs.
 * An override's index ties the parts together: it is its position in Module::overrides and its
 * constant id. Compile errors travel as exceptions inside and become Diagnostics at parse() and
 * to_glsl().
 */
#include "platform/gpu/wgsl.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/gpu/wgsl/glsl.h"
#include "platform/gpu/wgsl/program.h"

namespace platform_gpu::wgsl {
namespace {

// 16 MiB, tested before the source is copied or parsed.
constexpr std::size_t kMaxSource = 16u << 20;
// Limits the sum over all private variables one entry point reaches, not the size of a single
// variable.
constexpr std::uint64_t kMaxPrivateBytes = 8192;

// Rounds up to a multiple of 16: 0 stays 0, 4 becomes 16 and 17 becomes 32.
std::uint64_t round16(std::uint64_t n) { return (n + 15) / 16 * 16; }

// Expects a variable with a group and binding. Fields that do not apply to the kind keep their
// defaults, so textures and samplers report a min_size of 0.
Binding make_binding(const Program& p, const GlobalVar& v) {
  const TypeTable& t = p.types;
  Binding b;
  b.group = v.group;
  b.binding = v.binding;
  b.name = std::string(v.name);
  switch (v.space) {
    case AddressSpace::Uniform:
      b.kind = BindingKind::UniformBuffer;
      b.min_size = t.layout(v.type, LayoutRule::Wgsl).size;
      break;
    case AddressSpace::Storage:
      b.kind = v.access == Access::ReadWrite ? BindingKind::StorageBuffer
                                             : BindingKind::ReadOnlyStorageBuffer;
      // A runtime-sized array counts with one element, as WebGPU's minimum binding size does.
      b.min_size = t.layout(v.type, LayoutRule::Wgsl).size;
      b.texel = texel_element(p, v);
      break;
    default:
      // Neither uniform nor storage means a texture or a sampler, told apart by type. Whatever is
      // not one of the two texture types is reported as a sampler.
      switch (t.kind(v.type)) {
        case TypeKind::Texture2D:
          b.kind = BindingKind::SampledTexture;
          break;
        case TypeKind::StorageTexture2D:
          b.kind = BindingKind::StorageTexture;
          b.format = t[v.type].format;
          break;
        default:
          b.kind = BindingKind::Sampler;
          break;
      }
      break;
  }
  return b;
}

bool by_slot(const Binding& a, const Binding& b) {
  return a.group != b.group ? a.group < b.group : a.binding < b.binding;
}

// Everything an entry point reaches through calls, callees before callers.
std::vector<const Function*> reachable(const Function& entry) {
  std::vector<const Function*> out;
  std::unordered_set<const Function*> seen{&entry};
  // Depth-first walk with its own stack, so a long call chain cannot exhaust the native one. Each
  // entry holds a function and the index of its next callee to visit.
  std::vector<std::pair<const Function*, std::size_t>> stack{{&entry, 0}};
  while (!stack.empty()) {
    auto& [f, next] = stack.back();
    if (next < f->callees.size()) {
      // The index advances before the push, because push_back may move the stack's storage and
      // leave f and next dangling. Nothing touches them before the loop takes a fresh reference.
      const Function* c = f->callees[next++];
      if (seen.insert(c).second) stack.push_back({c, 0});
      continue;
    }
    // All callees are done, so the function follows them in the result: if main calls put, the
    // order is put, main.
    out.push_back(f);
    stack.pop_back();
  }
  return out;
}

EntryPoint reflect(const Program& p, const Function& f) {
  const TypeTable& t = p.types;
  EntryPoint ep;
  ep.name = std::string(f.name);
  ep.workgroup_size = f.workgroup_size;
  std::vector<const GlobalVar*> vars;
  std::unordered_set<const GlobalVar*> seen;
  for (const Function* g : reachable(f)) {
    for (const GlobalVar* v : g->uses_vars) {
      // A variable used by several functions is taken once; otherwise its bytes would count
      // repeatedly and it would clash with itself.
      if (seen.insert(v).second) vars.push_back(v);
    }
  }
  std::uint64_t private_bytes = 0;
  std::vector<const GlobalVar*> resources;
  for (const GlobalVar* v : vars) {
    if (v->has_binding) {
      // Slots must be unique only among the resources one entry point uses. Two variables may
      // share a slot as long as no entry point reaches both.
      for (const GlobalVar* other : resources) {
        if (other->group == v->group && other->binding == v->binding) {
          // The error points at the declaration that comes later in the source, since the order of
          // vars follows the calls instead.
          const GlobalVar* later =
              other->pos.line > v->pos.line ||
                      (other->pos.line == v->pos.line && other->pos.column > v->pos.column)
                  ? other
                  : v;
          failf(later->pos, "'{}' and '{}' both use @group({}) @binding({}) in entry point '{}'",
                other->name, v->name, v->group, v->binding, f.name);
        }
      }
      resources.push_back(v);
      ep.bindings.push_back(make_binding(p, *v));
    } else if (v->space == AddressSpace::Workgroup) {
      // Each variable is rounded up by itself, so two u32 variables count as 32 bytes, not 16.
      ep.workgroup_storage_bytes += round16(t.layout(v->type, LayoutRule::Wgsl).size);
    } else if (v->space == AddressSpace::Private) {
      private_bytes += t.layout(v->type, LayoutRule::Wgsl).size;
      if (private_bytes > kMaxPrivateBytes) {
        // The position is that of the entry point, as the limit is on a total and no single
        // variable is at fault.
        failf(f.pos, "the private variables of entry point '{}' may hold at most {} bytes", f.name,
              kMaxPrivateBytes);
      }
    }
  }
  std::sort(ep.bindings.begin(), ep.bindings.end(), by_slot);
  for (const Function* g : reachable(f)) {
    for (const GlobalConst* c : g->uses_consts) {
      if (c->is_override) ep.overrides.push_back(c->override_index);
    }
  }
  // std::unique removes only neighbouring duplicates, so sorting has to come first: 2, 0, 2
  // becomes 0, 2, 2 and then 0, 2.
  std::sort(ep.overrides.begin(), ep.overrides.end());
  ep.overrides.erase(std::unique(ep.overrides.begin(), ep.overrides.end()), ep.overrides.end());
  return ep;
}

Override reflect_override(const Program& p, const GlobalConst& c) {
  Override o;
  o.name = std::string(c.name);
  o.id = c.id;
  o.constant_id = c.override_index;
  switch (p.types.kind(c.type)) {
    case TypeKind::Bool: o.type = OverrideType::Bool; break;
    case TypeKind::I32: o.type = OverrideType::I32; break;
    case TypeKind::U32: o.type = OverrideType::U32; break;
    default: o.type = OverrideType::F32; break;
  }
  // Without a default the optional stays empty, which pipeline_constants() later turns into an
  // error if no value is given. A double holds every i32, u32 and f32 exactly.
  if (const Value* v = c.default_value) {
    switch (o.type) {
      case OverrideType::Bool: o.default_value = v->b ? 1.0 : 0.0; break;
      case OverrideType::F32: o.default_value = v->f; break;
      default: o.default_value = static_cast<double>(v->i); break;
    }
  }
  return o;
}

// WebGPU's conversion of a pipeline constant to the override's type.
std::expected<std::uint32_t, std::string> constant_bits(const Override& o, double v) {
  switch (o.type) {
    case OverrideType::Bool: return v != 0 && !std::isnan(v) ? 1u : 0u;
    case OverrideType::I32:
    case OverrideType::U32: {
      const bool is_i32 = o.type == OverrideType::I32;
      // The fraction goes before the range check, so -2.5 becomes -2 and, for u32, -0.5 becomes 0
      // instead of being refused.
      const double t = std::trunc(v);
      const double lo = is_i32 ? -2147483648.0 : 0.0;
      const double hi = is_i32 ? 2147483647.0 : 4294967295.0;
      // NaN compares false with both limits, so it needs the isfinite test to be refused.
      if (!std::isfinite(v) || t < lo || t > hi) {
        return std::unexpected(fmt::format("the value {} of override '{}' does not fit {}", v,
                                           o.name, is_i32 ? "i32" : "u32"));
      }
      // Converting a negative double straight to an unsigned type is undefined, so it passes
      // through int32_t: -2 becomes 0xFFFFFFFE.
      return is_i32 ? static_cast<std::uint32_t>(static_cast<std::int32_t>(t))
                    : static_cast<std::uint32_t>(t);
    }
    case OverrideType::F32: {
      // Beyond the largest float only what rounds to it is taken.
      const double beyond = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
      if (!std::isfinite(v) || std::fabs(v) >= beyond) {
        return std::unexpected(
            fmt::format("the value {} of override '{}' is not a finite f32", v, o.name));
      }
      constexpr double kMax = std::numeric_limits<float>::max();
      // Values between the largest float and the bound above are pulled back to that float first,
      // since the cast is not defined for a double outside float's range.
      return std::bit_cast<std::uint32_t>(static_cast<float>(std::clamp(v, -kMax, kMax)));
    }
  }
  return 0u;
}

Diagnostic to_diagnostic(const CompileError& e) {
  return Diagnostic{e.pos.line, e.pos.column, e.message};
}

}  // namespace

// An override with an @id answers to the number alone; its name is then no valid key.
std::string Override::key() const { return id ? std::to_string(*id) : name; }

std::expected<std::vector<ConstantValue>, std::string> pipeline_constants(
    const Module& module, const EntryPoint& entry,
    std::span<const std::pair<std::string, double>> constants) {
  // One slot per override, indexed by constant id. This needs Module::overrides to stay in id
  // order.
  std::vector<std::optional<double>> given(module.overrides.size());
  for (const auto& [key, value] : constants) {
    auto it = std::find_if(module.overrides.begin(), module.overrides.end(),
                           [&](const Override& o) { return o.key() == key; });
    if (it == module.overrides.end()) {
      return std::unexpected(fmt::format("the constant \"{}\" names no override of the module", key));
    }
    std::optional<double>& slot = given[it->constant_id];
    if (slot) return std::unexpected(fmt::format("the constant \"{}\" is given twice", key));
    slot = value;
  }
  std::vector<ConstantValue> out;
  for (std::uint32_t id : entry.overrides) {
    const Override& o = module.overrides[id];
    // The test is for presence, not value, so a given 0 still replaces the default. Values given
    // for overrides this entry point does not use are never converted or range-checked.
    const std::optional<double> v = given[id] ? given[id] : o.default_value;
    if (!v) {
      return std::unexpected(fmt::format(
          "override '{}' has no default, and the pipeline's constants give it no value", o.name));
    }
    auto bits = constant_bits(o, *v);
    if (!bits) return std::unexpected(std::move(bits.error()));
    out.push_back(ConstantValue{id, *bits});
  }
  return out;
}

std::string to_string(const Diagnostic& d) {
  return fmt::format("{}:{}: {}", d.line, d.column, d.message);
}

// Returns null if no entry point has the name. The pointer refers into entry_points and lasts only
// as long as that vector is unchanged.
const EntryPoint* Module::find(std::string_view entry) const {
  for (const EntryPoint& e : entry_points) {
    if (e.name == entry) return &e;
  }
  return nullptr;
}

std::expected<Module, Diagnostic> parse(std::string_view source) {
  if (source.size() > kMaxSource) return std::unexpected(Diagnostic{1, 1, "source is too large"});
  try {
    auto prog = std::make_shared<Program>();
    // The program keeps its own copy of the text, so it does not depend on the caller's buffer
    // after the call.
    prog->source = std::string(source);
    parse_program(*prog);
    check_program(*prog);
    assign_glsl_names(*prog);
    mark_texel_readable(*prog);
    Module m;
    for (const GlobalVar& v : prog->vars) {
      if (v.space == AddressSpace::Uniform &&
          !prog->types.same_layout(v.type, LayoutRule::Std140)) {
        failf(v.pos, "the memory layout of uniform buffer '{}' cannot be expressed in GLSL",
              v.name);
      }
      if (v.has_binding) m.bindings.push_back(make_binding(*prog, v));
    }
    // Two variables of a module may share a slot, and the stable sort keeps those in source order.
    std::stable_sort(m.bindings.begin(), m.bindings.end(), by_slot);
    for (const Function& f : prog->functions) {
      if (f.is_entry) m.entry_points.push_back(reflect(*prog, f));
    }
    // The order here must give each override the position equal to its override_index, because
    // pipeline_constants() uses the id as an index.
    for (const GlobalConst& c : prog->consts) {
      if (c.is_override) m.overrides.push_back(reflect_override(*prog, c));
    }
    // Comes last: the move empties prog, which the loops above still read.
    m.program = std::move(prog);
    return m;
  } catch (const CompileError& e) {
    // Handlers run from specific to general, as std::bad_alloc is itself a std::exception.
    // Position 0:0 marks a problem that belongs to no place in the source.
    return std::unexpected(to_diagnostic(e));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Diagnostic{0, 0, "out of memory while compiling the shader"});
  } catch (const std::exception& e) {
    return std::unexpected(Diagnostic{0, 0, fmt::format("internal error: {}", e.what())});
  }
}

std::expected<std::string, Diagnostic> to_glsl(const Module& module, std::string_view entry,
                                               const GlslOptions& options) {
  // A default-constructed Module has a null program, so this must come before the dereference.
  if (!module.program) return std::unexpected(Diagnostic{0, 0, "the module holds no program"});
  const Program& p = *module.program;
  const Function* f = nullptr;
  for (const Function& g : p.functions) {
    // A helper function of the same name does not count; only entry points can be translated.
    if (g.is_entry && g.name == entry) f = &g;
  }
  if (!f)
    return std::unexpected(
        Diagnostic{0, 0, fmt::format("no compute entry point named '{}'", entry)});
  try {
    return emit_glsl(p, *f, options);
  } catch (const CompileError& e) {
    return std::unexpected(to_diagnostic(e));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Diagnostic{0, 0, "out of memory while translating the shader"});
  } catch (const std::exception& e) {
    return std::unexpected(Diagnostic{0, 0, fmt::format("internal error: {}", e.what())});
  }
}

}  // namespace platform_gpu::wgsl
