/*
 * Turns one entry point of a parsed WGSL program into the text of a GLSL compute shader. Two
 * passes first write onto the program: assign_glsl_names fills in the GLSL names and
 * mark_texel_readable flags the buffers that texel fetches can serve; emit_glsl then runs a
 * single-use Emitter that only reads the program. The Emitter collects what the entry point
 * reaches, prints declarations, then function bodies with callees first. Expression methods return
 * text, but on the way they may append to shared buffers: structs, constants and helpers for the
 * module, and pre_ for temporaries that must come before the current statement. So a statement
 * builds its text first, flushes pre_ and only then writes its own line, and the module buffers
 * are joined at the very end.
 */
#include "platform/gpu/wgsl/glsl.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/gpu/wgsl/check.h"

namespace platform_gpu::wgsl {
namespace {

// Output beyond this is refused rather than handed to shaderc.
constexpr std::size_t kMaxOutput = 16u << 20;

// Bytes outside letters, digits and underscore become x and two hex digits, so a multi-byte UTF-8
// letter gives one group per byte. Within the name, the second of two adjacent underscores is
// escaped too, as GLSL reserves double underscores: a__b becomes a_x5Fb. Different inputs can meet
// in one result, here a__b and a_x5Fb, which is why every result goes through a Namer.
std::string sanitize(std::string_view name) {
  std::string out;
  for (char c : name) {
    // Formatting needs the unsigned value: where plain char is signed, a byte such as 0xC3 would
    // otherwise print as a negative number.
    auto u = static_cast<unsigned char>(c);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              (c == '_' && (out.empty() || out.back() != '_'));
    if (ok) out += c;
    else out += fmt::format("x{:02X}", u);
  }
  return out;
}

// Hands out names that are unique within one instance, so each GLSL scope that needs distinct
// names gets an instance of its own.
class Namer {
 public:
  std::string take(const std::string& base) {
    std::string n = base;
    // Tries base, then base_1, base_2 and so on until an insert succeeds. The first taker keeps
    // the plain name, and a suffixed form that is already in use is skipped as well.
    for (int k = 1; !used_.insert(n).second; ++k) n = base + "_" + std::to_string(k);
    return n;
  }

 private:
  std::unordered_set<std::string> used_;
};

}  // namespace

// Must run before any emission, which prints the glsl fields as they stand. Module-level names
// share one Namer, members get one per struct and locals one per function. The prefixes keep the
// groups apart, so a local cannot hide a function or a GLSL built-in: a local called mix becomes
// l_mix.
void assign_glsl_names(Program& p) {
  Namer module;
  for (StructDecl& s : p.structs) {
    s.glsl = module.take("S_" + sanitize(s.name));
    Namer members;
    for (StructMember& m : s.members) m.glsl = members.take("m_" + sanitize(m.name));
  }
  for (GlobalConst& c : p.consts) c.glsl = module.take("k_" + sanitize(c.name));
  for (GlobalVar& v : p.vars) v.glsl = module.take("v_" + sanitize(v.name));
  for (Function& f : p.functions) {
    f.glsl = module.take("f_" + sanitize(f.name));
    Namer locals;
    for (Local* l : f.params) l->glsl = locals.take("l_" + sanitize(l->name));
    for (Local* l : f.locals) {
      // A parameter that is also listed among the locals keeps the name it got above; taking again
      // would turn l_x into l_x_1 in the body while the first take stayed reserved.
      if (l->kind != LocalKind::Param) l->glsl = locals.take("l_" + sanitize(l->name));
    }
  }
}

namespace {

// Accepts read-only bound storage variables whose type is a runtime-sized array (length 0) of f32,
// u32 or i32, or of four-component vectors of these. Only the type and binding are judged here;
// how the variable is used is checked by mark_texel_readable.
bool texel_candidate(const TypeTable& T, const GlobalVar* v) {
  if (v == nullptr || !v->has_binding || v->space != AddressSpace::Storage ||
      v->access == Access::ReadWrite || T.kind(v->type) != TypeKind::Array || T[v->type].n != 0) {
    return false;
  }
  TypeId elem = T[v->type].elem;
  if (T.is_vector(elem)) {
    // Elements of two or three components are refused; an element has to be a single scalar or a
    // full four-component vector.
    if (T[elem].n != 4) return false;
    elem = T[elem].elem;
  }
  const TypeKind k = T.kind(elem);
  return k == TypeKind::F32 || k == TypeKind::U32 || k == TypeKind::I32;
}

// The variable an element reference (`x[i]`, or a member or element of one) starts from.
const GlobalVar* reference_root(const Expr* e) {
  while (e != nullptr && (e->kind == ExprKind::Index || e->kind == ExprKind::Member)) e = e->a;
  // A chain that starts at anything but an identifier, for example at a dereference or a call, has
  // no root variable and gives null.
  return e != nullptr && e->kind == ExprKind::Ident ? e->gvar : nullptr;
}

const GlobalVar* global_ident(const Expr* e) {
  return e != nullptr && e->kind == ExprKind::Ident ? e->gvar : nullptr;
}

}  // namespace

// Decides per variable whether every use is x[i] or arrayLength(&x). Each mention adds one and
// each allowed form around a mention takes one away, so zero means all are explained: x[i] + x[j]
// gives 2 - 2 = 0, while an extra &x passed to a function leaves 1. It scans the whole program, so
// a use in a function that an entry point never calls also counts.
void mark_texel_readable(Program& program) {
  const TypeTable& T = program.types;
  // Every mention of a candidate must be explained by one of the two allowed forms; a single
  // other mention (or an element whose address is taken) disqualifies the variable.
  std::unordered_map<const GlobalVar*, std::int64_t> unexplained;
  // The count alone cannot catch &x[i]: the index explains its mention and the balance is zero,
  // yet a pointer to an element needs real memory behind it. Such variables are collected here.
  std::unordered_set<const GlobalVar*> refused;
  for (const Expr& e : program.exprs) {
    if (const GlobalVar* v = global_ident(&e); v && texel_candidate(T, v)) ++unexplained[v];
  }
  for (const Expr& e : program.exprs) {
    // Indexing through a pointer is left out, so it does not explain a mention; only a direct
    // index into the runtime-sized array does.
    if (e.kind == ExprKind::Index && !e.via_pointer && e.runtime_index) {
      if (const GlobalVar* v = global_ident(e.a); v && texel_candidate(T, v)) --unexplained[v];
    } else if (e.kind == ExprKind::Call && e.ref == RefKind::Builtin &&
               e.builtin == static_cast<int>(Builtin::ArrayLength) && e.args.size() == 1 &&
               e.args[0]->kind == ExprKind::Unary && e.args[0]->uop == UnOp::AddrOf) {
      if (const GlobalVar* v = global_ident(e.args[0]->a); v && texel_candidate(T, v)) {
        --unexplained[v];
      }
    } else if (e.kind == ExprKind::Unary && e.uop == UnOp::AddrOf && e.a != nullptr &&
               (e.a->kind == ExprKind::Index || e.a->kind == ExprKind::Member)) {
      // The whole member and index chain is followed, so &x[i].y refuses x just as &x[i] does.
      if (const GlobalVar* v = reference_root(e.a); v && texel_candidate(T, v)) refused.insert(v);
    }
  }
  for (GlobalVar& v : program.vars) {
    auto it = unexplained.find(&v);
    // A variable that no expression mentions has no entry in the map and is marked as not
    // readable.
    v.texel_readable = it != unexplained.end() && it->second == 0 && !refused.contains(&v);
  }
}

// Relies on the flag set by mark_texel_readable and gives None until that has run. With the flag
// set, the element is a scalar or a four-component vector, so only the scalar kind is left to tell
// apart.
TexelElement texel_element(const Program& program, const GlobalVar& v) {
  if (!v.texel_readable) return TexelElement::None;
  const TypeTable& T = program.types;
  const TypeId elem = T[v.type].elem;
  const bool vec = T.is_vector(elem);
  switch (T.kind(vec ? T[elem].elem : elem)) {
    case TypeKind::F32: return vec ? TexelElement::Vec4F32 : TexelElement::F32;
    case TypeKind::U32: return vec ? TexelElement::Vec4U32 : TexelElement::U32;
    case TypeKind::I32: return vec ? TexelElement::Vec4I32 : TexelElement::I32;
    default: return TexelElement::None;
  }
}

namespace {

// Translates one entry point, once: the text buffers and the sets of things already emitted are
// never reset between runs. It keeps references to the program and the entry function, so both
// must outlive it.
class Emitter {
 public:
  Emitter(const Program& p, const Function& entry, const GlslOptions& options)
      : p_(p), T(p.types), entry_(entry), options_(options) {}

  // Checks the workgroup size, gathers what is reachable, and produces all text before joining any
  // of it. Emitting a function or main can still add structs, constants and helpers, so the
  // joining has to come last.
  std::string run() {
    const auto& wg = entry_.workgroup_size;
    // The product is formed in 64 bits so that it is not cut to 32. It is needed besides the
    // limits per dimension: 64 x 32 x 1 passes each of those, but its 2048 invocations are too
    // many.
    std::uint64_t invocations = std::uint64_t{wg[0]} * wg[1] * wg[2];
    if (wg[0] > 1024 || wg[1] > 1024 || wg[2] > 64 || invocations > 1024) {
      SrcPos at = entry_.workgroup_size_exprs[0] ? entry_.workgroup_size_exprs[0]->pos : entry_.pos;
      failf(at, "workgroup size {} x {} x {} exceeds what compute shaders allow (1024 x 1024 x 64, 1024 invocations)",
            wg[0], wg[1], wg[2]);
    }
    // Has to come first: it fills funcs_, vars_ and texel_ and notes whether a storage barrier is
    // used, all of which the later steps read.
    collect();
    for (const Function* f : funcs_) emit_function(*f);
    // Built before the buffers are joined, because initial values of private variables can add
    // constant tables and zeroing helpers.
    std::string main = emit_main();
    std::string out;
    out += fmt::format("#version {}\n", kGlslVersion);
    out += "#extension GL_EXT_samplerless_texture_functions : require\n";
    out += "#extension GL_EXT_shader_integer_mix : require\n";
    out += fmt::format("layout(local_size_x = {}, local_size_y = {}, local_size_z = {}) in;\n\n",
                       entry_.workgroup_size[0], entry_.workgroup_size[1], entry_.workgroup_size[2]);
    // GLSL wants a declaration before its use. Constants and globals use structs, helpers use
    // structs, and functions use all of them, so this order has to be kept.
    out += structs_;
    out += consts_;
    out += globals_;
    out += helpers_;
    out += funcs_text_;
    out += main;
    if (out.size() > kMaxOutput) fail(entry_.pos, "the translated shader is too large");
    return out;
  }

 private:
  // ===== what the entry point reaches =====

  void collect() {
    // Callees first, iteratively (the call graph has no cycles).
    std::unordered_set<const Function*> seen;
    // One function in the depth-first walk, with the index of the next callee to look at.
    struct Frame {
      const Function* f;
      std::size_t next;
    };
    std::vector<Frame> stack{{&entry_, 0}};
    seen.insert(&entry_);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.f->callees.size()) {
        // The position moves on before the push, because push_back may reallocate the stack and
        // leave top dangling; the loop then starts over and fetches a new reference.
        const Function* c = top.f->callees[top.next++];
        if (seen.insert(c).second) stack.push_back({c, 0});
        continue;
      }
      // Reached once all callees are done, so a function lands behind everything it calls and the
      // entry point comes last. GLSL needs this, as no prototypes are written.
      funcs_.push_back(top.f);
      stack.pop_back();
    }
    for (const Function* f : funcs_) {
      if (f->uses_storage_barrier) storage_barrier_ = true;
      for (const GlobalVar* v : f->uses_vars) {
        // The set filters repeats while the vector keeps the order of first use, which makes the
        // output the same from run to run.
        if (vars_seen_.insert(v).second) vars_.push_back(v);
      }
    }
    for (const GlobalVar* v : vars_) {
      for (const TexelSlot& slot : options_.texel_buffers) {
        // Group and binding must both match. Slots that match no reachable variable are ignored,
        // so one list of slots can serve several entry points.
        if (!v->has_binding || v->group != slot.group || v->binding != slot.binding) continue;
        if (texel_element(p_, *v) == TexelElement::None) {
          failf(v->pos, "'{}' cannot be read through a texel buffer", v->name);
        }
        texel_.insert(v);
      }
    }
    // Runs after the loop above, since emit_global declares members of texel_ as sampler buffers
    // and everything else as blocks. The storage barrier flag must be known as well, for the
    // coherent qualifier.
    for (const GlobalVar* v : vars_) emit_global(*v);
    std::vector<const GlobalConst*> overrides;
    std::unordered_set<const GlobalConst*> overrides_seen;
    for (const Function* f : funcs_) {
      for (const GlobalConst* c : f->uses_consts) {
        if (c->is_override && overrides_seen.insert(c).second) overrides.push_back(c);
      }
    }
    // Sorted by override index, so the order of declarations does not depend on which function
    // happened to use an override first.
    std::sort(overrides.begin(), overrides.end(), [](const GlobalConst* a, const GlobalConst* b) {
      return a->override_index < b->override_index;
    });
    for (const GlobalConst* c : overrides) emit_override(*c);
  }

  // An override is a specialisation constant whose id is its position among the module's
  // overrides; its default stands in the source, though pipelines always give every value.
  void emit_override(const GlobalConst& c) {
    // An override without a default still needs an initialiser in GLSL, so it gets the zero of its
    // type.
    std::string init = c.default_value ? scalar_lit(*c.default_value)
                                       : scalar_lit(scalar_value(c.type, 0, 0, false));
    // The test for a blank keeps the smallest int intact: (-5) becomes -5, but (-2147483647 - 1)
    // holds blanks and keeps its parentheses.
    if (init.size() > 2 && init.front() == '(' && init.find(' ') == std::string::npos) {
      init = init.substr(1, init.size() - 2);  // a negative literal, written bare
    }
    consts_ += fmt::format("layout(constant_id = {}) const {} {} = {};\n", c.override_index,
                           ty(c.type), c.glsl, init);
  }

  // A variable read through a texel buffer: only `x[i]` and `arrayLength(&x)` reach it.
  const GlobalVar* texel_var(const Expr* e) const {
    if (e == nullptr || e->kind != ExprKind::Ident || e->gvar == nullptr) return nullptr;
    // Null stands for a variable that is not bound as a texel buffer in this translation, even if
    // its texel_readable flag is set, since only the slots in the options fill texel_.
    return texel_.contains(e->gvar) ? e->gvar : nullptr;
  }

  bool flat(const GlobalVar& v) const {
    // Such a struct is emitted with its members directly inside the block, so a member is v_x.m_a.
    // Any other storage or uniform type is wrapped in a single member called data. Code that
    // builds paths must ask this to pick the right form.
    return (v.space == AddressSpace::Storage || v.space == AddressSpace::Uniform) &&
           T.kind(v.type) == TypeKind::Struct;
  }

  // ===== types =====

  void need_struct(const StructDecl* st) {
    // Repeated requests end here, so a struct is defined once however many declarations name it.
    if (structs_done_.count(st)) return;
    structs_done_.insert(st);
    std::string body = fmt::format("struct {} {{\n", st->glsl);
    // ty defines any nested struct on the way, and this body is appended only after the loop. An
    // inner struct therefore stands before the outer one that uses it.
    for (const StructMember& m : st->members) body += fmt::format("  {} {};\n", ty(m.type), m.glsl);
    body += "};\n\n";
    structs_ += body;
  }

  std::string scalar_name(TypeId s) const {
    switch (T.kind(s)) {
      case TypeKind::Bool: return "bool";
      case TypeKind::I32: return "int";
      case TypeKind::U32: return "uint";
      case TypeKind::AbstractInt: return "int";
      default: return "float";
    }
  }

  // GLSL spelling of a type, arrays written on the type ("float[4]").
  std::string ty(TypeId t) {
    // Naming a type is not free of effects: for a struct, or an array of structs, it makes sure
    // that the definition has been written to structs_.
    const Type& tt = T[t];
    switch (tt.kind) {
      case TypeKind::Bool:
      case TypeKind::I32:
      case TypeKind::U32:
      case TypeKind::F32:
      case TypeKind::AbstractInt:
      case TypeKind::AbstractFloat: return scalar_name(t);
      // GLSL has no atomic type; an atomic is a plain int or uint that is touched through the
      // atomic functions.
      case TypeKind::Atomic: return scalar_name(tt.elem);
      case TypeKind::Vector: {
        static constexpr const char* kPrefix[] = {"b", "i", "u", ""};
        TypeKind k = T.kind(tt.elem);
        // Picks the prefix by component kind, with floats as the fallback: bvec3, ivec3, uvec3,
        // and plain vec3.
        int idx = k == TypeKind::Bool ? 0 : k == TypeKind::I32 ? 1 : k == TypeKind::U32 ? 2 : 3;
        return fmt::format("{}vec{}", kPrefix[idx], tt.n);
      }
      case TypeKind::Matrix: return fmt::format("mat{}x{}", tt.n, tt.rows);
      case TypeKind::Array: {
        // Outermost dimension first.
        std::string dims;
        TypeId e = t;
        while (T.kind(e) == TypeKind::Array) {
          // A length of 0 marks a runtime-sized array and gives empty brackets. Walking inwards,
          // four arrays of three floats give [4] and then [3], so the result is float[4][3].
          dims += T[e].n ? fmt::format("[{}]", T[e].n) : "[]";
          e = T[e].elem;
        }
        return ty(e) + dims;
      }
      case TypeKind::Struct:
        need_struct(tt.st);
        return tt.st->glsl;
      case TypeKind::Texture2D: return "texture2D";
      case TypeKind::Sampler: return "sampler";
      case TypeKind::StorageTexture2D: return "image2D";
      default: return "void";
    }
  }

  // ===== literals =====

  std::string flt(double d) const {
    // Narrowed to float before formatting, so the digits written are the shortest that read back
    // as this 32-bit value and not those of the double.
    auto f = static_cast<float>(d);
    if (f == 0) return std::signbit(f) ? "(-0.0)" : "0.0";
    std::string s = fmt::format("{}", f);
    // Without a point or exponent the text would be an int literal in GLSL: 2 becomes 2.0, while
    // 1e+20 already passes.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    // Parenthesised so that a minus sign put in front cannot join with this one into the --
    // operator; wrap counts on this for constants.
    if (f < 0) s = "(" + s + ")";
    return s;
  }

  std::string scalar_lit(const Value& v) const {
    switch (T.kind(v.type)) {
      case TypeKind::Bool: return v.b ? "true" : "false";
      // The suffix keeps the literal unsigned, so that it selects the uint overload of the
      // functions and helpers it is passed to.
      case TypeKind::U32: return fmt::format("{}u", static_cast<std::uint32_t>(v.i));
      case TypeKind::I32:
      case TypeKind::AbstractInt:
        // GLSL reads a minus sign as an operator on a positive literal, and 2147483648 does not
        // fit an int, so the smallest value is written as a difference.
        if (v.i == std::numeric_limits<std::int32_t>::min()) return "(-2147483647 - 1)";
        return v.i < 0 ? fmt::format("({})", v.i) : fmt::format("{}", v.i);
      default: return flt(v.f);
    }
  }

  // Gives the zero value of a type as an expression. With constant set, the text has to work as
  // the initialiser of a constant, so calls to generated functions are not allowed and arrays are
  // spelled out in full.
  std::string zero(TypeId t, bool constant) {
    const Type& tt = T[t];
    if (T.is_scalar(t)) return scalar_lit(scalar_value(t, 0, 0, false));
    switch (tt.kind) {
      case TypeKind::Atomic: return tt.elem == T.u32() ? "0u" : "0";
      case TypeKind::Vector:
      case TypeKind::Matrix: return fmt::format("{}({})", ty(t), zero(tt.elem, true));
      case TypeKind::Struct: {
        std::string s = ty(t) + "(";
        for (std::size_t i = 0; i < tt.st->members.size(); ++i) {
          if (i) s += ", ";
          s += zero(tt.st->members[i].type, constant);
        }
        return s + ")";
      }
      case TypeKind::Array: {
        // Long arrays would repeat the element text n times at each use, so above 8 elements a
        // function with a loop fills them. An array of 8 is still written out.
        if (!constant && tt.n > 8) return zero_helper(t) + "()";
        std::string z = zero(tt.elem, constant);
        std::string s = ty(t) + "(";
        for (std::uint32_t i = 0; i < tt.n; ++i) {
          if (i) s += ", ";
          s += z;
        }
        return s + ")";
      }
      default: return "0";
    }
  }

  std::string zero_helper(TypeId t) {
    std::string name = fmt::format("wgsl_zero_{}", t);
    // helper_done records the name and reports whether it was there before. The first caller gets
    // false and has to write the definition; later callers only use the name.
    if (helper_done(name)) return name;
    const Type& tt = T[t];
    std::string tn = ty(t);
    // Computed before the helper is appended: for nested arrays this call may add the helper of
    // the inner array, which must be defined above the one that calls it.
    std::string z = zero(tt.elem, false);
    helpers_ += fmt::format(
        "{0} {1}() {{\n  {0} r;\n  for (int i = 0; i < {2}; ++i) r[i] = {3};\n  return r;\n}}\n\n", tn,
        name, tt.n, z);
    return name;
  }

  // Writes a folded constant. The constant flag says that the text goes into a constant's
  // initialiser; without it, arrays are moved out into named tables and only the table's name is
  // returned.
  std::string lit(const Value& v, bool constant) {
    TypeId t = v.type;
    if (T.is_scalar(t)) return scalar_lit(v);
    const Type& tt = T[t];
    if (is_zero(v) && tt.kind != TypeKind::Array) return zero(t, constant);
    switch (tt.kind) {
      case TypeKind::Vector: {
        bool same = true;
        // Equal components shrink to a single one, so a vector of three ones is written vec3(1.0).
        for (const Value& c : v.elems) same = same && values_equal(c, v.elems[0]);
        if (same) return fmt::format("{}({})", ty(t), scalar_lit(v.elems[0]));
        std::string s = ty(t) + "(";
        for (std::size_t i = 0; i < v.elems.size(); ++i) {
          if (i) s += ", ";
          s += scalar_lit(v.elems[i]);
        }
        return s + ")";
      }
      case TypeKind::Array:
        // This is taken before the test for zero further down, so outside an initialiser an
        // all-zero array also becomes a table.
        if (!constant) return named_const(v);
        [[fallthrough]];
      case TypeKind::Matrix:
      case TypeKind::Struct: {
        if (tt.kind == TypeKind::Array && is_zero(v)) return zero(t, true);
        std::string s = ty(t) + "(";
        for (std::size_t i = 0; i < v.elems.size(); ++i) {
          if (i) s += ", ";
          // Elements are always written as constants, so an array inside a struct or another array
          // stays inline and never starts a table of its own.
          s += lit(v.elems[i], true);
        }
        return s + ")";
      }
      default: return "0";
    }
  }

  // Constant arrays become module-scope constants, so that dynamic indexing reads a table.
  std::string named_const(const Value& v) {
    // The key is the address of the value, not its contents. Reading the same constant twice
    // shares one table, while two equal constants stored separately get one each. The addresses
    // stay valid because the program is not changed during emission.
    auto key = std::make_pair(&v, v.type);
    auto f = const_names_.find(key);
    if (f != const_names_.end()) return f->second;
    // The map's size serves as the next number. It cannot move before the entry is added below,
    // since the initialiser is written in constant mode, which creates no tables.
    std::string name = fmt::format("wgsl_k{}", const_names_.size());
    std::string init = lit(v, true);
    consts_ += fmt::format("const {} {} = {};\n", ty(v.type), name, init);
    const_names_.emplace(key, name);
    return name;
  }

  // ===== helpers =====

  bool helper_done(const std::string& key) { return !helpers_done_.insert(key).second; }

  // Component-wise vector form of a scalar helper.
  void vector_helper(const std::string& name, TypeId vt, int nargs, TypeId ret) {
    // The return type is part of the key because the name alone does not identify an overload. The
    // scalar helper of the same name has to be written first, as the body calls it for each
    // component.
    std::string key = name + ":" + ty(vt) + ":" + std::to_string(ret);
    if (helper_done(key)) return;
    const Type& v = T[vt];
    std::string params;
    for (int i = 0; i < nargs; ++i) params += fmt::format("{}{} a{}", i ? ", " : "", ty(vt), i);
    std::string body = ty(ret) + "(";
    static constexpr const char* kComp[] = {"x", "y", "z", "w"};
    for (std::uint32_t c = 0; c < v.n; ++c) {
      if (c) body += ", ";
      // For wgsl_div on ivec2 the body becomes ivec2(wgsl_div(a0.x, a1.x), wgsl_div(a0.y, a1.y));
      // GLSL overloading tells the scalar and the vector form apart by their parameter types.
      body += name + "(";
      for (int i = 0; i < nargs; ++i) body += fmt::format("{}a{}.{}", i ? ", " : "", i, kComp[c]);
      body += ")";
    }
    body += ")";
    helpers_ += fmt::format("{} {}({}) {{ return {}; }}\n", ty(ret), name, params, body);
  }

  // Returns a name that works for t, adding the scalar helper and, for vectors, its component-wise
  // form when first needed. The vector form takes two vectors of type t, so callers must widen a
  // scalar operand beforehand.
  std::string div_helper(TypeId t, bool rem) {
    TypeId s = T.scalar_of(t);
    bool sign = T.kind(s) == TypeKind::I32;
    std::string name = rem ? "wgsl_rem" : "wgsl_div";
    std::string key = name + ":" + ty(s);
    if (!helper_done(key)) {
      // The divisor is replaced by 1 where WGSL defines the result (x / 0 = x, x % 0 = 0, and
      // MIN / -1 = MIN, MIN % -1 = 0), so no undefined division is ever executed.
      if (sign) {
        // The signed remainder avoids the % operator, whose result GLSL leaves undefined for
        // negative operands. For -7 and 3 it computes a / d = -2 and then -7 - 3 * -2 = -1, which
        // has the sign of the dividend as WGSL requires.
        helpers_ += fmt::format(
            "int {}(int a, int b) {{\n  int d = (b == 0 || (a == (-2147483647 - 1) && b == -1)) ? 1 : b;\n"
            "  return {};\n}}\n",
            name, rem ? "a - d * (a / d)" : "a / d");
      } else {
        helpers_ += fmt::format("uint {}(uint a, uint b) {{\n  uint d = b == 0u ? 1u : b;\n  return a {} d;\n}}\n",
                                name, rem ? "%" : "/");
      }
    }
    if (T.is_vector(t)) vector_helper(name, t, 2, t);
    return name;
  }

  // WGSL's float remainder truncates the quotient where GLSL's mod rounds it down. For -5.5 and
  // 2.0 the quotient -2.75 becomes -2 and the result is -1.5; mod would give 0.5. One overload per
  // type is enough, since trunc and the operators work on vectors too.
  std::string fmod_helper(TypeId t) {
    std::string key = "fmod:" + ty(t);
    if (!helper_done(key)) {
      std::string n = ty(t);
      helpers_ += fmt::format(
          "precise {0} wgsl_fmod({0} x, {0} y) {{\n  precise {0} q = trunc(x / y);\n  precise {0} r = x - y * q;\n"
          "  return r;\n}}\n",
          n);
    }
    return "wgsl_fmod";
  }

  // Takes the target type, not the source, as the sign of the target decides between wgsl_f2i and
  // wgsl_f2u. The upper bounds in the bodies are the first floats past the integer range, so they
  // are compared with >= and answered with the largest integer. Infinities pass the NaN test,
  // whose comparison is strict, and saturate like other large values.
  std::string f2i_helper(TypeId to) {
    TypeId s = T.scalar_of(to);
    bool sign = T.kind(s) == TypeKind::I32;
    std::string name = sign ? "wgsl_f2i" : "wgsl_f2u";
    if (!helper_done(name)) {
      // Truncates toward zero, saturates, and gives 0 for NaN; the NaN test looks at the bits
      // so that no floating-point shortcut can drop it.
      if (sign) {
        helpers_ += "int wgsl_f2i(float x) {\n"
                    "  if ((floatBitsToUint(x) & 0x7fffffffu) > 0x7f800000u) return 0;\n"
                    "  if (x >= 2147483648.0) return 2147483647;\n"
                    "  return int(max(x, -2147483648.0));\n}\n";
      } else {
        helpers_ += "uint wgsl_f2u(float x) {\n"
                    "  if ((floatBitsToUint(x) & 0x7fffffffu) > 0x7f800000u) return 0u;\n"
                    "  if (x >= 4294967296.0) return 4294967295u;\n"
                    "  return uint(max(x, 0.0));\n}\n";
      }
    }
    // The vector form is built here because its parameter is a float vector and its result an
    // integer one, while vector_helper uses a single type for its parameters and takes components
    // from that.
    if (T.is_vector(to)) {
      std::string key = name + ":" + ty(to);
      if (!helper_done(key)) {
        std::string from = fmt::format("vec{}", T.width(to));
        std::string body = ty(to) + "(";
        static constexpr const char* kComp[] = {"x", "y", "z", "w"};
        for (std::uint32_t c = 0; c < T.width(to); ++c) body += fmt::format("{}{}(a.{})", c ? ", " : "", name, kComp[c]);
        helpers_ += fmt::format("{} {}({} a) {{ return {}); }}\n", ty(to), name, from, body);
      }
    }
    return name;
  }

  // Writes one scalar helper from two bodies, choosing by the signedness of the component type,
  // and returns its name. It does not make vector forms; the caller adds those with vector_helper.
  std::string int_helper(const std::string& name, TypeId t, const std::string& scalar_body_u,
                         const std::string& scalar_body_i, int nargs = 1, std::string extra_params = "") {
    TypeId s = T.scalar_of(t);
    bool sign = T.kind(s) == TypeKind::I32;
    std::string key = name + ":" + ty(s);
    if (!helper_done(key)) {
      std::string params = fmt::format("{} x", ty(s));
      if (nargs == 2) params += fmt::format(", {} y", ty(s));
      params += extra_params;
      helpers_ += fmt::format("{} {}({}) {{ return {}; }}\n", ty(s), name, params,
                              sign ? scalar_body_i : scalar_body_u);
    }
    return name;
  }

  // A load from level 0 (a constant level) needs no level clamp: every texture has level 0, so
  // only the coordinate is kept within the level's size.
  std::string texload0_helper(TypeId coord) {
    // Signed and unsigned coordinates give two overloads of one name. An unsigned coordinate only
    // needs the upper limit, a signed one has to be kept from going below zero as well.
    bool u = T.kind(T.scalar_of(coord)) == TypeKind::U32;
    std::string key = u ? "texload0:u" : "texload0:i";
    if (!helper_done(key)) {
      if (u) {
        helpers_ += "vec4 wgsl_texload0(texture2D t, uvec2 c) {\n"
                    "  return texelFetch(t, ivec2(min(c, uvec2(textureSize(t, 0)) - 1u)), 0);\n}\n";
      } else {
        helpers_ += "vec4 wgsl_texload0(texture2D t, ivec2 c) {\n"
                    "  return texelFetch(t, clamp(c, ivec2(0), textureSize(t, 0) - 1), 0);\n}\n";
      }
    }
    return "wgsl_texload0";
  }

  // Like the level 0 form, but the level is clamped first and the size is then asked for that
  // clamped level. With the size of another level, a coordinate could fall outside the mip that is
  // actually read.
  std::string texload_helper(TypeId coord) {
    bool u = T.kind(T.scalar_of(coord)) == TypeKind::U32;
    std::string key = u ? "texload:u" : "texload:i";
    if (!helper_done(key)) {
      if (u) {
        helpers_ += "vec4 wgsl_texload(texture2D t, uvec2 c, int l) {\n"
                    "  int lv = clamp(l, 0, textureQueryLevels(t) - 1);\n"
                    "  uvec2 sz = uvec2(textureSize(t, lv));\n"
                    "  return texelFetch(t, ivec2(min(c, sz - 1u)), lv);\n}\n";
      } else {
        helpers_ += "vec4 wgsl_texload(texture2D t, ivec2 c, int l) {\n"
                    "  int lv = clamp(l, 0, textureQueryLevels(t) - 1);\n"
                    "  ivec2 sz = textureSize(t, lv);\n"
                    "  return texelFetch(t, clamp(c, ivec2(0), sz - 1), lv);\n}\n";
      }
    }
    return "wgsl_texload";
  }

  // ===== globals =====

  void emit_global(const GlobalVar& v) {
    // Buffers read as texels are declared as raw unsigned texels whatever their element type; path
    // converts the bits back at each read. No block is written, so no layout check applies.
    if (texel_.contains(&v)) {
      globals_ += fmt::format("layout(set = {}, binding = {}) uniform usamplerBuffer {};\n", v.group,
                              v.binding, v.glsl);
      return;
    }
    switch (v.space) {
      case AddressSpace::Storage:
      case AddressSpace::Uniform: {
        bool uniform = v.space == AddressSpace::Uniform;
        LayoutRule rule = uniform ? LayoutRule::Std140 : LayoutRule::Std430;
        // The program's offsets have to agree with what GLSL would give this type under std140 or
        // std430, since no explicit offsets are written. A type that differs is refused, as the
        // shader would read the wrong bytes.
        if (!T.same_layout(v.type, rule)) {
          failf(v.pos, "the memory layout of '{}' cannot be expressed in GLSL", v.name);
        }
        bool writable = v.access == Access::ReadWrite;
        std::string q;
        if (!uniform && !writable) q += "readonly ";
        // The qualifier makes writes visible to the other invocations of the workgroup, which a
        // storage barrier in the program promises. It is left out when no reachable function uses
        // such a barrier.
        if (writable && storage_barrier_) q += "coherent ";
        std::string members;
        // Makes float arithmetic that is stored into the block keep its exact order and rounding.
        // Read-only blocks receive no stores, so they do without.
        std::string prec = writable ? "precise " : "";
        auto member = [&](TypeId t, const std::string& name) {
          // A runtime-sized array is declared with empty brackets behind the name, as an unsized
          // block member; ty is therefore given only the element type.
          if (T.kind(t) == TypeKind::Array && T[t].n == 0) {
            members += fmt::format("  {}{} {}[];\n", prec, ty(T[t].elem), name);
          } else {
            members += fmt::format("  {}{} {};\n", prec, ty(t), name);
          }
        };
        // The members of a struct become the members of the block itself, which fits the paths
        // that path and load_flat build for flat variables.
        if (flat(v)) {
          for (const StructMember& m : T[v.type].st->members) member(m.type, m.glsl);
        } else {
          member(v.type, "data");
        }
        globals_ += fmt::format("layout({}, set = {}, binding = {}) {}{} B_{} {{\n{}}} {};\n",
                                uniform ? "std140" : "std430", v.group, v.binding, q,
                                uniform ? "uniform" : "buffer", v.glsl, members, v.glsl);
        return;
      }
      case AddressSpace::Handle: {
        TypeKind k = T.kind(v.type);
        if (k == TypeKind::StorageTexture2D) {
          // Two texel formats are told apart here: Rgba8Unorm, and everything else, which is
          // declared rgba16f.
          const char* fmt_q = T[v.type].format == TexelFormat::Rgba8Unorm ? "rgba8" : "rgba16f";
          globals_ += fmt::format("layout(set = {}, binding = {}, {}) uniform writeonly image2D {};\n", v.group,
                                  v.binding, fmt_q, v.glsl);
        } else {
          globals_ += fmt::format("layout(set = {}, binding = {}) uniform {} {};\n", v.group, v.binding,
                                  k == TypeKind::Sampler ? "sampler" : "texture2D", v.glsl);
        }
        return;
      }
      case AddressSpace::Workgroup:
        globals_ += fmt::format("precise shared {} {};\n", ty(v.type), v.glsl);
        return;
      case AddressSpace::Private:
        // Not `precise`: glslang turns a precise global into a variable of the first function
        // using it. Stores into it take their value from a precise temporary instead.
        globals_ += fmt::format("{} {};\n", ty(v.type), v.glsl);
        return;
      default: return;
    }
  }

  // ===== expressions =====

  static bool is_float_arith(const Expr* e, const TypeTable& T) {
    if (e->kind == ExprKind::Binary) {
      switch (e->bop) {
        case BinOp::Add:
        case BinOp::Sub:
        case BinOp::Mul:
        case BinOp::Div:
        // Comparisons and logic are not counted although their operands may be floats: what
        // matters is whether the result is a float that could be rounded differently.
        case BinOp::Mod: return T.contains_float(e->type);
        default: return false;
      }
    }
    return e->kind == ExprKind::Unary && e->uop == UnOp::Neg && T.contains_float(e->type);
  }

  // Tells whether anything inside the expression is float arithmetic that could be fused or
  // reordered unless a precise variable receives it. Folded constants are finished numbers and end
  // the search at once.
  bool has_float_arith(const Expr* e) const {
    if (!e || e->value) return false;
    if (is_float_arith(e, T)) return true;
    if (has_float_arith(e->a) || (e->kind != ExprKind::Member && has_float_arith(e->b))) return true;
    for (const Expr* a : e->args) {
      if (has_float_arith(a)) return true;
    }
    return false;
  }

  // Any user function counts as having effects, without a look into its body, and so does every
  // atomic builtin. A wrong yes only costs a temporary that is not hoisted; a wrong no would
  // change the order of effects.
  bool has_side_calls(const Expr* e) const {
    if (!e || e->value) return false;
    if (e->kind == ExprKind::Call) {
      if (e->ref == RefKind::Function) return true;
      if (e->ref == RefKind::Builtin && is_atomic_builtin(static_cast<Builtin>(e->builtin))) return true;
    }
    if (has_side_calls(e->a) || (e->kind != ExprKind::Member && has_side_calls(e->b))) return true;
    for (const Expr* a : e->args) {
      if (has_side_calls(a)) return true;
    }
    return false;
  }

  std::string temp(TypeId t, const std::string& init) {
    // The names t0, t1 and so on cannot meet a program's own names, which all carry a prefix with
    // an underscore. The declaration goes to pre_, not to the output, so it runs before the
    // statement being built.
    std::string name = fmt::format("t{}", temp_counter_++);
    pre_ += fmt::format("{}precise {} {} = {};\n", pad(), ty(t), name, init);
    return name;
  }

  static bool is_path_kind(const Expr* e) {
    return e->kind == ExprKind::Ident || e->kind == ExprKind::Member || e->kind == ExprKind::Index ||
           e->kind == ExprKind::Call;
  }
  // Identifiers, member and index chains, and calls bind tighter than any operator, and negative
  // constants bring their own parentheses; anything else gets a pair here.
  std::string wrap(const Expr* e, const std::string& s) const { return is_path_kind(e) || e->value ? s : "(" + s + ")"; }

  // Whether a reference or pointer leads to a storage or uniform struct whose members are the
  // block's own members.
  bool is_flat_root(const Expr* e) const {
    if (e->kind == ExprKind::Ident) {
      if (e->gvar) return flat(*e->gvar);
      if (e->local) {
        // A let that holds a pointer has no GLSL variable, so whether it leads to such a block was
        // noted when it was declared.
        auto f = aliases_.find(e->local);
        return f != aliases_.end() && f->second.flat;
      }
      return false;
    }
    if (e->kind == ExprKind::Unary && (e->uop == UnOp::Deref || e->uop == UnOp::AddrOf)) return is_flat_root(e->a);
    return false;
  }

  // Keeps an index within a fixed length. With a bound of 4, an unsigned index becomes min(i, 3u)
  // and a signed one clamp(i, 0, 3), so -1 reads element 0. A constant index is written as it is,
  // without a clamp.
  std::string clamped_index(const Expr* ix, std::uint64_t bound) {
    if (ix->value) return scalar_lit(*ix->value);
    std::string i = ex(ix);
    if (may_hoist(ix)) i = temp(ix->type, i);
    if (T.kind(ix->type) == TypeKind::U32) return fmt::format("min({}, {}u)", i, bound - 1);
    return fmt::format("clamp({}, 0, {})", i, bound - 1);
  }

  // GLSL for a reference (or for the memory a pointer leads to), usable as an lvalue.
  std::string path(const Expr* e) {
    switch (e->kind) {
      case ExprKind::Ident:
        if (e->gconst) return e->gconst->glsl;  // an override
        // Flat variables are addressed by the block's instance name alone, other storage and
        // uniform variables through .data, and private and workgroup variables by their plain
        // name.
        if (e->gvar) return flat(*e->gvar) ? e->gvar->glsl : (e->gvar->space == AddressSpace::Storage ||
                                                              e->gvar->space == AddressSpace::Uniform)
                                                                 ? e->gvar->glsl + ".data"
                                                                 : e->gvar->glsl;
        if (e->local) {
          auto f = aliases_.find(e->local);
          // A pointer declared by let is replaced by the path recorded for it; other locals,
          // including pointer parameters, are ordinary GLSL names.
          if (f != aliases_.end()) return f->second.path;
          return e->local->glsl;
        }
        return "?";
      case ExprKind::Unary:
        if (e->uop == UnOp::Deref || e->uop == UnOp::AddrOf) return path(e->a);
        break;
      case ExprKind::Member: {
        // With memory behind the base, path keeps the result usable as an assignment target. A
        // base that is only a value goes through value_base, which may store it in a temporary
        // first.
        std::string base = e->via_pointer || e->a->is_ref ? path(e->a) : value_base(e->a);
        if (e->member >= 0) {
          const Type& bt = T[e->via_pointer ? T[e->a->type].elem : e->a->type];
          return base + "." + bt.st->members[static_cast<std::size_t>(e->member)].glsl;
        }
        static constexpr char kComp[] = {'x', 'y', 'z', 'w'};
        std::string sw = ".";
        for (int i = 0; i < e->swizzle_len; ++i) sw += kComp[e->swizzle[i]];
        return base + sw;
      }
      case ExprKind::Index: {
        TypeId bt = e->via_pointer ? T[e->a->type].elem : e->a->type;
        std::string base = e->via_pointer || e->a->is_ref ? path(e->a) : value_base(e->a);
        if (e->runtime_index && !e->via_pointer) {
          if (const GlobalVar* tv = texel_var(e->a)) {
            // The same clamp as the storage path below, against the view's texel count; the
            // texel's bits are the element's bits.
            std::string i = ex(e->b);
            if (e->b->value) i = scalar_lit(*e->b->value);
            else if (may_hoist(e->b)) i = temp(e->b->type, i);
            // A negative signed index turns into a large unsigned number and so lands on the last
            // texel: with 10 texels, -1 becomes 4294967295 and then 9.
            std::string idx = fmt::format("int(min(uint({}), uint(textureSize({})) - 1u))", i, tv->glsl);
            // While freeze_ is set, the clamped index is stored once, and the returned path stays
            // tied to that element even if the variables in the index change later.
            if (freeze_) idx = temp(T.i32(), idx);
            const bool vec = T.is_vector(e->type);
            std::string texel = fmt::format("texelFetch({}, {}){}", tv->glsl, idx, vec ? "" : ".x");
            // Texels arrive as unsigned integers. Floats are rebuilt from their bits, since an
            // ordinary conversion would change the value; signed integers are converted directly,
            // which keeps the bit pattern.
            switch (T.kind(vec ? T[e->type].elem : e->type)) {
              case TypeKind::F32: return fmt::format("uintBitsToFloat({})", texel);
              case TypeKind::I32: return fmt::format("{}({})", vec ? "ivec4" : "int", texel);
              default: return texel;
            }
          }
        }
        // The length of a runtime-sized array is known only while the shader runs, so the limit
        // comes from .length(). Going through uint covers negative indices without a lower bound,
        // which again select the last element.
        if (e->runtime_index) {
          std::string i = ex(e->b);
          if (e->b->value) i = scalar_lit(*e->b->value);
          else if (may_hoist(e->b)) i = temp(e->b->type, i);
          std::string idx = fmt::format("min(uint({}), uint({}.length()) - 1u)", i, base);
          if (freeze_) idx = temp(T.u32(), idx);
          return fmt::format("{}[{}]", base, idx);
        }
        std::uint64_t bound = T[bt].n;
        std::string idx = clamped_index(e->b, bound);
        // Constant indices need no temporary, as they cannot change between two uses of the path.
        if (freeze_ && !e->b->value) idx = temp(e->b->type, idx);
        return fmt::format("{}[{}]", base, idx);
      }
      default: break;
    }
    return ex(e);
  }

  // A value whose component or element is taken. glslang does not carry `precise` into an
  // expression that is then indexed or swizzled, so float arithmetic there gets a temporary.
  std::string value_base(const Expr* base) {
    std::string s = ex(base);
    // Covers operators such as (a * b).x. Calls are handled on the next line because wrap treats
    // them as path kinds that need no parentheses, yet their arguments may still hold arithmetic.
    if (!base->value && !is_path_kind(base) && may_hoist(base)) return temp(base->type, s);
    if (base->kind == ExprKind::Call && may_hoist(base)) return temp(base->type, s);
    return wrap(base, s);
  }

  std::string splat(const Expr* e, TypeId to) {
    std::string s = ex(e);
    // Widens a scalar operand to the vector type that the helpers expect: for a vec3 result, 2.0
    // becomes vec3(2.0).
    if (T.is_scalar(e->type) && T.is_vector(to)) return fmt::format("{}({})", ty(to), s);
    return s;
  }

  std::string ex(const Expr* e) {
    // Folded values are written out whatever kind of expression they came from, so none of the
    // cases below has to deal with constants.
    if (e->value) return lit(*e->value, false);
    switch (e->kind) {
      case ExprKind::Ident:
        // A flat block has no single GLSL value to read, so the struct is put together from its
        // members; path alone would give the block's name, which is not a value.
        if (e->gvar && flat(*e->gvar)) return load_flat(e->gvar->glsl, e->type);
        if (e->local && T.kind(e->local->type) == TypeKind::Pointer) return path(e);
        return path(e);
      case ExprKind::Unary: return unary(e);
      case ExprKind::Binary: return binary(e);
      case ExprKind::Member:
      case ExprKind::Index:
        return path(e);
      case ExprKind::Call: return call(e);
      default: return "?";
    }
  }

  // A whole storage or uniform struct read as a value.
  std::string load_flat(const std::string& root, TypeId t) {
    // Gives S_x(v_b.m_a, v_b.m_c) for a block v_b. The constructor takes members in order of
    // declaration, the same order in which they were put into the block.
    const Type& tt = T[t];
    std::string s = ty(t) + "(";
    for (std::size_t i = 0; i < tt.st->members.size(); ++i) {
      if (i) s += ", ";
      s += root + "." + tt.st->members[i].glsl;
    }
    return s + ")";
  }

  std::string unary(const Expr* e) {
    switch (e->uop) {
      case UnOp::Neg: return "(-" + wrap(e->a, ex(e->a)) + ")";
      case UnOp::Not:
        // GLSL's ! works on a single bool only; for vectors the not function is needed.
        if (T.is_vector(e->type)) return "not(" + ex(e->a) + ")";
        return "(!" + wrap(e->a, ex(e->a)) + ")";
      case UnOp::BitNot: return "(~" + wrap(e->a, ex(e->a)) + ")";
      case UnOp::Deref:
        // Dereferencing a pointer to a flat block has the same problem as naming the block
        // directly, so it is also read member by member.
        if (is_flat_root(e)) return load_flat(path(e), e->type);
        return path(e);
      case UnOp::AddrOf: return path(e->a);
    }
    return "?";
  }

  std::string binary(const Expr* e) {
    const Expr* a = e->a;
    const Expr* b = e->b;
    TypeId rt = e->type;
    TypeId s = T.scalar_of(a->type);
    // The parentheses around the whole result mean that callers can nest it without thinking about
    // precedence.
    auto plain = [&](const char* op) { return "(" + ex(a) + " " + op + " " + ex(b) + ")"; };
    switch (e->bop) {
      case BinOp::Add: return plain("+");
      case BinOp::Sub: return plain("-");
      case BinOp::Mul: return plain("*");
      case BinOp::Div:
        if (T.is_float_scalar(s)) return plain("/");
        // Integer division goes through the helper, because a zero divisor is undefined in GLSL.
        // The operands may be one scalar and one vector, hence the widening to the result type.
        return fmt::format("{}({}, {})", div_helper(rt, false), splat(a, rt), splat(b, rt));
      case BinOp::Mod:
        if (T.is_float_scalar(s)) return fmt::format("{}({}, {})", fmod_helper(rt), splat(a, rt), splat(b, rt));
        return fmt::format("{}({}, {})", div_helper(rt, true), splat(a, rt), splat(b, rt));
      case BinOp::And:
      case BinOp::Or:
      case BinOp::Xor: {
        const char* op = e->bop == BinOp::And ? "&" : e->bop == BinOp::Or ? "|" : "^";
        if (T.kind(s) == TypeKind::Bool) {
          // Both sides are evaluated, as WGSL's non-short-circuit operators require.
          if (T.is_vector(rt)) {
            std::string u = fmt::format("uvec{}", T.width(rt));
            return fmt::format("{}({}({}) {} {}({}))", ty(rt), u, ex(a), op, u, ex(b));
          }
          return fmt::format("bool(uint({}) {} uint({}))", ex(a), op, ex(b));
        }
        return plain(op);
      }
      case BinOp::Shl:
      case BinOp::Shr: {
        const char* op = e->bop == BinOp::Shl ? "<<" : ">>";
        // A constant shift amount is written as it is. Otherwise only the low five bits are kept,
        // as WGSL defines and GLSL does not: a shift by 33 moves by 33 & 31 = 1.
        if (b->value) return plain(op);
        std::string mask = T.is_vector(b->type) ? fmt::format("uvec{}(31u)", T.width(b->type)) : "31u";
        return fmt::format("({} {} ({} & {}))", ex(a), op, ex(b), mask);
      }
      case BinOp::LogAnd: return plain("&&");
      case BinOp::LogOr: return plain("||");
      case BinOp::Eq:
      case BinOp::Ne:
      case BinOp::Lt:
      case BinOp::Le:
      case BinOp::Gt:
      case BinOp::Ge: {
        static constexpr const char* kOps[] = {"==", "!=", "<", "<=", ">", ">="};
        static constexpr const char* kFns[] = {"equal", "notEqual", "lessThan", "lessThanEqual", "greaterThan",
                                               "greaterThanEqual"};
        // The tables are indexed by the distance from Eq, so the six comparison operators must
        // stay consecutive in BinOp and in this order.
        int k = static_cast<int>(e->bop) - static_cast<int>(BinOp::Eq);
        // GLSL's == on vectors gives a single bool, while WGSL compares component by component and
        // wants a bool vector, so the functions are used instead.
        if (T.is_vector(a->type)) return fmt::format("{}({}, {})", kFns[k], ex(a), ex(b));
        return plain(kOps[k]);
      }
    }
    return "?";
  }

  std::string args_text(const Expr* e, std::size_t from = 0) {
    std::string s;
    for (std::size_t i = from; i < e->args.size(); ++i) {
      if (i > from) s += ", ";
      s += ex(e->args[i]);
    }
    return s;
  }

  std::string call(const Expr* e) {
    if (e->ref == RefKind::Function) {
      // Arguments are not always covered by the precise variable the result goes to (not when
      // the result is indexed or swizzled); local-only arithmetic gets its own temporary.
      std::string args;
      for (std::size_t i = 0; i < e->args.size(); ++i) {
        const Expr* a = e->args[i];
        std::string v = ex(a);
        // An argument is moved ahead only if it reads nothing but locals, has no effects and no
        // address is taken in the statement, since another call in the same statement could
        // otherwise change what it reads. For f(x * y).z this gives precise float t0 = (l_x *
        // l_y); and then f_f(t0).z.
        if (has_float_arith(a) && !has_side_calls(a) && locals_hoist_ok_ && reads_only_locals(a) &&
            T.kind(a->type) != TypeKind::Pointer) {
          v = temp(a->type, v);
        }
        args += (i ? ", " : "") + v;
      }
      return e->fn->glsl + "(" + args + ")";
    }
    if (e->ref == RefKind::Type) return construct(e);
    return builtin(e);
  }

  std::string convert(const Expr* a, TypeId to) {
    TypeId from = a->type;
    if (from == to) return ex(a);
    TypeKind fk = T.kind(T.scalar_of(from));
    TypeKind tk = T.kind(T.scalar_of(to));
    // Only float to integer needs a helper, as GLSL leaves values outside the integer range
    // undefined. The remaining conversions are defined by the plain GLSL constructors.
    if (fk == TypeKind::F32 && (tk == TypeKind::I32 || tk == TypeKind::U32)) {
      return fmt::format("{}({})", f2i_helper(to), ex(a));
    }
    return fmt::format("{}({})", ty(to), ex(a));
  }

  // A constructor without arguments is the zero value. Conversions are told apart from building a
  // value out of parts, because a float to integer vector conversion must go through f2i_helper
  // and not through the GLSL constructor.
  std::string construct(const Expr* e) {
    TypeId t = e->ctor;
    const Type& tt = T[t];
    if (e->args.empty()) return zero(t, false);
    if (T.is_scalar(t)) return convert(e->args[0], t);
    if (tt.kind == TypeKind::Vector && e->args.size() == 1 && T.is_vector(e->args[0]->type)) {
      return convert(e->args[0], t);
    }
    if (tt.kind == TypeKind::Matrix && e->args.size() == 1 && T.is_matrix(e->args[0]->type)) {
      // The source matrix is passed on unchanged; a conversion between matrix types needs no text
      // here because both are spelled with the same GLSL float type.
      return ex(e->args[0]);
    }
    return ty(t) + "(" + args_text(e) + ")";
  }

  // Most builtins have a GLSL function with the same meaning and are only renamed. The other cases
  // cover differences in result types, in undefined ranges or in argument rules, using helpers
  // that are written at first use.
  std::string builtin(const Expr* e) {
    auto b = static_cast<Builtin>(e->builtin);
    const auto& args = e->args;
    auto fn = [&](const char* name) { return std::string(name) + "(" + args_text(e) + ")"; };
    TypeId rt = e->type;
    TypeId at = args.empty() ? 0 : args[0]->type;
    bool is_int = at && T.is_integer_scalar(T.scalar_of(at));
    bool is_u = at && T.kind(T.scalar_of(at)) == TypeKind::U32;
    static constexpr const char* kComp[] = {"x", "y", "z", "w"};
    switch (b) {
      case Builtin::Acos: return fn("acos");
      case Builtin::Acosh: return fn("acosh");
      case Builtin::Asin: return fn("asin");
      case Builtin::Asinh: return fn("asinh");
      case Builtin::Atan: return fn("atan");
      case Builtin::Atanh: return fn("atanh");
      case Builtin::Ceil: return fn("ceil");
      case Builtin::Cos: return fn("cos");
      case Builtin::Cosh: return fn("cosh");
      case Builtin::Degrees: return fn("degrees");
      case Builtin::Exp: return fn("exp");
      case Builtin::Exp2: return fn("exp2");
      case Builtin::Floor: return fn("floor");
      case Builtin::Fract: return fn("fract");
      case Builtin::InverseSqrt: return fn("inversesqrt");
      case Builtin::Log: return fn("log");
      case Builtin::Log2: return fn("log2");
      case Builtin::QuantizeToF16: {
        if (!helper_done("q16")) {
          // Packing to a half float and unpacking again rounds to 16-bit precision. The scalar
          // form must exist before the vector form below, which calls it.
          helpers_ += "float wgsl_q16(float x) { return unpackHalf2x16(packHalf2x16(vec2(x, 0.0))).x; }\n";
        }
        if (T.is_vector(rt)) vector_helper("wgsl_q16", rt, 1, rt);
        return fn("wgsl_q16");
      }
      case Builtin::Radians: return fn("radians");
      // WGSL rounds halves to the even neighbour, so 2.5 gives 2. GLSL's round leaves that
      // direction to the implementation.
      case Builtin::Round: return fn("roundEven");
      case Builtin::Saturate: return fmt::format("clamp({}, 0.0, 1.0)", ex(args[0]));
      case Builtin::Sin: return fn("sin");
      case Builtin::Sinh: return fn("sinh");
      case Builtin::Sqrt: return fn("sqrt");
      case Builtin::Tan: return fn("tan");
      case Builtin::Tanh: return fn("tanh");
      case Builtin::Trunc: return fn("trunc");
      // GLSL has no abs for unsigned integers, and the value would not change anyway.
      case Builtin::Abs: return is_u ? ex(args[0]) : fn("abs");
      case Builtin::Sign: return fn("sign");
      case Builtin::Atan2: return fn("atan");
      case Builtin::Pow: return fn("pow");
      case Builtin::Step: return fn("step");
      case Builtin::Min: return fn("min");
      case Builtin::Max: return fn("max");
      case Builtin::Clamp:
        return fmt::format("min(max({}, {}), {})", ex(args[0]), ex(args[1]), ex(args[2]));
      case Builtin::Smoothstep: return fn("smoothstep");
      case Builtin::Fma: return fn("fma");
      case Builtin::Mix: return fn("mix");
      case Builtin::Dot: {
        // GLSL's dot takes floats only, so integer products are summed by a generated function,
        // for two components a.x * b.x + a.y * b.y.
        if (!is_int) return fn("dot");
        std::string key = "idot:" + ty(at);
        if (!helper_done(key)) {
          std::string body;
          for (std::uint32_t c = 0; c < T.width(at); ++c) body += fmt::format("{}a.{} * b.{}", c ? " + " : "", kComp[c], kComp[c]);
          helpers_ += fmt::format("{} wgsl_dot({} a, {} b) {{ return {}; }}\n", ty(rt), ty(at), ty(at), body);
        }
        return fn("wgsl_dot");
      }
      case Builtin::Cross: return fn("cross");
      case Builtin::Length: return fn("length");
      case Builtin::Normalize: return fn("normalize");
      case Builtin::Distance: return fn("distance");
      case Builtin::FaceForward: return fn("faceforward");
      case Builtin::Reflect: return fn("reflect");
      case Builtin::Refract: return fn("refract");
      case Builtin::Determinant: return fn("determinant");
      case Builtin::Transpose: return fn("transpose");
      case Builtin::Ldexp: return fn("ldexp");
      case Builtin::CountLeadingZeros: {
        // findMSB gives -1 for zero, so the result is 31 - -1 = 32 as WGSL expects. The signed
        // form converts to uint first, because on negative ints findMSB looks for the highest zero
        // bit: -1 must give 31 - 31 = 0.
        std::string n = int_helper("wgsl_clz", at, "uint(31 - findMSB(x))", "31 - findMSB(uint(x))");
        if (T.is_vector(at)) vector_helper(n, at, 1, at);
        return fn("wgsl_clz");
      }
      case Builtin::CountTrailingZeros: {
        // findLSB gives -1 for zero; as an unsigned number that is the largest one, so min brings
        // it to 32. For 8 it gives 3, which min leaves alone.
        std::string n = int_helper("wgsl_ctz", at, "min(uint(findLSB(x)), 32u)", "int(min(uint(findLSB(x)), 32u))");
        if (T.is_vector(at)) vector_helper(n, at, 1, at);
        return fn("wgsl_ctz");
      }
      case Builtin::CountOneBits:
        // GLSL's bitCount returns signed integers even for unsigned input, so the result is
        // converted back. The two bit searches below do the same, and their -1 for nothing found
        // becomes 0xffffffff, which is WGSL's answer for u32.
        return is_u ? fmt::format("{}(bitCount({}))", ty(rt), ex(args[0])) : fn("bitCount");
      case Builtin::FirstLeadingBit:
        return is_u ? fmt::format("{}(findMSB({}))", ty(rt), ex(args[0])) : fn("findMSB");
      case Builtin::FirstTrailingBit:
        return is_u ? fmt::format("{}(findLSB({}))", ty(rt), ex(args[0])) : fn("findLSB");
      case Builtin::ReverseBits: return fn("bitfieldReverse");
      case Builtin::ExtractBits: {
        // bitfieldExtract is undefined when offset plus count exceeds 32, so both are limited
        // first: offset 28 with count 8 reads only 32 - 28 = 4 bits. insertBits below limits them
        // in the same way.
        std::string key = "extract:" + ty(at);
        if (!helper_done(key)) {
          helpers_ += fmt::format(
              "{0} wgsl_extract_bits({0} e, uint o, uint c) {{\n  uint oo = min(o, 32u);\n  uint cc = min(c, 32u - oo);\n"
              "  return bitfieldExtract(e, int(oo), int(cc));\n}}\n",
              ty(at));
        }
        return fn("wgsl_extract_bits");
      }
      case Builtin::InsertBits: {
        std::string key = "insert:" + ty(at);
        if (!helper_done(key)) {
          helpers_ += fmt::format(
              "{0} wgsl_insert_bits({0} e, {0} n, uint o, uint c) {{\n  uint oo = min(o, 32u);\n"
              "  uint cc = min(c, 32u - oo);\n  return bitfieldInsert(e, n, int(oo), int(cc));\n}}\n",
              ty(at));
        }
        return fn("wgsl_insert_bits");
      }
      // GLSL's all and any take vectors only; for a single bool the result is the argument itself.
      case Builtin::All: return T.is_vector(at) ? fn("all") : ex(args[0]);
      case Builtin::Any: return T.is_vector(at) ? fn("any") : ex(args[0]);
      case Builtin::Select: {
        std::string c = ex(args[2]);
        // mix needs a selector as wide as the values, so a single bool is spread over all
        // components. The order of arguments agrees already: both pick the first one when the
        // condition is false.
        if (T.is_vector(rt) && T.is_scalar(args[2]->type)) c = fmt::format("bvec{}({})", T.width(rt), c);
        return fmt::format("mix({}, {}, {})", ex(args[0]), ex(args[1]), c);
      }
      case Builtin::Pack4x8Snorm: return fn("packSnorm4x8");
      case Builtin::Pack4x8Unorm: return fn("packUnorm4x8");
      case Builtin::Pack2x16Snorm: return fn("packSnorm2x16");
      case Builtin::Pack2x16Unorm: return fn("packUnorm2x16");
      case Builtin::Pack2x16Float: return fn("packHalf2x16");
      case Builtin::Unpack4x8Snorm: return fn("unpackSnorm4x8");
      case Builtin::Unpack4x8Unorm: return fn("unpackUnorm4x8");
      case Builtin::Unpack2x16Snorm: return fn("unpackSnorm2x16");
      case Builtin::Unpack2x16Unorm: return fn("unpackUnorm2x16");
      case Builtin::Unpack2x16Float: return fn("unpackHalf2x16");
      case Builtin::ArrayLength:
        if (args[0]->kind == ExprKind::Unary && args[0]->uop == UnOp::AddrOf) {
          // A texel buffer has no block to ask for a length; its number of texels equals the
          // number of elements, as one texel holds one element.
          if (const GlobalVar* tv = texel_var(args[0]->a)) return fmt::format("uint(textureSize({}))", tv->glsl);
        }
        return fmt::format("uint({}.length())", path(args[0]));
      case Builtin::AtomicLoad: {
        // The argument is a pointer to an atomic, so two steps inwards lead to the int or uint
        // that decides the literal.
        TypeId s = T[T[at].elem].elem;
        // An atomic OR with zero returns the stored value and leaves it unchanged, which serves as
        // a load without further extensions.
        return fmt::format("atomicOr({}, {})", path(args[0]), s == T.u32() ? "0u" : "0");
      }
      // The exchange is used for its write; the old value it returns is dropped when the call
      // stands as a statement.
      case Builtin::AtomicStore: return fmt::format("atomicExchange({}, {})", path(args[0]), ex(args[1]));
      case Builtin::AtomicAdd: return fmt::format("atomicAdd({}, {})", path(args[0]), ex(args[1]));
      case Builtin::AtomicSub: {
        TypeId s = T[T[at].elem].elem;
        // Subtraction is the addition of the negated operand. For uint this is written 0u - (x),
        // which wraps modulo 2^32 and so gives the same sum.
        return fmt::format("atomicAdd({}, {}({}))", path(args[0]), s == T.u32() ? "0u - " : "-",
                           wrap(args[1], ex(args[1])));
      }
      case Builtin::AtomicMax: return fmt::format("atomicMax({}, {})", path(args[0]), ex(args[1]));
      case Builtin::AtomicMin: return fmt::format("atomicMin({}, {})", path(args[0]), ex(args[1]));
      case Builtin::AtomicAnd: return fmt::format("atomicAnd({}, {})", path(args[0]), ex(args[1]));
      case Builtin::AtomicOr: return fmt::format("atomicOr({}, {})", path(args[0]), ex(args[1]));
      case Builtin::AtomicXor: return fmt::format("atomicXor({}, {})", path(args[0]), ex(args[1]));
      case Builtin::AtomicExchange: return fmt::format("atomicExchange({}, {})", path(args[0]), ex(args[1]));
      case Builtin::WorkgroupBarrier: return "memoryBarrierShared(), barrier()";
      case Builtin::StorageBarrier: return "memoryBarrierBuffer(), barrier()";
      case Builtin::TextureDimensions: {
        std::string t = ex(args[0]);
        if (T.kind(at) == TypeKind::StorageTexture2D) return fmt::format("uvec2(imageSize({}))", t);
        if (args.size() == 1) return fmt::format("uvec2(textureSize({}, 0))", t);
        // A level outside the range is clamped to an existing one, so the size returned belongs to
        // the same level that wgsl_texload would read.
        return fmt::format("uvec2(textureSize({0}, clamp({1}, 0, textureQueryLevels({0}) - 1)))", t,
                           level_int(args[1]));
      }
      case Builtin::TextureNumLevels: return fmt::format("uint(textureQueryLevels({}))", ex(args[0]));
      case Builtin::TextureLoad:
        // Only a level known to be the constant 0 takes the shorter helper; a level computed at
        // run time needs the clamp.
        if (args[2]->value && args[2]->value->i == 0) {
          return fmt::format("{}({}, {})", texload0_helper(args[1]->type), ex(args[0]), ex(args[1]));
        }
        return fmt::format("{}({}, {}, {})", texload_helper(args[1]->type), ex(args[0]), ex(args[1]),
                           level_int(args[2]));
      case Builtin::TextureSampleLevel:
        // Five arguments mean that a texel offset was given as the last one.
        if (args.size() == 5) {
          return fmt::format("textureLodOffset(sampler2D({}, {}), {}, {}, {})", ex(args[0]), ex(args[1]), ex(args[2]),
                             ex(args[3]), ex(args[4]));
        }
        return fmt::format("textureLod(sampler2D({}, {}), {}, {})", ex(args[0]), ex(args[1]), ex(args[2]),
                           ex(args[3]));
      case Builtin::TextureStore: return "?";  // a statement, see call_statement
      case Builtin::Bitcast: {
        TypeKind fk = T.kind(T.scalar_of(at));
        TypeKind tk = T.kind(T.scalar_of(rt));
        // With equal component kinds the bits and the type stay the same. Between int and uint,
        // the constructor at the end keeps the bit pattern, so only floats need the bit functions.
        if (fk == tk) return ex(args[0]);
        if (fk == TypeKind::F32) return fmt::format("{}({})", tk == TypeKind::U32 ? "floatBitsToUint" : "floatBitsToInt", ex(args[0]));
        if (tk == TypeKind::F32) return fmt::format("{}({})", fk == TypeKind::U32 ? "uintBitsToFloat" : "intBitsToFloat", ex(args[0]));
        return fmt::format("{}({})", ty(rt), ex(args[0]));
      }
      case Builtin::Count_: break;
    }
    return "?";
  }

  std::string level_int(const Expr* e) {
    // A level above the int range would turn negative and be clamped to level 0. Limited first,
    // 4294967295 becomes 2147483647, and the later clamp takes it to the last level.
    if (T.kind(e->type) == TypeKind::U32) return fmt::format("int(min({}, 0x7fffffffu))", ex(e));
    return ex(e);
  }

  // ===== statements =====

  std::string pad() const { return std::string(static_cast<std::size_t>(indent_) * 2, ' '); }
  void line(const std::string& s) { out_ += pad() + s + "\n"; }
  void flush_pre() {
    // Statements call this after all their text has been built and before their own line. Done
    // earlier, temporaries created later would land behind the statement that reads them.
    out_ += pre_;
    pre_.clear();
  }

  // Indices are moved ahead of their statement into precise temporaries only where that cannot
  // change what they read: when the statement calls nothing that has effects, or when the index
  // reads only function-local values and no pointer to a local is handed out.
  void begin_stmt(std::initializer_list<const Expr*> roots) {
    // Both flags describe the whole statement, so every expression that belongs to it has to be
    // passed in. They stay in force until the next begin_stmt and must be set before any text is
    // built. Null roots are allowed and change nothing.
    hoist_ok_ = true;
    locals_hoist_ok_ = true;
    for (const Expr* r : roots) {
      if (has_side_calls(r)) hoist_ok_ = false;
      // Once a pointer to a local has been handed out, a called function may write that local, and
      // even an index made of locals can no longer be moved.
      if (takes_address(r)) locals_hoist_ok_ = false;
    }
  }

  bool takes_address(const Expr* e) const {
    if (!e || e->value) return false;
    if (e->kind == ExprKind::Unary && e->uop == UnOp::AddrOf) return true;
    if (takes_address(e->a) || (e->kind != ExprKind::Member && takes_address(e->b))) return true;
    for (const Expr* a : e->args) {
      if (takes_address(a)) return true;
    }
    return false;
  }

  bool reads_only_locals(const Expr* e) const {
    if (!e || e->value) return true;
    if (e->kind == ExprKind::Ident) {
      // Module variables could be changed by a call in the same statement, and a pointer may lead
      // to memory that is not local, so neither counts as a plain local.
      return !e->gvar && !(e->local && T.kind(e->local->type) == TypeKind::Pointer);
    }
    if (e->kind == ExprKind::Call && e->ref == RefKind::Function) return false;
    if (e->kind == ExprKind::Unary && e->uop == UnOp::Deref) return false;
    if (!reads_only_locals(e->a) || (e->kind != ExprKind::Member && !reads_only_locals(e->b))) return false;
    for (const Expr* a : e->args) {
      if (!reads_only_locals(a)) return false;
    }
    return true;
  }

  bool may_hoist(const Expr* ix) const {
    // Moving is worth it only for float arithmetic, and never done for an expression with effects.
    // In a statement without any calls that have effects, everything else may move; otherwise only
    // what reads locals alone.
    return has_float_arith(ix) && !has_side_calls(ix) &&
           (hoist_ok_ || (locals_hoist_ok_ && reads_only_locals(ix)));
  }

  // A root expression whose float arithmetic would not be protected by a precise variable.
  std::string rooted(const Expr* e) {
    // For conditions and switch selectors, which are not stored in a variable. The temporary takes
    // the whole expression, so nothing within it changes order.
    std::string s = ex(e);
    if (has_float_arith(e)) s = temp(e->type, s);
    return s;
  }

  // What continue and a nested switch need to know about the loop around them. An entry is on
  // loops_ only while the body of the loop is being written.
  struct LoopInfo {
    const Stmt* loop = nullptr;
    const Stmt* continuing = nullptr;   // loop
    const Stmt* update = nullptr;       // for
    // Counts the switches open between the loop and the current statement; above zero, a GLSL
    // break would leave the switch and not the loop.
    int switch_depth = 0;
    std::string flag;                   // break-if inside a switch
    // Says that the switch being written contains a jump that sets the flag, so the flag has to be
    // tested behind that switch.
    bool flag_set = false;
  };

  void block_body(const std::vector<Stmt*>& stmts) {
    for (const Stmt* s : stmts) stmt(s);
  }

  void braced(const Stmt* block) {
    ++indent_;
    block_body(block->stmts);
    --indent_;
  }

  void stmt(const Stmt* s) {
    switch (s->kind) {
      case StmtKind::Block:
        line("{");
        braced(s);
        line("}");
        return;
      case StmtKind::Decl: return decl(s);
      case StmtKind::Return:
        if (!s->expr) {
          line("return;");
          return;
        }
        begin_stmt({s->expr});
        {
          // No temporary is needed for the arithmetic of the returned value itself, because
          // emit_function declares the return type precise.
          std::string v = ex(s->expr);
          flush_pre();
          line("return " + v + ";");
        }
        return;
      case StmtKind::If: return if_stmt(s);
      case StmtKind::Switch: return switch_stmt(s);
      case StmtKind::Loop:
      case StmtKind::For:
      case StmtKind::While: return loop_stmt(s);
      case StmtKind::Break: line("break;"); return;
      case StmtKind::Continue: return continue_stmt();
      case StmtKind::BreakIf: return;  // emitted with its loop
      case StmtKind::Assign: return assign(s);
      case StmtKind::Increment:
      case StmtKind::Decrement: {
        begin_stmt({s->lhs});
        std::string p = path(s->lhs);
        flush_pre();
        line(p + (s->kind == StmtKind::Increment ? "++;" : "--;"));
        return;
      }
      case StmtKind::Call: return call_statement(s->expr);
      case StmtKind::Phony: {
        // The value is thrown away, so the expression is written only if evaluating it does
        // something.
        if (!has_side_calls(s->expr)) return;
        begin_stmt({s->expr});
        std::string v = ex(s->expr);
        flush_pre();
        line(v + ";");
        return;
      }
      case StmtKind::ConstAssert: return;
    }
  }

  void decl(const Stmt* s) {
    const Local* l = s->local;
    // The value of a constant is already folded into the expressions that use it, so no variable
    // is declared.
    if (l->kind == LocalKind::Const) return;
    begin_stmt({l->init});
    if (T.kind(l->type) == TypeKind::Pointer) {
      // Pointers become the path they lead to, with its indices fixed at this point.
      freeze_ = true;
      std::string p = path(l->init);
      freeze_ = false;
      // Nothing is printed for a pointer: after let p = &a[i], uses of p print a path such as
      // l_a[t0], where t0 holds the clamped index from this moment. Later changes to i do not move
      // the pointer. The two flags are stored too, as the path text alone no longer tells what it
      // leads to.
      aliases_[l] = Alias{p, is_flat_root(l->init), unprotected(l->init)};
      flush_pre();
      return;
    }
    // A variable without an initialiser is set to zero explicitly, since GLSL would leave it
    // undefined. Inside a loop this happens again in each iteration.
    std::string init = l->init ? ex(l->init) : zero(l->type, false);
    flush_pre();
    line(fmt::format("precise {} {} = {};", ty(l->type), l->glsl, init));
  }

  // Whether a reference leads into memory that cannot be declared precise (private variables),
  // so that float arithmetic stored there needs a precise temporary.
  bool unprotected(const Expr* e) const {
    while (e) {
      switch (e->kind) {
        case ExprKind::Ident:
          if (e->gvar) return e->gvar->space == AddressSpace::Private;
          if (e->local) {
            auto f = aliases_.find(e->local);
            // For a pointer the answer was worked out at its declaration and is looked up here.
            // Pointers without an alias, such as parameters, count as protected, since they are
            // declared precise.
            return f != aliases_.end() && f->second.unprotected;
          }
          return false;
        case ExprKind::Member:
        case ExprKind::Index: e = e->a; break;
        case ExprKind::Unary:
          if (e->uop != UnOp::Deref && e->uop != UnOp::AddrOf) return false;
          e = e->a;
          break;
        default: return false;
      }
    }
    return false;
  }

  // Writes plain and compound assignments. Compound ones use the GLSL operator where it has WGSL's
  // meaning; otherwise they are spelled out as p = value, with the target's indices fixed because
  // the path then appears twice.
  void assign(const Stmt* s) {
    begin_stmt({s->lhs, s->expr});
    const Expr* lhs = s->lhs;
    const bool needs_temp = unprotected(lhs) && T.contains_float(lhs->type);
    if (!s->op) {
      std::string rhs = ex(s->expr);
      if (needs_temp && has_float_arith(s->expr)) rhs = temp(lhs->type, rhs);
      if (is_flat_root(lhs)) {
        // Whole storage struct: member by member.
        std::string root = path(lhs);
        // The source is copied in full before the first member is written, so a right side that
        // reads the same block does not see a half-updated struct.
        std::string t = temp(lhs->type, rhs);
        flush_pre();
        for (const StructMember& m : T[lhs->type].st->members) line(fmt::format("{}.{} = {}.{};", root, m.glsl, t, m.glsl));
        return;
      }
      std::string p = path(lhs);
      flush_pre();
      line(p + " = " + rhs + ";");
      return;
    }
    BinOp op = *s->op;
    TypeId lt = lhs->type;
    TypeId s_ = T.scalar_of(lt);
    // These are the cases without a usable GLSL operator: integer division and remainder, float
    // remainder, and logic on bools. Private float targets join them so that the result passes
    // through a precise temporary.
    bool helper = ((op == BinOp::Div || op == BinOp::Mod) && T.is_integer_scalar(s_)) ||
                  (op == BinOp::Mod && T.is_float_scalar(s_)) ||
                  ((op == BinOp::And || op == BinOp::Or) && T.kind(s_) == TypeKind::Bool) || needs_temp;
    if (!helper) {
      freeze_ = false;
      std::string p = path(lhs);
      std::string rhs = ex(s->expr);
      if (op == BinOp::Shl || op == BinOp::Shr) {
        if (!s->expr->value) {
          std::string mask = T.is_vector(s->expr->type) ? fmt::format("uvec{}(31u)", T.width(s->expr->type)) : "31u";
          // The same limit on the shift amount as in binary, which is not involved when the
          // operator is written directly.
          rhs = fmt::format("({} & {})", rhs, mask);
        }
      }
      // Indexed by the operator's value, so the table has to follow the order of BinOp from Add to
      // Shr. The shorter table further down relies on the first four in the same way.
      static constexpr const char* kOps[] = {"+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="};
      flush_pre();
      line(fmt::format("{} {} {};", p, kOps[static_cast<int>(op)], rhs));
      return;
    }
    freeze_ = true;
    // With freezing on, a[i] /= b becomes a[t0] = wgsl_div(a[t0], b), so the index is computed
    // once and the read and the write reach the same element.
    std::string p = path(lhs);
    freeze_ = false;
    // A vector target may have a scalar on the right, for which the helpers have no overload, so
    // it is widened to the type of the target.
    std::string rhs = T.is_scalar(s->expr->type) && T.is_vector(lt) ? fmt::format("{}({})", ty(lt), ex(s->expr)) : ex(s->expr);
    std::string value;
    if (op == BinOp::Mod && T.is_float_scalar(s_)) value = fmt::format("{}({}, {})", fmod_helper(lt), p, rhs);
    else if ((op == BinOp::Div || op == BinOp::Mod) && T.is_integer_scalar(s_)) value = fmt::format("{}({}, {})", div_helper(lt, op == BinOp::Mod), p, rhs);
    else if (needs_temp) {
      static constexpr const char* kOps[] = {"+", "-", "*", "/"};
      value = temp(lt, fmt::format("({} {} {})", p, kOps[static_cast<int>(op)], rhs));
    } else if (T.is_vector(lt)) {
      std::string u = fmt::format("uvec{}", T.width(lt));
      value = fmt::format("{}({}({}) {} {}({}))", ty(lt), u, p, op == BinOp::And ? "&" : "|", u, rhs);
    } else {
      value = fmt::format("bool(uint({}) {} uint({}))", p, op == BinOp::And ? "&" : "|", rhs);
    }
    flush_pre();
    line(p + " = " + value + ";");
  }

  // Some builtins cannot be written as a single GLSL expression: a barrier needs two statements,
  // and a texture store needs a condition around it. They are handled before the general case.
  void call_statement(const Expr* e) {
    begin_stmt({e});
    if (e->ref == RefKind::Builtin) {
      auto b = static_cast<Builtin>(e->builtin);
      if (b == Builtin::WorkgroupBarrier) {
        line("memoryBarrierShared();");
        line("barrier();");
        return;
      }
      if (b == Builtin::StorageBarrier) {
        line("memoryBarrierBuffer();");
        line("barrier();");
        return;
      }
      if (b == Builtin::TextureStore) {
        const Expr* img = e->args[0];
        // The coordinate appears twice in the line below, so it is stored first to be evaluated
        // once; the value is stored in the same go, which keeps the order of evaluation.
        std::string c = temp(e->args[1]->type, ex(e->args[1]));
        std::string v = temp(e->args[2]->type, ex(e->args[2]));
        std::string t = ex(img);
        flush_pre();
        bool u = T.kind(T.scalar_of(e->args[1]->type)) == TypeKind::U32;
        // Out-of-bounds stores are dropped (a negative coordinate wraps to a large one).
        line(fmt::format("if (all(lessThan({}, uvec2(imageSize({}))))) imageStore({}, {}, {});",
                         u ? c : "uvec2(" + c + ")", t, t, u ? "ivec2(" + c + ")" : c, v));
        return;
      }
    }
    // Arguments carrying float arithmetic are evaluated into precise temporaries first.
    bool needs = false;
    for (const Expr* a : e->args) needs = needs || has_float_arith(a);
    if (needs && e->ref == RefKind::Function) {
      std::string args;
      for (std::size_t i = 0; i < e->args.size(); ++i) {
        const Expr* a = e->args[i];
        std::string v = ex(a);
        // All value arguments are moved once one of them has float arithmetic. Moving only that
        // one would let it overtake an earlier argument that has effects. Pointers and handles
        // cannot be copied into variables and stay in place.
        if (T.kind(a->type) != TypeKind::Pointer && !T.is_handle(a->type)) v = temp(a->type, v);
        args += (i ? ", " : "") + v;
      }
      flush_pre();
      line(e->fn->glsl + "(" + args + ");");
      return;
    }
    std::string v = call(e);
    flush_pre();
    line(v + ";");
  }

  // Writes an else-if chain. Where a later condition needs temporaries, the chain turns into a
  // nested if inside an else, so that they are computed only when the earlier conditions have
  // failed.
  void if_stmt(const Stmt* s) {
    int opened = 0;
    for (std::size_t i = 0; i < s->clauses.size(); ++i) {
      const IfClause& c = s->clauses[i];
      begin_stmt({c.cond});
      std::string cond = rooted(c.cond);
      if (i == 0) {
        flush_pre();
        line("if (" + cond + ") {");
      } else if (pre_.empty()) {
        line("} else if (" + cond + ") {");
      } else {
        line("} else {");
        ++indent_;
        ++opened;
        // the temporaries belong inside the else
        std::string pre = pre_;
        pre_.clear();
        // These lines were made one level further out, before the else was opened, so they get the
        // new indentation.
        out_ += indent_lines(pre);
        line("if (" + cond + ") {");
      }
      braced(c.body);
    }
    if (s->else_body) {
      line("} else {");
      braced(s->else_body);
    }
    line("}");
    // Each nested if opened one more else block, and all of them end together here, after the
    // shared else body.
    for (int k = 0; k < opened; ++k) {
      --indent_;
      line("}");
    }
  }

  // Temporaries are written at the indentation current when they were made; re-indent them.
  std::string indent_lines(const std::string& text) const {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string ln = text.substr(start, end - start);
      std::size_t first = ln.find_first_not_of(' ');
      out += pad() + (first == std::string::npos ? "" : ln.substr(first)) + "\n";
      start = end + 1;
    }
    return out;
  }

  // WGSL cases do not fall through, so each ends with a break of its own. The rest of the work
  // concerns a break-if that was copied into a case by a continue and has to get out of both the
  // switch and the loop.
  void switch_stmt(const Stmt* s) {
    begin_stmt({s->expr});
    std::string sel = rooted(s->expr);
    flush_pre();
    line("switch (" + sel + ") {");
    if (!loops_.empty()) ++loops_.back().switch_depth;
    // The mark is cleared so that it tells about this switch alone; whatever an earlier switch
    // left behind is merged back at the end.
    bool flag_before = !loops_.empty() && loops_.back().flag_set;
    if (!loops_.empty()) loops_.back().flag_set = false;
    for (const SwitchCase& c : s->cases) {
      std::string labels;
      for (const Expr* v : c.selectors) labels += "case " + scalar_lit(*v->value) + ": ";
      if (c.is_default) labels += "default: ";
      line(labels + "{");
      braced(c.body);
      line("} break;");
    }
    line("}");
    if (!loops_.empty()) {
      LoopInfo& li = loops_.back();
      --li.switch_depth;
      // Leaves the next construct outwards. Inside another switch this break only ends that one,
      // but the mark stays set, so the outer switch writes the same test behind itself until the
      // loop is reached.
      if (li.flag_set) line("if (" + li.flag + ") break;");
      li.flag_set = li.flag_set || flag_before;
    }
  }

  // A GLSL continue jumps straight to the top of while (true) and would skip the update or
  // continuing part, which stands at the bottom. In a for loop that counts with i++, the output is
  // therefore a block with l_i++; and then continue;.
  void continue_stmt() {
    if (loops_.empty()) {
      line("continue;");
      return;
    }
    LoopInfo& li = loops_.back();
    if (!li.continuing && !li.update) {
      line("continue;");
      return;
    }
    // The continuing statements run before the next iteration, so they are written out here.
    line("{");
    ++indent_;
    LoopInfo saved = li;
    loops_.pop_back();
    if (li.update) stmt(li.update);
    const Expr* break_if = nullptr;
    if (saved.continuing) {
      for (const Stmt* c : saved.continuing->stmts) {
        if (c->kind == StmtKind::BreakIf) break_if = c->expr;
        else stmt(c);
      }
    }
    loops_.push_back(saved);
    LoopInfo& cur = loops_.back();
    if (break_if) {
      begin_stmt({break_if});
      std::string cond = rooted(break_if);
      flush_pre();
      // Directly in the loop, a break is enough. Inside a switch it would leave just the switch,
      // so the flag is raised first and tested behind the switch.
      if (cur.switch_depth == 0) {
        line("if (" + cond + ") break;");
      } else {
        line("if (" + cond + ") { " + cur.flag + " = true; break; }");
        cur.flag_set = true;
      }
    }
    line("continue;");
    --indent_;
    line("}");
  }

  // All three loop kinds become while (true) with tests inside. A for loop gets a block around it,
  // which limits the scope of its initialiser's variables to the loop.
  void loop_stmt(const Stmt* s) {
    bool is_for = s->kind == StmtKind::For;
    if (is_for) {
      line("{");
      ++indent_;
      if (s->init) stmt(s->init);
    }
    LoopInfo li;
    li.loop = s;
    li.continuing = s->continuing;
    li.update = s->update;
    const Expr* break_if = nullptr;
    if (s->continuing) {
      for (const Stmt* c : s->continuing->stmts) {
        if (c->kind == StmtKind::BreakIf) break_if = c->expr;
      }
    }
    // The flag is needed only when a continue may copy the break-if into a switch. It starts as
    // false outside the loop and is never reset, because once it is true the loop is left.
    if (break_if && s->has_continue) {
      li.flag = fmt::format("b{}", temp_counter_++);
      line(fmt::format("bool {} = false;", li.flag));
    }
    line("while (true) {");
    ++indent_;
    // The condition is tested inside the loop because its temporaries have to be computed anew in
    // each iteration, for which a while header has no room.
    if (s->expr && s->kind != StmtKind::Loop) {
      begin_stmt({s->expr});
      std::string cond = rooted(s->expr);
      flush_pre();
      line("if (!(" + cond + ")) break;");
    }
    loops_.push_back(li);
    // The body of a plain loop gets no braces of its own, so the variables it declares are still
    // in scope in the continuing block written after it.
    if (s->kind == StmtKind::Loop) {
      block_body(s->body->stmts);
    } else {
      line("{");
      braced(s->body);
      line("}");
    }
    loops_.pop_back();
    // From here on the loop is off the stack: the text that follows is the normal way to the end
    // of an iteration, and the copies made for continue have already been written.
    if (s->update) stmt(s->update);
    if (s->continuing) {
      line("{");
      ++indent_;
      for (const Stmt* c : s->continuing->stmts) {
        if (c->kind == StmtKind::BreakIf) {
          // The break-if condition is evaluated within the continuing block, where it can see
          // variables declared there. No switch is open at this point, so a plain break leaves the
          // loop.
          begin_stmt({c->expr});
          std::string cond = rooted(c->expr);
          flush_pre();
          line("if (" + cond + ") break;");
        } else {
          stmt(c);
        }
      }
      --indent_;
      line("}");
    }
    --indent_;
    line("}");
    if (is_for) {
      --indent_;
      line("}");
    }
  }

  // ===== functions =====

  void emit_function(const Function& f) {
    // Output, temporaries and aliases belong to one function and are cleared, so names start again
    // at t0. Structs, constants and helpers are kept, as they serve the whole shader.
    out_.clear();
    temp_counter_ = 0;
    aliases_.clear();
    std::string params;
    for (std::size_t i = 0; i < f.params.size(); ++i) {
      const Local* prm = f.params[i];
      if (i) params += ", ";
      const Type& pt = T[prm->type];
      // A pointer parameter becomes inout, which copies the value in at the call and back out on
      // return, as GLSL has no pointers.
      if (pt.kind == TypeKind::Pointer) params += fmt::format("precise inout {} {}", ty(pt.elem), prm->glsl);
      else params += fmt::format("{} {}", ty(prm->type), prm->glsl);
    }
    indent_ = 1;
    block_body(f.body->stmts);
    indent_ = 0;
    std::string ret = f.return_type == T.void_() ? "void" : "precise " + ty(f.return_type);
    funcs_text_ += fmt::format("{} {}({}) {{\n{}}}\n\n", ret, f.glsl, params, out_);
    // Tested after each function as well as at the end, so that a program with huge output is
    // stopped before all of it has been built.
    if (funcs_text_.size() > kMaxOutput) fail(f.pos, "the translated shader is too large");
  }

  std::string builtin_input(BuiltinValue b) const {
    switch (b) {
      case BuiltinValue::GlobalInvocationId: return "gl_GlobalInvocationID";
      case BuiltinValue::LocalInvocationId: return "gl_LocalInvocationID";
      case BuiltinValue::LocalInvocationIndex: return "gl_LocalInvocationIndex";
      case BuiltinValue::WorkgroupId: return "gl_WorkGroupID";
      case BuiltinValue::NumWorkgroups: return "gl_NumWorkGroups";
      default: return "0";
    }
  }

  // GLSL's main takes no parameters, so it prepares the globals and then calls the translated
  // entry point with the built-in inputs as arguments.
  std::string emit_main() {
    std::string body;
    for (const GlobalVar* v : vars_) {
      if (v->space != AddressSpace::Private) continue;
      // Private variables are declared without a value, so each invocation sets them here before
      // any user code runs, to their initial value or to zero.
      std::string init = v->init_value ? lit(*v->init_value, false) : zero(v->type, false);
      body += fmt::format("  {} = {};\n", v->glsl, init);
    }
    bool any_shared = false;
    std::uint64_t wg = std::uint64_t{entry_.workgroup_size[0]} * entry_.workgroup_size[1] * entry_.workgroup_size[2];
    if (options_.zero_initialize_workgroup_memory) {
      for (const GlobalVar* v : vars_) {
        if (v->space != AddressSpace::Workgroup) continue;
        any_shared = true;
        const Type& t = T[v->type];
        if (t.kind == TypeKind::Array) {
          // The invocations share the clearing. With 64 of them and 100 elements, invocation 3
          // clears elements 3 and 67; those whose index is 100 or more clear nothing.
          body += fmt::format("  for (uint i = gl_LocalInvocationIndex; i < {}u; i += {}u) {}[i] = {};\n", t.n, wg,
                              v->glsl, zero(t.elem, false));
        } else {
          body += fmt::format("  if (gl_LocalInvocationIndex == 0u) {} = {};\n", v->glsl, zero(v->type, false));
        }
      }
      // All invocations wait here, otherwise a fast one could read shared memory that another has
      // not cleared yet, or have its own write wiped out.
      if (any_shared) body += "  memoryBarrierShared();\n  barrier();\n";
    }
    std::string args;
    for (std::size_t i = 0; i < entry_.params.size(); ++i) {
      const Local* prm = entry_.params[i];
      if (i) args += ", ";
      if (prm->builtin != BuiltinValue::None) {
        args += builtin_input(prm->builtin);
      } else {
        // A parameter without a builtin of its own is a struct whose members carry them, so it is
        // put together from the inputs in member order.
        const Type& pt = T[prm->type];
        std::string s = ty(prm->type) + "(";
        for (std::size_t k = 0; k < pt.st->members.size(); ++k) {
          if (k) s += ", ";
          s += builtin_input(pt.st->members[k].builtin);
        }
        args += s + ")";
      }
    }
    body += fmt::format("  {}({});\n", entry_.glsl, args);
    return "void main() {\n" + body + "}\n";
  }

  // What is left of a let that holds a pointer: the GLSL path it stands for and the facts that the
  // path text does not show.
  struct Alias {
    std::string path;
    bool flat = false;
    bool unprotected = false;  // leads into a private variable
  };

  const Program& p_;
  const TypeTable& T;  // read only: translations of one module may run concurrently
  const Function& entry_;
  GlslOptions options_;
  std::vector<const Function*> funcs_;
  std::vector<const GlobalVar*> vars_;
  std::unordered_set<const GlobalVar*> vars_seen_;
  std::unordered_set<const GlobalVar*> texel_;  // read through texel buffers
  std::unordered_set<const StructDecl*> structs_done_;
  // Keys combine the helper's name with its type where overloads exist, so each overload is
  // written once.
  std::set<std::string> helpers_done_;
  std::map<std::pair<const Value*, TypeId>, std::string> const_names_;
  std::unordered_map<const Local*, Alias> aliases_;
  std::vector<LoopInfo> loops_;
  std::string structs_, consts_, globals_, helpers_, funcs_text_;
  std::string out_;
  // Temporaries waiting to be written ahead of the current statement. It must be empty when a
  // statement begins, or leftovers would end up in front of the wrong one.
  std::string pre_;
  int indent_ = 0;
  int temp_counter_ = 0;
  bool hoist_ok_ = true;
  bool locals_hoist_ok_ = true;
  // Switched on only around the call to path for a pointer declaration or a spelled-out compound
  // assignment, and off again straight after, so indices elsewhere stay inline.
  bool freeze_ = false;
  bool storage_barrier_ = false;
};

}  // namespace

// Each call builds a new Emitter, so nothing carries over between translations. The names and the
// texel flags must already be set on the program.
std::string emit_glsl(const Program& program, const Function& entry, const GlslOptions& options) {
  return Emitter(program, entry, options).run();
}

}  // namespace platform_gpu::wgsl
