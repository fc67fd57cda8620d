// Name resolution and type checking of a parsed module. Module-scope declarations may be used
// before they are declared, so they are first put in dependency order (which also finds
// recursion and cyclic constants) and then checked one by one; function bodies are checked with
// lexical scopes.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "platform/gpu/wgsl/check.h"

namespace platform_gpu::wgsl {
namespace {

// WGSL's minimum limits, kept as ours: they bound what one invocation holds in registers or
// scratch memory.
constexpr std::uint64_t kMaxFunctionBytes = 8192;
constexpr std::uint64_t kMaxPrivateBytes = 8192;
constexpr std::uint64_t kMaxArrayBytes = std::uint64_t{1} << 32;
constexpr std::size_t kMaxCtorArgs = 2047;
constexpr int kMaxTypeNesting = 15;

struct Dep {
  ModuleDecl target;
  SrcPos pos;
};

const char* space_name(AddressSpace s) {
  switch (s) {
    case AddressSpace::Function: return "function";
    case AddressSpace::Private: return "private";
    case AddressSpace::Workgroup: return "workgroup";
    case AddressSpace::Uniform: return "uniform";
    case AddressSpace::Storage: return "storage";
    case AddressSpace::Handle: return "handle";
    default: return "none";
  }
}

bool is_predeclared_type_name(std::string_view n) {
  static const std::unordered_set<std::string_view> kNames{
      "bool", "i32", "u32", "f32", "f16", "vec2", "vec3", "vec4", "mat2x2", "mat2x3", "mat2x4",
      "mat3x2", "mat3x3", "mat3x4", "mat4x2", "mat4x3", "mat4x4", "array", "atomic", "ptr",
      "sampler", "sampler_comparison", "texture_2d", "texture_storage_2d", "vec2i", "vec3i",
      "vec4i", "vec2u", "vec3u", "vec4u", "vec2f", "vec3f", "vec4f", "vec2h", "vec3h", "vec4h",
      "mat2x2f", "mat2x3f", "mat2x4f", "mat3x2f", "mat3x3f", "mat3x4f", "mat4x2f", "mat4x3f",
      "mat4x4f", "texture_1d", "texture_2d_array", "texture_3d", "texture_cube",
      "texture_cube_array", "texture_multisampled_2d", "texture_depth_2d",
      "texture_depth_2d_array", "texture_depth_cube", "texture_depth_cube_array",
      "texture_depth_multisampled_2d", "texture_external", "texture_storage_1d",
      "texture_storage_2d_array", "texture_storage_3d", "binding_array"};
  return kNames.count(n) != 0;
}

class Checker {
 public:
  explicit Checker(Program& p) : p_(p), T(p.types) {}

  void run() {
    std::vector<ModuleDecl> order = order_decls();
    for (const ModuleDecl& d : order) check_decl(d);
    number_overrides();
  }

 private:
  // ===== dependency order =====

  void collect_expr(const Expr* e, std::vector<std::unordered_set<std::string_view>>& scopes,
                    std::vector<Dep>& out) const {
    if (!e) return;
    if (e->kind == ExprKind::Ident || e->kind == ExprKind::Call) {
      bool local = false;
      for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
        if (it->count(e->name)) {
          local = true;
          break;
        }
      }
      if (!local) {
        auto f = p_.scope.find(e->name);
        if (f != p_.scope.end()) out.push_back(Dep{f->second, e->pos});
      }
    }
    for (const Expr* t : e->targs) collect_expr(t, scopes, out);
    for (const Expr* a : e->args) collect_expr(a, scopes, out);
    collect_expr(e->a, scopes, out);
    if (e->kind != ExprKind::Member) collect_expr(e->b, scopes, out);
  }

  void collect_stmt(const Stmt* s, std::vector<std::unordered_set<std::string_view>>& scopes,
                    std::vector<Dep>& out) const {
    if (!s) return;
    switch (s->kind) {
      case StmtKind::Block:
        scopes.emplace_back();
        for (const Stmt* c : s->stmts) collect_stmt(c, scopes, out);
        scopes.pop_back();
        return;
      case StmtKind::Decl:
        collect_expr(s->local->type_expr, scopes, out);
        collect_expr(s->local->init, scopes, out);
        scopes.back().insert(s->local->name);
        return;
      case StmtKind::If:
        for (const IfClause& c : s->clauses) {
          collect_expr(c.cond, scopes, out);
          collect_stmt(c.body, scopes, out);
        }
        collect_stmt(s->else_body, scopes, out);
        return;
      case StmtKind::Switch:
        collect_expr(s->expr, scopes, out);
        for (const SwitchCase& c : s->cases) {
          for (const Expr* e : c.selectors) collect_expr(e, scopes, out);
          collect_stmt(c.body, scopes, out);
        }
        return;
      case StmtKind::Loop:
        // The continuing block sees the body's declarations.
        scopes.emplace_back();
        for (const Stmt* c : s->body->stmts) collect_stmt(c, scopes, out);
        collect_stmt(s->continuing, scopes, out);
        scopes.pop_back();
        return;
      case StmtKind::For:
        scopes.emplace_back();
        collect_stmt(s->init, scopes, out);
        collect_expr(s->expr, scopes, out);
        collect_stmt(s->update, scopes, out);
        collect_stmt(s->body, scopes, out);
        scopes.pop_back();
        return;
      case StmtKind::While:
        collect_expr(s->expr, scopes, out);
        collect_stmt(s->body, scopes, out);
        return;
      default:
        collect_expr(s->lhs, scopes, out);
        collect_expr(s->expr, scopes, out);
        return;
    }
  }

  std::vector<Dep> deps_of(const ModuleDecl& d) const {
    std::vector<Dep> out;
    std::vector<std::unordered_set<std::string_view>> scopes(1);
    auto attrs = [&](const std::vector<Attribute>& as) {
      for (const Attribute& a : as) {
        if (a.name == "builtin") continue;
        for (const Expr* e : a.args) collect_expr(e, scopes, out);
      }
    };
    switch (d.kind) {
      case DeclKind::Struct:
        for (const StructMember& m : static_cast<StructDecl*>(d.decl)->members) {
          collect_expr(m.type_expr, scopes, out);
          attrs(m.attrs);
        }
        break;
      case DeclKind::Alias: collect_expr(static_cast<AliasDecl*>(d.decl)->type_expr, scopes, out); break;
      case DeclKind::Const: {
        auto* c = static_cast<GlobalConst*>(d.decl);
        collect_expr(c->type_expr, scopes, out);
        collect_expr(c->init, scopes, out);
        attrs(c->attrs);
        break;
      }
      case DeclKind::Var: {
        auto* v = static_cast<GlobalVar*>(d.decl);
        collect_expr(v->type_expr, scopes, out);
        collect_expr(v->init, scopes, out);
        attrs(v->attrs);
        break;
      }
      case DeclKind::Function: {
        auto* f = static_cast<Function*>(d.decl);
        attrs(f->attrs);
        for (std::size_t i = 0; i < f->params.size(); ++i) {
          collect_expr(f->params[i]->type_expr, scopes, out);
          attrs(f->param_attrs[i]);
        }
        collect_expr(f->return_type_expr, scopes, out);
        for (const Local* prm : f->params) scopes.back().insert(prm->name);
        // The body's top level shares the parameters' scope.
        for (const Stmt* s : f->body->stmts) collect_stmt(s, scopes, out);
        break;
      }
      case DeclKind::ConstAssert:
        collect_expr(static_cast<Stmt*>(d.decl)->expr, scopes, out);
        break;
    }
    return out;
  }

  std::vector<ModuleDecl> order_decls() {
    std::vector<ModuleDecl> order;
    std::unordered_map<const void*, int> state;  // 1: on the stack, 2: done
    struct Frame {
      ModuleDecl decl;
      std::vector<Dep> deps;
      std::size_t next = 0;
    };
    for (const ModuleDecl& root : p_.decls) {
      if (state[root.decl] != 0) continue;
      std::vector<Frame> stack;
      stack.push_back(Frame{root, deps_of(root)});
      state[root.decl] = 1;
      while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.deps.size()) {
          Dep dep = top.deps[top.next++];
          int& st = state[dep.target.decl];
          if (st == 1) {
            // Report the cycle from the declaration that closes it.
            std::string path;
            bool on = false;
            for (const Frame& f : stack) {
              if (f.decl.decl == dep.target.decl) on = true;
              if (on) path += "'" + std::string(f.decl.name) + "' -> ";
            }
            path += "'" + std::string(dep.target.name) + "'";
            if (dep.target.kind == DeclKind::Function) failf(dep.pos, "recursion is not allowed: {}", path);
            failf(dep.pos, "cyclic dependency: {}", path);
          }
          if (st == 0) {
            st = 1;
            stack.push_back(Frame{dep.target, deps_of(dep.target)});
          }
          continue;
        }
        state[top.decl.decl] = 2;
        order.push_back(top.decl);
        stack.pop_back();
      }
    }
    return order;
  }

  // ===== module-scope declarations =====

  void check_decl(const ModuleDecl& d) {
    switch (d.kind) {
      case DeclKind::Struct: check_struct(static_cast<StructDecl*>(d.decl)); break;
      case DeclKind::Alias: {
        auto* a = static_cast<AliasDecl*>(d.decl);
        a->type = resolve_type(a->type_expr);
        a->state = DeclState::Resolved;
        break;
      }
      case DeclKind::Const: check_global_const(static_cast<GlobalConst*>(d.decl)); break;
      case DeclKind::Var: check_global_var(static_cast<GlobalVar*>(d.decl)); break;
      case DeclKind::Function: check_function(static_cast<Function*>(d.decl)); break;
      case DeclKind::ConstAssert: check_const_assert(static_cast<Stmt*>(d.decl)); break;
    }
  }

  void check_struct(StructDecl* st) {
    for (std::size_t i = 0; i < st->members.size(); ++i) {
      StructMember& m = st->members[i];
      m.type = resolve_type(m.type_expr);
      const Type& mt = T[m.type];
      if (mt.kind == TypeKind::Pointer || T.is_handle(m.type) || mt.kind == TypeKind::Void) {
        failf(m.pos, "a structure member cannot have type '{}'", T.name(m.type));
      }
      if (T.contains_runtime_array(m.type) && i + 1 != st->members.size()) {
        fail(m.pos, "a runtime-sized array must be the last member of a structure");
      }
      if (mt.kind == TypeKind::Struct && T.contains_runtime_array(m.type)) {
        fail(m.pos, "a structure holding a runtime-sized array cannot be a member");
      }
      for (const Attribute& a : m.attrs) {
        if (a.name == "builtin") {
          m.builtin = builtin_value(a, m.type);
        } else if (a.name == "align" || a.name == "size") {
          failf(a.pos, "attribute '@{}' is not supported", a.name);
        } else if (a.name == "location" || a.name == "interpolate" || a.name == "invariant" ||
                   a.name == "blend_src") {
          failf(a.pos, "attribute '@{}' is not supported in compute shaders", a.name);
        } else {
          failf(a.pos, "attribute '@{}' is not valid on a structure member", a.name);
        }
      }
    }
    int nesting = 0;
    for (const StructMember& m : st->members) nesting = std::max(nesting, type_nesting(m.type));
    st->nesting = nesting + 1;
    if (st->nesting > kMaxTypeNesting) fail(st->pos, "type is nested too deeply");
    st->type = T.struct_(st);
    st->state = DeclState::Resolved;
    if (T.layout(st->type, LayoutRule::Wgsl).size > kMaxArrayBytes) {
      fail(st->pos, "structure is too large");
    }
  }

  void check_global_const(GlobalConst* c) {
    if (c->is_override) return check_override(c);
    check_expr(c->init);
    if (c->type_expr) {
      c->type = resolve_type(c->type_expr);
      require_constructible(c->type, c->pos, "a constant");
      convert_expr(p_, c->init, c->type);
    } else {
      c->type = c->init->type;
    }
    if (!c->init->value) fail(c->init->pos, "the initializer of a 'const' must be a const-expression");
    if (!T.is_constructible(c->type)) failf(c->pos, "a constant cannot have type '{}'", T.name(c->type));
    c->value = c->init->value;
    c->state = DeclState::Resolved;
  }

  // An override holds a scalar; its default, when given, must be a const-expression here (WGSL
  // also allows defaults computed from other overrides, which this layer does not take).
  void check_override(GlobalConst* c) {
    for (const Attribute& a : c->attrs) {
      if (a.name != "id") failf(a.pos, "attribute '@{}' is not valid on an override", a.name);
      if (c->id) fail(a.pos, "duplicate attribute '@id'");
      const std::uint32_t id = attr_u32(a, 0);
      if (id > 65535) fail(a.args[0]->pos, "the argument of '@id' must be at most 65535");
      c->id = id;
    }
    if (c->init) {
      check_expr(c->init);
      if (!c->init->value) {
        fail(c->init->pos, "the initializer of an 'override' must be a const-expression");
      }
    }
    if (c->type_expr) {
      c->type = resolve_type(c->type_expr);
      if (c->init) convert_expr(p_, c->init, c->type);
    } else {
      concretize_expr(p_, c->init);
      c->type = c->init->type;
    }
    const TypeKind k = T.kind(c->type);
    if (k != TypeKind::Bool && k != TypeKind::I32 && k != TypeKind::U32 && k != TypeKind::F32) {
      failf(c->pos, "an override must be a bool, i32, u32 or f32, not '{}'", T.name(c->type));
    }
    if (c->init) c->default_value = c->init->value;
    c->state = DeclState::Resolved;
  }

  // Overrides are numbered in source order; two may not share an @id.
  void number_overrides() {
    std::uint32_t n = 0;
    std::unordered_map<std::uint32_t, const GlobalConst*> ids;
    for (GlobalConst& c : p_.consts) {
      if (!c.is_override) continue;
      c.override_index = n++;
      if (c.id && !ids.emplace(*c.id, &c).second) {
        failf(c.pos, "overrides '{}' and '{}' have the same @id({})", ids[*c.id]->name, c.name,
              *c.id);
      }
    }
  }

  void check_const_assert(Stmt* s) {
    check_expr(s->expr);
    if (T.kind(s->expr->type) != TypeKind::Bool) fail(s->expr->pos, "const_assert takes a bool");
    if (!s->expr->value) fail(s->expr->pos, "const_assert takes a const-expression");
    if (!s->expr->value->b) fail(s->pos, "const assertion failed");
  }

  std::uint32_t attr_u32(const Attribute& a, std::uint32_t min) {
    if (a.args.size() != 1) failf(a.pos, "attribute '@{}' takes one argument", a.name);
    Expr* e = a.args[0];
    check_expr(e);
    if (!T.is_integer_scalar(e->type) || !e->value) {
      failf(e->pos, "the argument of '@{}' must be a const-expression of type i32 or u32", a.name);
    }
    if (e->value->i < min || e->value->i > std::numeric_limits<std::int32_t>::max()) {
      failf(e->pos, "the argument of '@{}' must be at least {}", a.name, min);
    }
    return static_cast<std::uint32_t>(e->value->i);
  }

  void check_global_var(GlobalVar* v) {
    bool have_group = false, have_binding = false;
    for (const Attribute& a : v->attrs) {
      if (a.name == "group") {
        if (have_group) fail(a.pos, "duplicate attribute '@group'");
        v->group = attr_u32(a, 0);
        have_group = true;
      } else if (a.name == "binding") {
        if (have_binding) fail(a.pos, "duplicate attribute '@binding'");
        v->binding = attr_u32(a, 0);
        have_binding = true;
      } else {
        failf(a.pos, "attribute '@{}' is not valid on a module-scope variable", a.name);
      }
    }
    if (!v->type_expr) {
      if (!v->init) fail(v->pos, "a variable needs a type or an initializer");
      check_expr(v->init);
      concretize_expr(p_, v->init);
      v->type = v->init->type;
    } else {
      v->type = resolve_type(v->type_expr);
    }
    bool handle = T.is_handle(v->type);
    if (handle) {
      if (v->space != AddressSpace::None) {
        failf(v->pos, "'{}' variables take no address space", T.name(v->type));
      }
      v->space = AddressSpace::Handle;
    }
    switch (v->space) {
      case AddressSpace::None:
        fail(v->pos, "module-scope variables need an address space: var<private>, "
                     "var<workgroup>, var<uniform> or var<storage>");
      case AddressSpace::Function:
        fail(v->pos, "module-scope variables cannot be in the 'function' address space");
      case AddressSpace::Private:
        require_constructible(v->type, v->pos, "a private variable");
        if (T.layout(v->type, LayoutRule::Wgsl).size > kMaxPrivateBytes) {
          failf(v->pos, "private variables may hold at most {} bytes", kMaxPrivateBytes);
        }
        break;
      case AddressSpace::Workgroup:
        if (T.contains_runtime_array(v->type)) fail(v->pos, "workgroup variables cannot hold runtime-sized arrays");
        if (T.kind(v->type) == TypeKind::Pointer || handle || T.kind(T.scalar_of(v->type)) == TypeKind::AbstractInt) {
          failf(v->pos, "a workgroup variable cannot have type '{}'", T.name(v->type));
        }
        break;
      case AddressSpace::Uniform:
        if (!T.is_host_shareable(v->type) || !T.is_constructible(v->type)) {
          failf(v->pos, "a uniform buffer cannot have type '{}'", T.name(v->type));
        }
        check_uniform_layout(v->type, v->pos);
        break;
      case AddressSpace::Storage:
        if (!T.is_host_shareable(v->type)) {
          failf(v->pos, "a storage buffer cannot have type '{}'", T.name(v->type));
        }
        if (v->access == Access::None) v->access = Access::Read;
        if (v->access == Access::Write) fail(v->pos, "storage buffers cannot be write-only");
        if (T.contains_atomic(v->type) && v->access != Access::ReadWrite) {
          fail(v->pos, "atomics in a storage buffer need read_write access");
        }
        break;
      default: break;
    }
    if (v->space != AddressSpace::Storage && v->access != Access::None) {
      failf(v->pos, "only storage buffers take an access mode");
    }
    if (v->space == AddressSpace::Uniform) v->access = Access::Read;
    if (v->space == AddressSpace::Workgroup || v->space == AddressSpace::Private) v->access = Access::ReadWrite;
    bool needs_binding = v->space == AddressSpace::Uniform || v->space == AddressSpace::Storage || handle;
    if (needs_binding && (!have_group || !have_binding)) {
      failf(v->pos, "resource variable '{}' needs @group and @binding", v->name);
    }
    if (!needs_binding && (have_group || have_binding)) {
      failf(v->pos, "@group and @binding are only for resource variables");
    }
    v->has_binding = needs_binding;
    if (v->init) {
      if (v->space != AddressSpace::Private) {
        failf(v->init->pos, "variables in the '{}' address space cannot have an initializer",
              space_name(v->space));
      }
      if (v->type_expr) {
        check_expr(v->init);
        convert_expr(p_, v->init, v->type);
      }
      if (!v->init->value) fail(v->init->pos, "the initializer of a private variable must be a const-expression");
      v->init_value = v->init->value;
    }
    v->state = DeclState::Resolved;
  }

  // WGSL's extra alignment rules for the uniform address space.
  void check_uniform_layout(TypeId t, SrcPos pos) {
    const Type& ty = T[t];
    if (ty.kind == TypeKind::Array) {
      if (T.stride(t, LayoutRule::Wgsl) % 16 != 0) {
        failf(pos, "arrays in a uniform buffer need a stride that is a multiple of 16 bytes ('{}' has {})",
              T.name(t), T.stride(t, LayoutRule::Wgsl));
      }
      check_uniform_layout(ty.elem, pos);
    } else if (ty.kind == TypeKind::Struct) {
      std::vector<std::uint64_t> offs = T.member_offsets(ty.st, LayoutRule::Wgsl);
      for (std::size_t i = 0; i < ty.st->members.size(); ++i) {
        const StructMember& m = ty.st->members[i];
        const Type& mt = T[m.type];
        if ((mt.kind == TypeKind::Struct || mt.kind == TypeKind::Array) && offs[i] % 16 != 0) {
          failf(m.pos, "member '{}' of a uniform buffer must be at an offset that is a multiple of 16 bytes",
                m.name);
        }
        if (i > 0 && T.kind(ty.st->members[i - 1].type) == TypeKind::Struct && offs[i] % 16 != 0) {
          failf(m.pos, "member '{}' follows a structure and must be at an offset that is a multiple of 16 bytes",
                m.name);
        }
        check_uniform_layout(m.type, m.pos);
      }
    }
  }

  void require_constructible(TypeId t, SrcPos pos, const char* what) {
    if (!T.is_constructible(t)) failf(pos, "{} cannot have type '{}'", what, T.name(t));
  }

  BuiltinValue builtin_value(const Attribute& a, TypeId type) {
    if (a.args.size() != 1 || a.args[0]->kind != ExprKind::Ident) {
      fail(a.pos, "'@builtin' takes the name of a built-in value");
    }
    std::string_view n = a.args[0]->name;
    BuiltinValue bv = BuiltinValue::None;
    TypeId want = T.vec(3, T.u32());
    if (n == "global_invocation_id") bv = BuiltinValue::GlobalInvocationId;
    else if (n == "local_invocation_id") bv = BuiltinValue::LocalInvocationId;
    else if (n == "workgroup_id") bv = BuiltinValue::WorkgroupId;
    else if (n == "num_workgroups") bv = BuiltinValue::NumWorkgroups;
    else if (n == "local_invocation_index") {
      bv = BuiltinValue::LocalInvocationIndex;
      want = T.u32();
    } else if (n == "subgroup_invocation_id" || n == "subgroup_size" || n == "subgroup_id" ||
               n == "num_subgroups") {
      failf(a.args[0]->pos, "built-in value '{}' is not supported", n);
    } else if (n == "position" || n == "vertex_index" || n == "instance_index" ||
               n == "front_facing" || n == "frag_depth" || n == "sample_index" ||
               n == "sample_mask" || n == "clip_distances" || n == "primitive_index") {
      failf(a.args[0]->pos, "built-in value '{}' is not a compute shader input", n);
    } else {
      failf(a.args[0]->pos, "unknown built-in value '{}'", n);
    }
    if (type != want) {
      failf(a.pos, "built-in value '{}' must have type '{}', not '{}'", n, T.name(want), T.name(type));
    }
    return bv;
  }

  // ===== functions =====

  void check_function(Function* f) {
    bool compute = false;
    const Attribute* wg = nullptr;
    for (const Attribute& a : f->attrs) {
      if (a.name == "compute") {
        compute = true;
      } else if (a.name == "workgroup_size") {
        wg = &a;
      } else if (a.name == "vertex" || a.name == "fragment") {
        failf(a.pos, "only compute shaders are supported ('@{}' found)", a.name);
      } else if (a.name == "must_use" || a.name == "diagnostic") {
        // @must_use is honoured by the checker only for built-ins; harmless here.
      } else {
        failf(a.pos, "attribute '@{}' is not valid on a function", a.name);
      }
    }
    f->is_entry = compute;
    if (wg && !compute) fail(wg->pos, "'@workgroup_size' needs '@compute'");
    if (compute && !wg) fail(f->pos, "a compute entry point needs '@workgroup_size'");
    if (compute) {
      if (wg->args.empty() || wg->args.size() > 3) fail(wg->pos, "'@workgroup_size' takes one to three values");
      TypeId common = 0;
      for (std::size_t i = 0; i < wg->args.size(); ++i) {
        Expr* e = wg->args[i];
        check_expr(e);
        if (!T.is_integer_scalar(e->type)) fail(e->pos, "workgroup sizes must be i32 or u32");
        if (!e->value) fail(e->pos, "workgroup sizes must be const-expressions");
        common = common ? common_scalar(T, common, e->type) : e->type;
        if (!common) fail(e->pos, "workgroup sizes must all have the same type");
        if (e->value->i < 1 || e->value->i > 65535) fail(e->pos, "workgroup sizes must lie in 1..65535");
        f->workgroup_size[i] = static_cast<std::uint32_t>(e->value->i);
        f->workgroup_size_exprs[i] = e;
      }
      if (f->return_type_expr) fail(f->return_type_expr->pos, "a compute entry point returns nothing");
    }

    fn_ = f;
    used_.clear();
    scopes_.clear();
    scopes_.emplace_back();
    std::unordered_set<BuiltinValue> seen_builtins;
    for (std::size_t i = 0; i < f->params.size(); ++i) {
      Local* prm = f->params[i];
      prm->type = resolve_type(prm->type_expr);
      const Type& pt = T[prm->type];
      for (const Attribute& a : f->param_attrs[i]) {
        if (a.name == "builtin") {
          if (!compute) fail(a.pos, "'@builtin' is only valid on entry point parameters");
          prm->builtin = builtin_value(a, prm->type);
          if (!seen_builtins.insert(prm->builtin).second) fail(a.pos, "built-in value used twice");
        } else if (a.name == "location" || a.name == "interpolate" || a.name == "invariant") {
          failf(a.pos, "attribute '@{}' is not supported in compute shaders", a.name);
        } else {
          failf(a.pos, "attribute '@{}' is not valid on a parameter", a.name);
        }
      }
      if (compute) {
        if (prm->builtin == BuiltinValue::None) {
          if (pt.kind != TypeKind::Struct) {
            failf(prm->pos, "entry point parameter '{}' needs '@builtin'", prm->name);
          }
          for (const StructMember& m : pt.st->members) {
            if (m.builtin == BuiltinValue::None) {
              failf(m.pos, "member '{}' of an entry point parameter needs '@builtin'", m.name);
            }
            if (!seen_builtins.insert(m.builtin).second) fail(m.pos, "built-in value used twice");
          }
        }
      } else {
        if (pt.kind == TypeKind::Pointer) {
          if (pt.space != AddressSpace::Function && pt.space != AddressSpace::Private) {
            failf(prm->pos, "pointer parameters in the '{}' address space are not supported",
                  space_name(pt.space));
          }
        } else if (pt.kind == TypeKind::StorageTexture2D) {
          fail(prm->pos, "storage textures cannot be passed to functions");
        } else if (!T.is_handle(prm->type) && !T.is_constructible(prm->type)) {
          failf(prm->pos, "a parameter cannot have type '{}'", T.name(prm->type));
        }
        if (pt.kind == TypeKind::Struct) {
          for (const StructMember& m : pt.st->members) {
            if (m.builtin != BuiltinValue::None) {
              fail(m.pos, "'@builtin' members are only valid in entry point parameters");
            }
          }
        }
      }
      declare_local(prm);
    }
    f->return_type = T.void_();
    if (f->return_type_expr) {
      f->return_type = resolve_type(f->return_type_expr);
      require_constructible(f->return_type, f->return_type_expr->pos, "a function result");
    }
    function_bytes_ = 0;
    for (Stmt* s : f->body->stmts) check_stmt(s);
    scopes_.clear();
    fn_ = nullptr;
    f->state = DeclState::Resolved;
    analyze_function_flow(p_, f);
  }

  // ===== scopes =====

  Local* lookup_local(std::string_view name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      auto f = it->find(name);
      if (f != it->end()) return f->second;
    }
    return nullptr;
  }

  void declare_local(Local* l) {
    auto [it, inserted] = scopes_.back().emplace(l->name, l);
    if (!inserted) {
      failf(l->pos, "redeclaration of '{}' (first declared at {}:{})", l->name, it->second->pos.line,
            it->second->pos.column);
    }
    if (fn_) fn_->locals.push_back(l);
  }

  const ModuleDecl* lookup_module(std::string_view name) const {
    auto f = p_.scope.find(name);
    return f == p_.scope.end() ? nullptr : &f->second;
  }

  // ===== types =====

  std::uint32_t const_count(Expr* e, const char* what) {
    check_expr(e);
    if (!T.is_integer_scalar(e->type) || !e->value) {
      failf(e->pos, "{} must be a const-expression of type i32 or u32", what);
    }
    if (e->value->i < 1) failf(e->pos, "{} must be greater than zero", what);
    if (e->value->i > std::numeric_limits<std::int32_t>::max()) failf(e->pos, "{} is too large", what);
    return static_cast<std::uint32_t>(e->value->i);
  }

  TypeId scalar_type_arg(Expr* e) { return resolve_type(e); }

  std::string_view enumerant(Expr* e, const char* what) {
    if (e->kind != ExprKind::Ident || !e->targs.empty()) failf(e->pos, "expected {}", what);
    return e->name;
  }

  void no_targs(Expr* e) {
    if (!e->targs.empty()) failf(e->pos, "type '{}' takes no template arguments", e->name);
  }

  int type_nesting(TypeId t) const {
    const Type& ty = T[t];
    switch (ty.kind) {
      case TypeKind::Array:
      case TypeKind::Pointer: return 1 + type_nesting(ty.elem);
      case TypeKind::Struct: return ty.st->nesting;
      case TypeKind::Vector:
      case TypeKind::Matrix: return 1;
      default: return 0;
    }
  }

  // Resolves a type expression (an identifier with an optional template list).
  TypeId resolve_type(Expr* e) {
    if (e->kind != ExprKind::Ident) failf(e->pos, "expected a type");
    std::string_view n = e->name;
    if (Local* l = lookup_local(n)) failf(e->pos, "'{}' is not a type (declared at {}:{})", n, l->pos.line, l->pos.column);
    if (const ModuleDecl* d = lookup_module(n)) {
      switch (d->kind) {
        case DeclKind::Struct:
          no_targs(e);
          return static_cast<StructDecl*>(d->decl)->type;
        case DeclKind::Alias:
          no_targs(e);
          return static_cast<AliasDecl*>(d->decl)->type;
        default: failf(e->pos, "'{}' is not a type", n);
      }
    }
    TypeId t = predeclared_type(e);
    if (!t) {
      if (find_builtin(n, e->pos)) failf(e->pos, "'{}' is a function, not a type", n);
      failf(e->pos, "unresolved type '{}'", n);
    }
    if (type_nesting(t) > kMaxTypeNesting) fail(e->pos, "type is nested too deeply");
    return t;
  }

  // A predeclared type or type generator with its template list; 0 if the name is none.
  TypeId predeclared_type(Expr* e) {
    std::string_view n = e->name;
    auto& ta = e->targs;
    auto simple = [&](TypeId t) {
      no_targs(e);
      return t;
    };
    if (n == "bool") return simple(T.bool_());
    if (n == "i32") return simple(T.i32());
    if (n == "u32") return simple(T.u32());
    if (n == "f32") return simple(T.f32());
    if (n == "f16" || n == "vec2h" || n == "vec3h" || n == "vec4h") fail(e->pos, "f16 is not supported");
    if (n == "sampler") return simple(T.sampler());
    if (n.size() == 5 && n.substr(0, 3) == "vec" && n[3] >= '2' && n[3] <= '4') {
      std::uint32_t w = static_cast<std::uint32_t>(n[3] - '0');
      char s = n[4];
      if (s == 'i') return simple(T.vec(w, T.i32()));
      if (s == 'u') return simple(T.vec(w, T.u32()));
      if (s == 'f') return simple(T.vec(w, T.f32()));
    }
    if (n.size() == 4 && n.substr(0, 3) == "vec" && n[3] >= '2' && n[3] <= '4') {
      if (ta.size() != 1) failf(e->pos, "'{}' takes one template argument, the component type", n);
      TypeId s = scalar_type_arg(ta[0]);
      if (!T.is_scalar(s) || T.is_abstract(s)) failf(ta[0]->pos, "vector components cannot have type '{}'", T.name(s));
      return T.vec(static_cast<std::uint32_t>(n[3] - '0'), s);
    }
    if ((n.size() == 6 || n.size() == 7) && n.substr(0, 3) == "mat" && n[4] == 'x' &&
        n[3] >= '2' && n[3] <= '4' && n[5] >= '2' && n[5] <= '4') {
      auto c = static_cast<std::uint32_t>(n[3] - '0');
      auto r = static_cast<std::uint32_t>(n[5] - '0');
      if (n.size() == 7) {
        if (n[6] == 'f') return simple(T.mat(c, r, T.f32()));
        if (n[6] == 'h') fail(e->pos, "f16 is not supported");
        return 0;
      }
      if (ta.size() != 1) failf(e->pos, "'{}' takes one template argument, the component type", n);
      TypeId s = scalar_type_arg(ta[0]);
      if (T.kind(s) != TypeKind::F32) failf(ta[0]->pos, "matrix components must be f32, not '{}'", T.name(s));
      return T.mat(c, r, s);
    }
    if (n == "array") {
      if (ta.empty() || ta.size() > 2) fail(e->pos, "'array' takes an element type and an optional count");
      TypeId el = resolve_type(ta[0]);
      if (T.contains_runtime_array(el) || T.kind(el) == TypeKind::Pointer || T.is_handle(el) ||
          T.kind(el) == TypeKind::Void || T.is_abstract(el)) {
        failf(ta[0]->pos, "arrays cannot hold '{}'", T.name(el));
      }
      std::uint32_t count = 0;
      if (ta.size() == 2) count = const_count(ta[1], "the array count");
      TypeId t = T.array(el, count);
      if (count && T.layout(t, LayoutRule::Wgsl).size > kMaxArrayBytes) fail(e->pos, "array is too large");
      return t;
    }
    if (n == "atomic") {
      if (ta.size() != 1) fail(e->pos, "'atomic' takes one template argument");
      TypeId s = resolve_type(ta[0]);
      if (s != T.u32() && s != T.i32()) fail(ta[0]->pos, "atomics must hold i32 or u32");
      return T.atomic(s);
    }
    if (n == "ptr") {
      if (ta.size() < 2 || ta.size() > 3) fail(e->pos, "'ptr' takes an address space, a type and an optional access mode");
      std::string_view sp = enumerant(ta[0], "an address space");
      AddressSpace space = AddressSpace::None;
      if (sp == "function") space = AddressSpace::Function;
      else if (sp == "private") space = AddressSpace::Private;
      else if (sp == "workgroup") space = AddressSpace::Workgroup;
      else if (sp == "uniform") space = AddressSpace::Uniform;
      else if (sp == "storage") space = AddressSpace::Storage;
      else failf(ta[0]->pos, "unknown address space '{}'", sp);
      TypeId store = resolve_type(ta[1]);
      Access acc = space == AddressSpace::Uniform ? Access::Read
                   : space == AddressSpace::Storage ? Access::Read
                                                    : Access::ReadWrite;
      if (ta.size() == 3) {
        if (space != AddressSpace::Storage) fail(ta[2]->pos, "only storage pointers take an access mode");
        std::string_view am = enumerant(ta[2], "an access mode");
        if (am == "read") acc = Access::Read;
        else if (am == "read_write") acc = Access::ReadWrite;
        else if (am == "write") fail(ta[2]->pos, "storage pointers cannot be write-only");
        else failf(ta[2]->pos, "unknown access mode '{}'", am);
      }
      if (T.kind(store) == TypeKind::Pointer || T.is_handle(store)) {
        failf(ta[1]->pos, "cannot point to '{}'", T.name(store));
      }
      return T.ptr(space, store, acc);
    }
    if (n == "texture_2d") {
      if (ta.size() != 1) fail(e->pos, "'texture_2d' takes one template argument");
      TypeId s = resolve_type(ta[0]);
      if (s != T.f32()) failf(ta[0]->pos, "only texture_2d<f32> is supported, not texture_2d<{}>", T.name(s));
      return T.texture_2d();
    }
    if (n == "texture_storage_2d") {
      if (ta.size() != 2) fail(e->pos, "'texture_storage_2d' takes a texel format and an access mode");
      std::string_view f = enumerant(ta[0], "a texel format");
      TexelFormat fmt = TexelFormat::None;
      if (f == "rgba8unorm") fmt = TexelFormat::Rgba8Unorm;
      else if (f == "rgba16float") fmt = TexelFormat::Rgba16Float;
      else failf(ta[0]->pos, "storage texture format '{}' is not supported", f);
      std::string_view am = enumerant(ta[1], "an access mode");
      if (am != "write") {
        if (am == "read" || am == "read_write") failf(ta[1]->pos, "'{}' storage textures are not supported", am);
        failf(ta[1]->pos, "unknown access mode '{}'", am);
      }
      return T.storage_texture(fmt, Access::Write);
    }
    if (n == "sampler_comparison" || (n.substr(0, 8) == "texture_" && is_predeclared_type_name(n)) ||
        n == "binding_array") {
      failf(e->pos, "type '{}' is not supported", n);
    }
    return 0;
  }

  // ===== expressions =====

  void check_expr(Expr* e) {
    switch (e->kind) {
      case ExprKind::IntLit:
        e->type = e->lit_suffix == 'i' ? T.i32() : e->lit_suffix == 'u' ? T.u32() : T.abstract_int();
        e->value = p_.keep(scalar_value(e->type, 0, e->lit_int, false), e->pos);
        return;
      case ExprKind::FloatLit:
        e->type = e->lit_suffix == 'f' ? T.f32() : T.abstract_float();
        e->value = p_.keep(scalar_value(e->type, e->lit_float, 0, false), e->pos);
        return;
      case ExprKind::BoolLit:
        e->type = T.bool_();
        e->value = p_.keep(scalar_value(e->type, 0, 0, e->lit_bool), e->pos);
        return;
      case ExprKind::Ident: return check_ident(e);
      case ExprKind::Call: return check_call(e, false);
      case ExprKind::Unary: return check_unary(e);
      case ExprKind::Binary: return check_binary(e);
      case ExprKind::Index: return check_index(e);
      case ExprKind::Member: return check_member(e);
    }
  }

  void use_var(GlobalVar* v) {
    if (fn_ && used_.insert(v).second) fn_->uses_vars.push_back(v);
  }

  void check_ident(Expr* e) {
    std::string_view n = e->name;
    if (Local* l = lookup_local(n)) {
      if (!e->targs.empty()) failf(e->pos, "'{}' takes no template arguments", n);
      e->ref = RefKind::Local;
      e->local = l;
      e->type = l->type;
      switch (l->kind) {
        case LocalKind::Var:
          e->is_ref = true;
          e->space = AddressSpace::Function;
          e->access = Access::ReadWrite;
          break;
        case LocalKind::Const: e->value = l->value; break;
        default:
          if (T.kind(l->type) == TypeKind::Pointer) {
            e->space = T[l->type].space;
            e->access = T[l->type].access;
          } else if (T.is_handle(l->type)) {
            e->space = AddressSpace::Handle;
          }
          break;
      }
      return;
    }
    if (const ModuleDecl* d = lookup_module(n)) {
      if (!e->targs.empty() && d->kind != DeclKind::Struct && d->kind != DeclKind::Alias) {
        failf(e->pos, "'{}' takes no template arguments", n);
      }
      switch (d->kind) {
        case DeclKind::Var: {
          auto* v = static_cast<GlobalVar*>(d->decl);
          e->ref = RefKind::GlobalVar;
          e->gvar = v;
          e->type = v->type;
          e->space = v->space;
          e->access = v->access;
          e->is_ref = v->space != AddressSpace::Handle;
          use_var(v);
          return;
        }
        case DeclKind::Const: {
          auto* c = static_cast<GlobalConst*>(d->decl);
          e->ref = RefKind::GlobalConst;
          e->gconst = c;
          e->type = c->type;
          e->value = c->value;
          if (fn_ && used_.insert(c).second) fn_->uses_consts.push_back(c);
          return;
        }
        case DeclKind::Function: failf(e->pos, "function '{}' cannot be used as a value", n);
        default: failf(e->pos, "type '{}' cannot be used as a value", n);
      }
    }
    if (is_predeclared_type_name(n)) failf(e->pos, "type '{}' cannot be used as a value", n);
    if (find_builtin(n, e->pos)) failf(e->pos, "function '{}' cannot be used as a value", n);
    failf(e->pos, "unresolved identifier '{}'", n);
  }

  void check_unary(Expr* e) {
    Expr* a = e->a;
    check_expr(a);
    TypeId t = a->type;
    switch (e->uop) {
      case UnOp::Neg: {
        require_value(p_, a);
        TypeKind k = T.kind(T.scalar_of(t));
        if (T.is_matrix(t) || !(k == TypeKind::I32 || k == TypeKind::F32 || k == TypeKind::AbstractInt ||
                                k == TypeKind::AbstractFloat)) {
          failf(e->pos, "cannot negate a value of type '{}'", T.name(t));
        }
        e->type = t;
        break;
      }
      case UnOp::Not:
        require_value(p_, a);
        if (T.is_matrix(t) || T.kind(T.scalar_of(t)) != TypeKind::Bool) {
          failf(e->pos, "'!' takes bool or a vector of bool, not '{}'", T.name(t));
        }
        e->type = t;
        break;
      case UnOp::BitNot:
        require_value(p_, a);
        if (T.is_matrix(t) || !T.is_integer_scalar(T.scalar_of(t))) {
          failf(e->pos, "'~' takes an integer or a vector of integers, not '{}'", T.name(t));
        }
        e->type = t;
        break;
      case UnOp::AddrOf:
        if (!a->is_ref) fail(e->pos, "'&' needs a reference to memory");
        if (a->kind == ExprKind::Member && a->swizzle_len > 0) {
          fail(e->pos, "cannot take the address of a vector component");
        }
        if (a->kind == ExprKind::Index && T.is_vector(a->a->type)) {
          fail(e->pos, "cannot take the address of a vector component");
        }
        if (T.kind(a->a ? a->a->type : 0) == TypeKind::Pointer && a->kind == ExprKind::Index &&
            T.is_vector(T[a->a->type].elem)) {
          fail(e->pos, "cannot take the address of a vector component");
        }
        e->type = T.ptr(a->space, a->type, a->access);
        e->space = a->space;
        e->access = a->access;
        break;
      case UnOp::Deref: {
        const Type& pt = T[t];
        if (pt.kind != TypeKind::Pointer) failf(e->pos, "'*' needs a pointer, not '{}'", T.name(t));
        e->type = pt.elem;
        e->is_ref = true;
        e->space = pt.space;
        e->access = pt.access;
        break;
      }
    }
    if (a->value && (e->uop == UnOp::Neg || e->uop == UnOp::Not || e->uop == UnOp::BitNot)) {
      e->value = p_.keep(eval_unary(T, e->uop, *a->value, e->pos), e->pos);
    }
  }

  [[noreturn]] void bad_operands(const Expr* e, const char* op) const {
    failf(e->pos, "no operator '{}' for '{}' and '{}'", op, T.name(e->a->type), T.name(e->b->type));
  }

  static const char* op_text(BinOp op) {
    switch (op) {
      case BinOp::Add: return "+";
      case BinOp::Sub: return "-";
      case BinOp::Mul: return "*";
      case BinOp::Div: return "/";
      case BinOp::Mod: return "%";
      case BinOp::And: return "&";
      case BinOp::Or: return "|";
      case BinOp::Xor: return "^";
      case BinOp::Shl: return "<<";
      case BinOp::Shr: return ">>";
      case BinOp::LogAnd: return "&&";
      case BinOp::LogOr: return "||";
      case BinOp::Eq: return "==";
      case BinOp::Ne: return "!=";
      case BinOp::Lt: return "<";
      case BinOp::Le: return "<=";
      case BinOp::Gt: return ">";
      case BinOp::Ge: return ">=";
    }
    return "?";
  }

  bool vec_or_scalar(TypeId t) const { return T.is_scalar(t) || T.is_vector(t); }

  // Types a binary operator on operand types a and b: the operands' final types and the result.
  struct OpTypes {
    TypeId a = 0, b = 0, result = 0;
  };

  OpTypes binary_types(const Expr* e, BinOp op, TypeId a, TypeId b) {
    const char* text = op_text(op);
    auto both_const = e->a->value && e->b->value;
    auto settle = [&](TypeId t) { return (T.is_abstract(t) && !both_const) ? T.concretize(t) : t; };
    switch (op) {
      case BinOp::LogAnd:
      case BinOp::LogOr:
        if (a != T.bool_() || b != T.bool_()) bad_operands(e, text);
        return {a, b, a};
      case BinOp::Shl:
      case BinOp::Shr: {
        if (!vec_or_scalar(a) || !T.is_integer_scalar(T.scalar_of(a))) bad_operands(e, text);
        if (!vec_or_scalar(b) || T.is_vector(a) != T.is_vector(b) || T.width(a) != T.width(b)) {
          bad_operands(e, text);
        }
        TypeKind bk = T.kind(T.scalar_of(b));
        if (bk != TypeKind::U32 && bk != TypeKind::AbstractInt) bad_operands(e, text);
        TypeId rb = T.with_scalar(b, T.u32());
        TypeId ra = settle(a);
        if (T.is_abstract(ra) && !e->b->value) ra = T.concretize(ra);
        return {ra, rb, ra};
      }
      case BinOp::Eq:
      case BinOp::Ne:
      case BinOp::Lt:
      case BinOp::Le:
      case BinOp::Gt:
      case BinOp::Ge: {
        TypeId t = common_type(T, a, b);
        if (!t || !vec_or_scalar(t)) bad_operands(e, text);
        if (T.kind(T.scalar_of(t)) == TypeKind::Bool && op != BinOp::Eq && op != BinOp::Ne) bad_operands(e, text);
        t = settle(t);
        TypeId r = T.is_vector(t) ? T.vec(T.width(t), T.bool_()) : T.bool_();
        return {t, t, r};
      }
      case BinOp::And:
      case BinOp::Or:
      case BinOp::Xor: {
        TypeId t = common_type(T, a, b);
        if (!t || !vec_or_scalar(t)) bad_operands(e, text);
        TypeId s = T.scalar_of(t);
        if (!T.is_integer_scalar(s) && !(s == T.bool_() && op != BinOp::Xor)) bad_operands(e, text);
        t = settle(t);
        return {t, t, t};
      }
      default: break;
    }
    // Arithmetic.
    const Type ta = T[a];
    const Type tb = T[b];
    if (ta.kind == TypeKind::Matrix || tb.kind == TypeKind::Matrix) {
      TypeId s = common_scalar(T, T.scalar_of(a), T.scalar_of(b));
      if (!s || !T.is_float_scalar(s)) bad_operands(e, text);
      if (!both_const) s = T.concretize(s);
      if (op == BinOp::Add || op == BinOp::Sub) {
        if (ta.kind != TypeKind::Matrix || tb.kind != TypeKind::Matrix || ta.n != tb.n || ta.rows != tb.rows) {
          bad_operands(e, text);
        }
        TypeId m = T.mat(ta.n, ta.rows, s);
        return {m, m, m};
      }
      if (op != BinOp::Mul) bad_operands(e, text);
      if (ta.kind == TypeKind::Matrix && T.is_scalar(b)) {
        TypeId m = T.mat(ta.n, ta.rows, s);
        return {m, s, m};
      }
      if (tb.kind == TypeKind::Matrix && T.is_scalar(a)) {
        TypeId m = T.mat(tb.n, tb.rows, s);
        return {s, m, m};
      }
      if (ta.kind == TypeKind::Matrix && tb.kind == TypeKind::Vector) {
        if (tb.n != ta.n) bad_operands(e, text);
        return {T.mat(ta.n, ta.rows, s), T.vec(tb.n, s), T.vec(ta.rows, s)};
      }
      if (ta.kind == TypeKind::Vector && tb.kind == TypeKind::Matrix) {
        if (ta.n != tb.rows) bad_operands(e, text);
        return {T.vec(ta.n, s), T.mat(tb.n, tb.rows, s), T.vec(tb.n, s)};
      }
      if (ta.kind == TypeKind::Matrix && tb.kind == TypeKind::Matrix) {
        if (ta.n != tb.rows) bad_operands(e, text);
        return {T.mat(ta.n, ta.rows, s), T.mat(tb.n, tb.rows, s), T.mat(tb.n, ta.rows, s)};
      }
      bad_operands(e, text);
    }
    if (!vec_or_scalar(a) || !vec_or_scalar(b)) bad_operands(e, text);
    TypeId s = common_scalar(T, T.scalar_of(a), T.scalar_of(b));
    if (!s || !T.is_numeric_scalar(s)) bad_operands(e, text);
    if (T.is_vector(a) && T.is_vector(b) && T.width(a) != T.width(b)) bad_operands(e, text);
    if (!both_const) s = T.concretize(s);
    TypeId ra = T.with_scalar(a, s);
    TypeId rb = T.with_scalar(b, s);
    TypeId r = T.is_vector(a) ? ra : rb;
    return {ra, rb, r};
  }

  void check_binary(Expr* e) {
    check_expr(e->a);
    check_expr(e->b);
    require_value(p_, e->a);
    require_value(p_, e->b);
    OpTypes ot = binary_types(e, e->bop, e->a->type, e->b->type);
    convert_expr(p_, e->a, ot.a);
    convert_expr(p_, e->b, ot.b);
    e->type = ot.result;
    if (e->a->value && e->b->value) {
      e->value = p_.keep(eval_binary(T, e->bop, *e->a->value, *e->b->value, e->type, e->pos), e->pos);
    } else if ((e->bop == BinOp::Shl || e->bop == BinOp::Shr) && e->b->value &&
               T.is_integer_scalar(T.scalar_of(e->a->type))) {
      // A constant shift count must be below the bit width even when the shifted value is not
      // constant.
      auto check = [&](const Value& v) {
        if (v.i >= 32) failf(e->b->pos, "shift by {} is not less than the bit width 32", v.i);
      };
      if (e->b->value->elems.empty()) check(*e->b->value);
      for (const Value& c : e->b->value->elems) check(c);
    }
  }

  void check_index(Expr* e) {
    check_expr(e->a);
    check_expr(e->b);
    Expr* base = e->a;
    Expr* ix = e->b;
    require_value(p_, ix);
    if (!T.is_integer_scalar(ix->type)) failf(ix->pos, "an index must be i32 or u32, not '{}'", T.name(ix->type));
    if (T.kind(ix->type) == TypeKind::AbstractInt) {
      if (ix->value->i < 0) failf(ix->pos, "index {} is negative", ix->value->i);
      convert_expr(p_, ix, ix->value->i > std::numeric_limits<std::int32_t>::max() ? T.u32() : T.i32());
    }
    TypeId bt = base->type;
    bool ref = base->is_ref;
    AddressSpace space = base->space;
    Access access = base->access;
    if (T.kind(bt) == TypeKind::Pointer) {
      e->via_pointer = true;
      bt = T[bt].elem;
      ref = true;
    }
    const Type bty = T[bt];
    TypeId et = 0;
    std::uint64_t bound = 0;
    switch (bty.kind) {
      case TypeKind::Array:
        et = bty.elem;
        bound = bty.n;
        if (bty.n == 0) {
          if (!ref) fail(e->pos, "runtime-sized arrays can only be indexed in memory");
          e->runtime_index = true;
        }
        break;
      case TypeKind::Vector:
        et = bty.elem;
        bound = bty.n;
        break;
      case TypeKind::Matrix:
        et = T.vec(bty.rows, bty.elem);
        bound = bty.n;
        break;
      default: failf(e->pos, "cannot index a value of type '{}'", T.name(bt));
    }
    if (ix->value && bound && (ix->value->i < 0 || static_cast<std::uint64_t>(ix->value->i) >= bound)) {
      failf(ix->pos, "index {} is out of bounds for '{}'", ix->value->i, T.name(bt));
    }
    if (!ref) require_value(p_, base);
    if (base->value && !ix->value) concretize_expr(p_, base);
    e->type = base->value ? T[base->type].kind == TypeKind::Matrix
                                ? T.vec(T[base->type].rows, T[base->type].elem)
                                : T[base->type].elem
                          : et;
    e->is_ref = ref;
    e->space = space;
    e->access = access;
    if (base->value && ix->value) {
      e->value = &base->value->elems[static_cast<std::size_t>(ix->value->i)];
      e->type = e->value->type;
    }
  }

  void check_member(Expr* e) {
    check_expr(e->a);
    Expr* base = e->a;
    TypeId bt = base->type;
    bool ref = base->is_ref;
    if (T.kind(bt) == TypeKind::Pointer) {
      e->via_pointer = true;
      bt = T[bt].elem;
      ref = true;
    }
    e->space = base->space;
    e->access = base->access;
    const Type bty = T[bt];
    if (bty.kind == TypeKind::Struct) {
      const auto& ms = bty.st->members;
      for (std::size_t i = 0; i < ms.size(); ++i) {
        if (ms[i].name == e->name) {
          e->member = static_cast<int>(i);
          e->type = ms[i].type;
          e->is_ref = ref;
          if (!ref) require_value(p_, base);
          if (base->value) e->value = &base->value->elems[i];
          return;
        }
      }
      failf(e->pos, "structure '{}' has no member '{}'", bty.st->name, e->name);
    }
    if (bty.kind == TypeKind::Vector) {
      std::string_view s = e->name;
      if (s.empty() || s.size() > 4) failf(e->pos, "invalid swizzle '{}'", s);
      static constexpr std::string_view kXyzw = "xyzw";
      static constexpr std::string_view kRgba = "rgba";
      bool xyzw = kXyzw.find(s[0]) != std::string_view::npos;
      std::string_view set = xyzw ? kXyzw : kRgba;
      for (std::size_t i = 0; i < s.size(); ++i) {
        std::size_t k = set.find(s[i]);
        if (k == std::string_view::npos) failf(e->pos, "invalid swizzle '{}'", s);
        if (k >= bty.n) failf(e->pos, "swizzle '{}' reads past the end of '{}'", s, T.name(bt));
        e->swizzle[i] = static_cast<std::uint8_t>(k);
      }
      e->swizzle_len = static_cast<std::uint8_t>(s.size());
      if (!ref) require_value(p_, base);
      TypeId elem = bty.elem;
      if (base->value) elem = T.scalar_of(base->type);
      e->type = s.size() == 1 ? elem : T.vec(static_cast<std::uint32_t>(s.size()), elem);
      e->is_ref = ref && s.size() == 1;
      if (base->value) {
        if (s.size() == 1) {
          e->value = &base->value->elems[e->swizzle[0]];
        } else {
          Value v;
          v.type = e->type;
          for (std::size_t i = 0; i < s.size(); ++i) v.elems.push_back(base->value->elems[e->swizzle[i]]);
          e->value = p_.keep(std::move(v), e->pos);
        }
      }
      return;
    }
    failf(e->pos, "'{}' has no member '{}'", T.name(bt), e->name);
  }

  // ---- calls ----

  void check_call(Expr* e, bool statement) {
    std::string_view n = e->name;
    // The callee first, so that an unknown or unsupported function is named before any
    // problem in its arguments.
    if (!lookup_local(n) && !lookup_module(n) && !is_predeclared_type_name(n) && !find_builtin(n, e->pos)) {
      failf(e->pos, "unresolved function '{}'", n);
    }
    for (Expr* a : e->args) check_expr(a);
    if (Local* l = lookup_local(n)) failf(e->pos, "'{}' is not a function (declared at {}:{})", n, l->pos.line, l->pos.column);
    if (const ModuleDecl* d = lookup_module(n)) {
      switch (d->kind) {
        case DeclKind::Function: return check_user_call(e, static_cast<Function*>(d->decl), statement);
        case DeclKind::Struct:
        case DeclKind::Alias: {
          if (!e->targs.empty()) failf(e->pos, "'{}' takes no template arguments", n);
          TypeId t = d->kind == DeclKind::Struct ? static_cast<StructDecl*>(d->decl)->type
                                                 : static_cast<AliasDecl*>(d->decl)->type;
          return check_constructor(e, t);
        }
        default: failf(e->pos, "'{}' is not a function", n);
      }
    }
    // Predeclared type generators without template lists infer their component type.
    if (e->targs.empty()) {
      if (n.size() == 4 && n.substr(0, 3) == "vec" && n[3] >= '2' && n[3] <= '4') {
        return check_inferred_vector(e, static_cast<std::uint32_t>(n[3] - '0'));
      }
      if (n.size() == 6 && n.substr(0, 3) == "mat" && n[4] == 'x' && n[3] >= '2' && n[3] <= '4' &&
          n[5] >= '2' && n[5] <= '4') {
        return check_inferred_matrix(e, static_cast<std::uint32_t>(n[3] - '0'),
                                     static_cast<std::uint32_t>(n[5] - '0'));
      }
      if (n == "array") return check_inferred_array(e);
    }
    if (is_predeclared_type_name(n)) {
      Expr type_expr = *e;
      type_expr.kind = ExprKind::Ident;
      TypeId t = predeclared_type(&type_expr);
      if (!t) failf(e->pos, "unresolved type '{}'", n);
      return check_constructor(e, t);
    }
    if (auto b = find_builtin(n, e->pos)) {
      if (*b == Builtin::Bitcast) {
        if (e->targs.size() == 1) e->ctor = resolve_type(e->targs[0]);
      }
      e->ref = RefKind::Builtin;
      check_builtin_call(p_, e, *b);
      if (*b == Builtin::StorageBarrier && fn_) fn_->uses_storage_barrier = true;
      if (e->type == T.void_() && !statement) failf(e->pos, "'{}' does not return a value", n);
      if (statement && builtin_must_use(*b)) failf(e->pos, "the result of '{}' must be used", n);
      return;
    }
    failf(e->pos, "unresolved function '{}'", n);
  }

  void check_user_call(Expr* e, Function* f, bool statement) {
    if (!e->targs.empty()) failf(e->pos, "'{}' takes no template arguments", f->name);
    if (f->is_entry) failf(e->pos, "entry point '{}' cannot be called", f->name);
    if (e->args.size() != f->params.size()) {
      failf(e->pos, "'{}' takes {} argument{}, not {}", f->name, f->params.size(),
            f->params.size() == 1 ? "" : "s", e->args.size());
    }
    for (std::size_t i = 0; i < e->args.size(); ++i) {
      Expr* a = e->args[i];
      TypeId pt = f->params[i]->type;
      if (T.kind(pt) == TypeKind::Pointer || T.is_handle(pt)) {
        if (a->type != pt) {
          failf(a->pos, "argument {} of '{}' must be '{}', not '{}'", i + 1, f->name, T.name(pt),
                T.name(a->type));
        }
        if (T.kind(pt) == TypeKind::Pointer && a->kind == ExprKind::Unary && a->a->kind == ExprKind::Index &&
            T.is_vector(a->a->a->type)) {
          fail(a->pos, "cannot pass a pointer to a vector component");
        }
        continue;
      }
      require_value(p_, a);
      if (a->type != pt && !(a->value && T.is_abstract(a->type))) {
        failf(a->pos, "argument {} of '{}' must be '{}', not '{}'", i + 1, f->name, T.name(pt),
              T.name(a->type));
      }
      convert_expr(p_, a, pt);
    }
    e->ref = RefKind::Function;
    e->fn = f;
    e->type = f->return_type;
    if (e->type == T.void_() && !statement) failf(e->pos, "'{}' does not return a value", f->name);
    if (fn_ && used_.insert(f).second) fn_->callees.push_back(f);
  }

  bool all_const(const Expr* e) const {
    for (const Expr* a : e->args) {
      if (!a->value) return false;
    }
    return true;
  }

  void finish_ctor(Expr* e, TypeId t) {
    e->ref = RefKind::Type;
    e->ctor = t;
    e->type = t;
    if (all_const(e)) e->value = p_.keep(construct_value(e, t), e->pos);
  }

  Value construct_value(const Expr* e, TypeId t) {
    const Type& ty = T[t];
    if (e->args.empty()) return zero_value(T, t, e->pos);
    if (T.is_scalar(t)) return convert_value(T, *e->args[0]->value, t, e->pos, true);
    Value v;
    v.type = t;
    switch (ty.kind) {
      case TypeKind::Vector: {
        if (e->args.size() == 1 && T.is_vector(e->args[0]->type)) {
          return convert_value(T, *e->args[0]->value, t, e->pos, true);
        }
        for (const Expr* a : e->args) {
          if (T.is_scalar(a->type)) v.elems.push_back(convert_value(T, *a->value, ty.elem, e->pos, false));
          else
            for (const Value& c : a->value->elems) v.elems.push_back(convert_value(T, c, ty.elem, e->pos, false));
        }
        if (v.elems.size() == 1) v.elems.assign(ty.n, v.elems[0]);
        return v;
      }
      case TypeKind::Matrix: {
        TypeId col = T.vec(ty.rows, ty.elem);
        if (e->args.size() == 1 && T.is_matrix(e->args[0]->type)) {
          return convert_value(T, *e->args[0]->value, t, e->pos, true);
        }
        if (T.is_vector(e->args[0]->type)) {
          for (const Expr* a : e->args) v.elems.push_back(convert_value(T, *a->value, col, e->pos, false));
        } else {
          for (std::uint32_t c = 0; c < ty.n; ++c) {
            Value cv;
            cv.type = col;
            for (std::uint32_t r = 0; r < ty.rows; ++r) {
              cv.elems.push_back(convert_value(T, *e->args[c * ty.rows + r]->value, ty.elem, e->pos, false));
            }
            v.elems.push_back(cv);
          }
        }
        return v;
      }
      case TypeKind::Array:
        for (const Expr* a : e->args) v.elems.push_back(convert_value(T, *a->value, ty.elem, e->pos, false));
        return v;
      case TypeKind::Struct:
        for (std::size_t i = 0; i < e->args.size(); ++i) {
          v.elems.push_back(convert_value(T, *e->args[i]->value, ty.st->members[i].type, e->pos, false));
        }
        return v;
      default: break;
    }
    fail(e->pos, "invalid constructor");
  }

  void check_constructor(Expr* e, TypeId t) {
    const Type ty = T[t];
    for (Expr* a : e->args) require_value(p_, a);
    if (!T.is_constructible(t)) failf(e->pos, "type '{}' cannot be constructed", T.name(t));
    if (e->args.size() > kMaxCtorArgs) failf(e->pos, "a constructor takes at most {} arguments", kMaxCtorArgs);
    if (e->args.empty()) return finish_ctor(e, t);
    auto bad = [&]() {
      std::string list;
      for (std::size_t i = 0; i < e->args.size(); ++i) {
        if (i) list += ", ";
        list += T.name(e->args[i]->type);
      }
      failf(e->pos, "no constructor of '{}' takes ({})", T.name(t), list);
    };
    if (T.is_scalar(t)) {
      if (e->args.size() != 1 || !T.is_scalar(e->args[0]->type)) bad();
      Expr* a = e->args[0];
      if (T.is_abstract(a->type) && !a->value) bad();
      return finish_ctor(e, t);
    }
    switch (ty.kind) {
      case TypeKind::Vector: {
        if (e->args.size() == 1) {
          Expr* a = e->args[0];
          if (T.is_vector(a->type)) {
            if (T.width(a->type) != ty.n) bad();
            return finish_ctor(e, t);
          }
          if (!T.is_scalar(a->type)) bad();
          convert_arg(e, a, ty.elem, bad);
          return finish_ctor(e, t);
        }
        std::uint32_t count = 0;
        for (Expr* a : e->args) {
          if (T.is_scalar(a->type)) {
            convert_arg(e, a, ty.elem, bad);
            count += 1;
          } else if (T.is_vector(a->type)) {
            convert_arg(e, a, T.vec(T.width(a->type), ty.elem), bad);
            count += T.width(a->type);
          } else {
            bad();
          }
        }
        if (count != ty.n) bad();
        return finish_ctor(e, t);
      }
      case TypeKind::Matrix: {
        TypeId col = T.vec(ty.rows, ty.elem);
        if (e->args.size() == 1 && T.is_matrix(e->args[0]->type)) {
          const Type& at = T[e->args[0]->type];
          if (at.n != ty.n || at.rows != ty.rows) bad();
          return finish_ctor(e, t);
        }
        if (e->args.size() == ty.n) {
          for (Expr* a : e->args) convert_arg(e, a, col, bad);
        } else if (e->args.size() == ty.n * ty.rows) {
          for (Expr* a : e->args) convert_arg(e, a, ty.elem, bad);
        } else {
          bad();
        }
        return finish_ctor(e, t);
      }
      case TypeKind::Array:
        if (e->args.size() != ty.n) bad();
        for (Expr* a : e->args) convert_arg(e, a, ty.elem, bad);
        return finish_ctor(e, t);
      case TypeKind::Struct:
        if (e->args.size() != ty.st->members.size()) bad();
        for (std::size_t i = 0; i < e->args.size(); ++i) convert_arg(e, e->args[i], ty.st->members[i].type, bad);
        return finish_ctor(e, t);
      default: bad();
    }
  }

  template <class Bad>
  void convert_arg(const Expr*, Expr* a, TypeId to, Bad&& bad) {
    if (a->type == to) return;
    if (!a->value || !T.is_abstract(a->type) || common_type(T, a->type, to) != to) bad();
    convert_expr(p_, a, to);
  }

  // The component type an inferred constructor takes from its arguments.
  TypeId infer_scalar(Expr* e, bool allow_matrix) {
    TypeId s = 0;
    for (Expr* a : e->args) {
      require_value(p_, a);
      TypeId t = a->type;
      if (!(T.is_scalar(t) || T.is_vector(t) || (allow_matrix && T.is_matrix(t)))) {
        failf(a->pos, "cannot build '{}' from '{}'", e->name, T.name(t));
      }
      TypeId as = T.scalar_of(t);
      s = s ? common_scalar(T, s, as) : as;
      if (!s) failf(a->pos, "the arguments of '{}' have no common component type", e->name);
    }
    if (!all_const(e)) s = T.concretize(s);
    return s;
  }

  void check_inferred_vector(Expr* e, std::uint32_t n) {
    if (e->args.empty()) failf(e->pos, "'{}()' needs a component type: write {}<f32>()", e->name, e->name);
    if (e->args.size() == 1 && T.is_vector(e->args[0]->type)) {
      require_value(p_, e->args[0]);
      if (T.width(e->args[0]->type) != n) failf(e->pos, "cannot build '{}' from '{}'", e->name, T.name(e->args[0]->type));
      TypeId t = T.vec(n, T.scalar_of(e->args[0]->type));
      if (T.is_abstract(t) && !all_const(e)) t = T.concretize(t);
      return check_constructor(e, t);
    }
    TypeId s = infer_scalar(e, false);
    check_constructor(e, T.vec(n, s));
  }

  void check_inferred_matrix(Expr* e, std::uint32_t c, std::uint32_t r) {
    if (e->args.empty()) failf(e->pos, "'{}()' needs a component type", e->name);
    TypeId s = infer_scalar(e, true);
    if (T.kind(s) == TypeKind::AbstractInt) s = T.abstract_float();
    if (!T.is_float_scalar(s)) failf(e->pos, "matrix components must be floats");
    if (!all_const(e)) s = T.concretize(s);
    check_constructor(e, T.mat(c, r, s));
  }

  void check_inferred_array(Expr* e) {
    if (e->args.empty()) fail(e->pos, "'array()' needs an element type: write array<T, N>()");
    if (e->args.size() > kMaxCtorArgs) failf(e->pos, "a constructor takes at most {} arguments", kMaxCtorArgs);
    TypeId t = 0;
    for (Expr* a : e->args) {
      require_value(p_, a);
      t = t ? common_type(T, t, a->type) : a->type;
      if (!t) failf(a->pos, "the elements of 'array' have no common type");
    }
    if (!T.is_constructible(t)) failf(e->pos, "arrays cannot hold '{}'", T.name(t));
    if (!all_const(e)) t = T.concretize(t);
    check_constructor(e, T.array(t, static_cast<std::uint32_t>(e->args.size())));
  }

  // ===== statements =====

  void check_block(Stmt* b) {
    scopes_.emplace_back();
    for (Stmt* s : b->stmts) check_stmt(s);
    scopes_.pop_back();
  }

  void add_function_bytes(TypeId t, SrcPos pos) {
    function_bytes_ += T.layout(t, LayoutRule::Wgsl).size;
    if (function_bytes_ > kMaxFunctionBytes) {
      failf(pos, "the variables of a function may hold at most {} bytes", kMaxFunctionBytes);
    }
  }

  void check_decl_stmt(Stmt* s) {
    Local* l = s->local;
    if (l->type_expr) l->type = resolve_type(l->type_expr);
    if (l->init) check_expr(l->init);
    switch (l->kind) {
      case LocalKind::Const:
        if (!l->init->value) fail(l->init->pos, "the initializer of a 'const' must be a const-expression");
        if (l->type) convert_expr(p_, l->init, l->type);
        l->type = l->init->type;
        if (!T.is_constructible(l->type)) failf(l->pos, "a constant cannot have type '{}'", T.name(l->type));
        l->value = l->init->value;
        break;
      case LocalKind::Let:
        if (l->type) {
          if (T.kind(l->type) == TypeKind::Pointer) {
            if (l->init->type != l->type) {
              failf(l->init->pos, "cannot use a value of type '{}' as '{}'", T.name(l->init->type), T.name(l->type));
            }
          } else {
            require_value(p_, l->init);
            convert_expr(p_, l->init, l->type);
          }
        } else {
          if (T.kind(l->init->type) != TypeKind::Pointer) require_value(p_, l->init);
          concretize_expr(p_, l->init);
          l->type = l->init->type;
        }
        if (!T.is_constructible(l->type) && T.kind(l->type) != TypeKind::Pointer) {
          failf(l->pos, "a 'let' cannot have type '{}'", T.name(l->type));
        }
        break;
      case LocalKind::Var:
        if (l->init) {
          require_value(p_, l->init);
          if (l->type) convert_expr(p_, l->init, l->type);
          else concretize_expr(p_, l->init);
          l->type = l->init->type;
        }
        if (!T.is_constructible(l->type)) failf(l->pos, "a function variable cannot have type '{}'", T.name(l->type));
        add_function_bytes(l->type, l->pos);
        break;
      case LocalKind::Param: break;
    }
    declare_local(l);
  }

  void check_assign_target(Expr* lhs) {
    check_expr(lhs);
    if (!lhs->is_ref) fail(lhs->pos, "cannot assign to this expression: it is not a reference to memory");
    if (lhs->access == Access::Read) {
      failf(lhs->pos, "cannot assign to read-only memory in the '{}' address space", space_name(lhs->space));
    }
    if (!T.is_constructible(lhs->type)) {
      if (T.contains_atomic(lhs->type)) fail(lhs->pos, "atomics cannot be assigned; use atomicStore");
      failf(lhs->pos, "cannot assign a value of type '{}'", T.name(lhs->type));
    }
  }

  void check_stmt(Stmt* s) {
    switch (s->kind) {
      case StmtKind::Block: return check_block(s);
      case StmtKind::Decl: return check_decl_stmt(s);
      case StmtKind::Return: {
        if (in_continuing_ > 0) fail(s->pos, "'return' is not allowed in a continuing block");
        TypeId rt = fn_->return_type;
        if (s->expr) {
          check_expr(s->expr);
          if (rt == T.void_()) failf(s->expr->pos, "'{}' returns no value", fn_->name);
          require_value(p_, s->expr);
          if (s->expr->type != rt && !(s->expr->value && T.is_abstract(s->expr->type))) {
            failf(s->expr->pos, "'{}' returns '{}', not '{}'", fn_->name, T.name(rt), T.name(s->expr->type));
          }
          convert_expr(p_, s->expr, rt);
        } else if (rt != T.void_()) {
          failf(s->pos, "'{}' must return a value of type '{}'", fn_->name, T.name(rt));
        }
        return;
      }
      case StmtKind::If:
        for (IfClause& c : s->clauses) {
          check_condition(c.cond, "if");
          check_block(c.body);
        }
        if (s->else_body) check_block(s->else_body);
        return;
      case StmtKind::Switch: return check_switch(s);
      case StmtKind::Loop: {
        loops_.push_back(s);
        ++loop_depth_;
        scopes_.emplace_back();
        for (Stmt* c : s->body->stmts) check_stmt(c);
        if (s->continuing) {
          ++in_continuing_;
          int saved_switch = switch_depth_;
          switch_depth_ = 0;
          continuing_loop_depth_.push_back(loop_depth_);
          scopes_.emplace_back();
          for (Stmt* c : s->continuing->stmts) check_stmt(c);
          scopes_.pop_back();
          continuing_loop_depth_.pop_back();
          switch_depth_ = saved_switch;
          --in_continuing_;
        }
        scopes_.pop_back();
        --loop_depth_;
        loops_.pop_back();
        return;
      }
      case StmtKind::For: {
        scopes_.emplace_back();
        if (s->init) check_stmt(s->init);
        if (s->expr) check_condition(s->expr, "for");
        loops_.push_back(s);
        ++loop_depth_;
        check_block(s->body);
        --loop_depth_;
        loops_.pop_back();
        if (s->update) check_stmt(s->update);
        scopes_.pop_back();
        return;
      }
      case StmtKind::While:
        check_condition(s->expr, "while");
        loops_.push_back(s);
        ++loop_depth_;
        check_block(s->body);
        --loop_depth_;
        loops_.pop_back();
        return;
      case StmtKind::Break:
        if (loop_depth_ == 0 && switch_depth_ == 0) fail(s->pos, "'break' outside a loop or switch");
        if (in_continuing_ > 0 && !continuing_loop_depth_.empty() && loop_depth_ == continuing_loop_depth_.back() &&
            switch_depth_ == 0) {
          fail(s->pos, "'break' is not allowed in a continuing block; use 'break if'");
        }
        return;
      case StmtKind::BreakIf:
        check_condition(s->expr, "break if");
        return;
      case StmtKind::Continue: {
        if (loop_depth_ == 0) fail(s->pos, "'continue' outside a loop");
        if (in_continuing_ > 0 && !continuing_loop_depth_.empty() && loop_depth_ == continuing_loop_depth_.back()) {
          fail(s->pos, "'continue' is not allowed in a continuing block");
        }
        loops_.back()->has_continue = true;
        return;
      }
      case StmtKind::Assign: {
        if (s->lhs->kind == ExprKind::Ident && s->lhs->name == "_") return;
        check_assign_target(s->lhs);
        check_expr(s->expr);
        require_value(p_, s->expr);
        if (s->op) {
          // x op= e is x = x op e with x evaluated once.
          Expr tmp;
          tmp.kind = ExprKind::Binary;
          tmp.pos = s->pos;
          tmp.bop = *s->op;
          tmp.a = s->lhs;
          tmp.b = s->expr;
          OpTypes ot = binary_types(&tmp, *s->op, s->lhs->type, s->expr->type);
          if (ot.a != s->lhs->type || ot.result != s->lhs->type) {
            failf(s->pos, "'{}=' cannot store '{}' into '{}'", op_text(*s->op), T.name(ot.result), T.name(s->lhs->type));
          }
          convert_expr(p_, s->expr, ot.b);
          if ((*s->op == BinOp::Shl || *s->op == BinOp::Shr) && s->expr->value) {
            auto check = [&](const Value& v) {
              if (v.i >= 32) failf(s->expr->pos, "shift by {} is not less than the bit width 32", v.i);
            };
            if (s->expr->value->elems.empty()) check(*s->expr->value);
            for (const Value& c : s->expr->value->elems) check(c);
          }
        } else {
          if (s->expr->type != s->lhs->type && !(s->expr->value && T.is_abstract(s->expr->type))) {
            failf(s->expr->pos, "cannot assign '{}' to '{}'", T.name(s->expr->type), T.name(s->lhs->type));
          }
          convert_expr(p_, s->expr, s->lhs->type);
        }
        return;
      }
      case StmtKind::Increment:
      case StmtKind::Decrement:
        check_assign_target(s->lhs);
        if (s->lhs->type != T.i32() && s->lhs->type != T.u32()) {
          failf(s->pos, "'{}' needs an i32 or u32 variable", s->kind == StmtKind::Increment ? "++" : "--");
        }
        return;
      case StmtKind::Call: return check_call(s->expr, true);
      case StmtKind::Phony:
        check_expr(s->expr);
        if (s->expr->is_ref) require_value(p_, s->expr);
        return;
      case StmtKind::ConstAssert: return check_const_assert(s);
    }
  }

  void check_condition(Expr* c, const char* what) {
    check_expr(c);
    require_value(p_, c);
    if (c->type != T.bool_()) failf(c->pos, "the condition of '{}' must be bool, not '{}'", what, T.name(c->type));
  }

  void check_switch(Stmt* s) {
    check_expr(s->expr);
    require_value(p_, s->expr);
    TypeId t = s->expr->type;
    if (!T.is_integer_scalar(t)) failf(s->expr->pos, "a switch selector must be i32 or u32, not '{}'", T.name(t));
    bool have_default = false;
    for (SwitchCase& c : s->cases) {
      if (c.is_default) {
        if (have_default) fail(c.pos, "a switch may have only one default case");
        have_default = true;
      }
      for (Expr* e : c.selectors) {
        check_expr(e);
        if (!e->value) fail(e->pos, "case values must be const-expressions");
        TypeId u = common_scalar(T, t, e->type);
        if (!u || !T.is_integer_scalar(u)) {
          failf(e->pos, "case value of type '{}' does not match the selector of type '{}'", T.name(e->type), T.name(t));
        }
        t = u;
      }
    }
    if (!have_default) fail(s->pos, "a switch needs a default case");
    if (T.is_abstract(t)) t = T.concretize(t);
    convert_expr(p_, s->expr, t);
    std::unordered_set<std::int64_t> seen;
    for (SwitchCase& c : s->cases) {
      for (Expr* e : c.selectors) {
        convert_expr(p_, e, t);
        if (!seen.insert(e->value->i).second) failf(e->pos, "duplicate case value {}", e->value->i);
      }
    }
    ++switch_depth_;
    for (SwitchCase& c : s->cases) check_block(c.body);
    --switch_depth_;
  }

  Program& p_;
  TypeTable& T;
  Function* fn_ = nullptr;
  std::vector<std::unordered_map<std::string_view, Local*>> scopes_;
  std::vector<Stmt*> loops_;
  std::vector<int> continuing_loop_depth_;
  int loop_depth_ = 0;
  int switch_depth_ = 0;
  int in_continuing_ = 0;
  std::uint64_t function_bytes_ = 0;
  std::unordered_set<const void*> used_;  // module-scope declarations the current function names
};

}  // namespace

void require_value(Program& p, const Expr* e) {
  TypeTable& t = p.types;
  if (e->type == t.void_()) fail(e->pos, "this call returns no value");
  if (t.kind(e->type) == TypeKind::Pointer) {
    failf(e->pos, "a pointer ('{}') cannot be used as a value here", t.name(e->type));
  }
  if (t.is_handle(e->type)) failf(e->pos, "'{}' cannot be used as a value here", t.name(e->type));
  if (e->is_ref && !t.is_constructible(e->type)) {
    if (t.kind(e->type) == TypeKind::Atomic) fail(e->pos, "atomics cannot be read directly; use atomicLoad");
    failf(e->pos, "a value of type '{}' cannot be loaded", t.name(e->type));
  }
}

void check_program(Program& program) { Checker(program).run(); }

}  // namespace platform_gpu::wgsl
