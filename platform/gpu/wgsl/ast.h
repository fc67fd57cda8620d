// The syntax tree of a WGSL module, with the fields the checker fills in (types, constant values,
// what each name refers to) and the emitter reads. Nodes live in arenas owned by Program and
// point at each other with plain pointers.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gpu/wgsl/consteval.h"
#include "platform/gpu/wgsl/diag.h"
#include "platform/gpu/wgsl/types.h"

namespace platform_gpu::wgsl {

struct Local;
struct GlobalVar;
struct GlobalConst;
struct Function;
struct AliasDecl;

enum class ExprKind : std::uint8_t { IntLit, FloatLit, BoolLit, Ident, Call, Unary, Binary, Index, Member };
enum class UnOp : std::uint8_t { Neg, Not, BitNot, Deref, AddrOf };
enum class BinOp : std::uint8_t {
  Add, Sub, Mul, Div, Mod, And, Or, Xor, Shl, Shr, LogAnd, LogOr, Eq, Ne, Lt, Le, Gt, Ge,
};

// What an identifier (or a callee) turned out to name.
enum class RefKind : std::uint8_t {
  None,
  Local,        // let, var, const or parameter of a function
  GlobalVar,
  GlobalConst,
  Function,
  Type,         // a type used as a constructor or conversion
  Builtin,      // a built-in function
};

// Compute shader built-in inputs.
enum class BuiltinValue : std::uint8_t {
  None,
  GlobalInvocationId,
  LocalInvocationId,
  LocalInvocationIndex,
  WorkgroupId,
  NumWorkgroups,
};

struct Expr {
  ExprKind kind = ExprKind::IntLit;
  SrcPos pos;
  std::uint16_t depth = 1;     // height of the subtree, bounded by the parser
  std::string_view name;       // identifier, callee, member, or the literal's text
  std::vector<Expr*> targs;    // template list of an identifier or callee
  std::vector<Expr*> args;     // call arguments
  Expr* a = nullptr;           // operand, left operand, indexed or accessed value
  Expr* b = nullptr;           // right operand, index
  UnOp uop = UnOp::Neg;
  BinOp bop = BinOp::Add;
  std::int64_t lit_int = 0;    // literal value as written (before any conversion)
  double lit_float = 0;
  char lit_suffix = 0;         // 'i', 'u', 'f' or 0 for an abstract literal
  bool lit_bool = false;

  // Filled by the checker.
  TypeId type = 0;             // the value's type (for references: the store type)
  bool is_ref = false;         // a memory reference (var, element of one, *pointer)
  AddressSpace space = AddressSpace::None;  // of the reference or of the pointer value
  Access access = Access::None;
  const Value* value = nullptr;  // set for const-expressions, already in `type`
  RefKind ref = RefKind::None;
  Local* local = nullptr;
  GlobalVar* gvar = nullptr;
  GlobalConst* gconst = nullptr;
  Function* fn = nullptr;
  int builtin = -1;            // built-in function id (checker's table)
  TypeId ctor = 0;             // constructed type of a constructor call
  std::array<std::uint8_t, 4> swizzle{};  // member: components of a swizzle
  std::uint8_t swizzle_len = 0;
  int member = -1;             // member: struct member index
  bool via_pointer = false;    // member/index applied to a pointer value (p.x, p[i])
  bool runtime_index = false;  // index into a runtime-sized array
};

enum class StmtKind : std::uint8_t {
  Block, Return, If, Switch, Loop, For, While, Break, BreakIf, Continue, Decl, Assign,
  Increment, Decrement, Call, Phony, ConstAssert,
};

struct Stmt;

struct IfClause {
  Expr* cond = nullptr;
  Stmt* body = nullptr;
};

struct SwitchCase {
  SrcPos pos;
  std::vector<Expr*> selectors;  // constant case values
  bool is_default = false;
  Stmt* body = nullptr;
};

struct Stmt {
  StmtKind kind = StmtKind::Block;
  SrcPos pos;
  std::vector<Stmt*> stmts;      // block
  Expr* expr = nullptr;          // return value, condition, call, right-hand side
  Expr* lhs = nullptr;           // assignment or increment target
  std::optional<BinOp> op;       // compound assignment operator
  std::vector<IfClause> clauses; // if / else if chain
  Stmt* else_body = nullptr;
  std::vector<SwitchCase> cases;
  Stmt* body = nullptr;          // loop, for, while
  Stmt* continuing = nullptr;    // loop
  Stmt* init = nullptr;          // for
  Stmt* update = nullptr;        // for
  Local* local = nullptr;        // declaration
  bool has_continue = false;     // loops: a continue targets this loop
};

struct Attribute {
  std::string_view name;
  SrcPos pos;
  std::vector<Expr*> args;
};

enum class LocalKind : std::uint8_t { Let, Var, Const, Param };

struct Local {
  std::string_view name;
  SrcPos pos;
  LocalKind kind = LocalKind::Let;
  Expr* type_expr = nullptr;
  Expr* init = nullptr;
  TypeId type = 0;             // store type of a var, value type of let/const/param
  const Value* value = nullptr;  // const
  BuiltinValue builtin = BuiltinValue::None;  // entry point parameter
  std::string glsl;            // name in the GLSL output
  int index = 0;               // parameter position
};

enum class DeclState : std::uint8_t { Unresolved, Resolving, Resolved };

struct StructMember {
  std::string_view name;
  SrcPos pos;
  Expr* type_expr = nullptr;
  std::vector<Attribute> attrs;
  TypeId type = 0;
  BuiltinValue builtin = BuiltinValue::None;  // entry point parameter structs
  std::string glsl;
};

struct StructDecl {
  std::string_view name;
  SrcPos pos;
  std::vector<StructMember> members;
  TypeId type = 0;
  int nesting = 0;             // depth of composite types inside, itself included
  DeclState state = DeclState::Unresolved;
  std::string glsl;
};

struct AliasDecl {
  std::string_view name;
  SrcPos pos;
  Expr* type_expr = nullptr;
  TypeId type = 0;
  DeclState state = DeclState::Unresolved;
};

// A module-scope `const`, or an `override` (a pipeline-overridable constant): an override has no
// `value`, so that its uses are not const-expressions, and keeps its default apart.
struct GlobalConst {
  std::string_view name;
  SrcPos pos;
  Expr* type_expr = nullptr;
  Expr* init = nullptr;
  TypeId type = 0;
  const Value* value = nullptr;
  DeclState state = DeclState::Unresolved;
  std::string glsl;
  bool is_override = false;
  std::vector<Attribute> attrs;           // an override's @id
  std::optional<std::uint32_t> id;        // an override's @id
  const Value* default_value = nullptr;   // an override's initializer, when it has one
  std::uint32_t override_index = 0;       // position among the module's overrides
};

struct GlobalVar {
  std::string_view name;
  SrcPos pos;
  AddressSpace space = AddressSpace::None;
  Access access = Access::None;
  Expr* type_expr = nullptr;
  Expr* init = nullptr;
  std::vector<Attribute> attrs;
  bool has_binding = false;
  std::uint32_t group = 0;
  std::uint32_t binding = 0;
  TypeId type = 0;             // store type
  const Value* init_value = nullptr;
  DeclState state = DeclState::Unresolved;
  std::string glsl;
  // A read-only storage array of 32-bit scalars (or of vec4s of them) that the module only
  // indexes and measures (arrayLength): it can be read through a texel buffer instead (see
  // mark_texel_readable).
  bool texel_readable = false;
};

// What a function asks of its callers for WGSL's uniformity rule: whether it must be called in
// uniform control flow, which parameters must be uniform, and how its result depends on them.
struct UniformitySummary {
  bool done = false;
  bool requires_uniform_cf = false;
  std::uint64_t required_params = 0;  // bit i: parameter i must be uniform
  bool result_nonuniform = false;
  bool result_depends_on_cf = false;
  std::uint64_t result_params = 0;
  // Per pointer parameter: what the pointee may hold on return.
  std::vector<bool> ptr_out_nonuniform;
  std::vector<bool> ptr_out_depends_on_cf;
  std::vector<std::uint64_t> ptr_out_params;
  SrcPos barrier_pos;                 // where the requirement comes from
  std::string barrier_name;
};

struct Function {
  std::string_view name;
  SrcPos pos;
  std::vector<Local*> params;
  std::vector<std::vector<Attribute>> param_attrs;
  Expr* return_type_expr = nullptr;
  std::vector<Attribute> attrs;
  Stmt* body = nullptr;
  TypeId return_type = 0;      // void when none
  bool is_entry = false;
  std::array<Expr*, 3> workgroup_size_exprs{};
  std::array<std::uint32_t, 3> workgroup_size{1, 1, 1};
  DeclState state = DeclState::Unresolved;
  // Module-scope variables and functions the body names, in first-use order.
  std::vector<GlobalVar*> uses_vars;
  std::vector<GlobalConst*> uses_consts;
  std::vector<Function*> callees;
  bool uses_storage_barrier = false;
  UniformitySummary uniformity;
  std::string glsl;
  std::vector<Local*> locals;  // every local declared in the body
};

enum class DeclKind : std::uint8_t { Struct, Alias, Const, Var, Function, ConstAssert };

struct ModuleDecl {
  DeclKind kind;
  void* decl;
  std::string_view name;
  SrcPos pos;
};

}  // namespace platform_gpu::wgsl
