// The checked form of a WGSL module: its source text (which every name in the tree points into),
// the type table, the node arenas and the module-scope declarations.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/gpu/wgsl/ast.h"

namespace platform_gpu::wgsl {

struct Program {
  std::string source;
  TypeTable types;

  std::deque<Expr> exprs;
  std::deque<Stmt> stmts;
  std::deque<Local> locals;
  std::deque<Value> values;
  std::deque<StructDecl> structs;
  std::deque<AliasDecl> aliases;
  std::deque<GlobalConst> consts;
  std::deque<GlobalVar> vars;
  std::deque<Function> functions;

  std::vector<ModuleDecl> decls;  // in source order
  std::unordered_map<std::string_view, ModuleDecl> scope;

  // Stores a constant. The scalars of all constants are counted, so that a source repeating a
  // large constant cannot exhaust memory.
  const Value* keep(Value v, SrcPos pos) {
    const_scalars += count(v);
    if (const_scalars > kMaxProgramConstScalars) fail(pos, "the constants of this shader are too large");
    values.push_back(std::move(v));
    return &values.back();
  }

  static constexpr std::uint64_t kMaxProgramConstScalars = std::uint64_t{1} << 21;
  std::uint64_t const_scalars = 0;
  // Conversions of constants already made, so that each use of a large constant shares one.
  std::map<std::pair<const Value*, TypeId>, const Value*> converted;

 private:
  static std::uint64_t count(const Value& v) {
    if (v.elems.empty()) return 1;
    std::uint64_t n = 0;
    for (const Value& e : v.elems) n += count(e);
    return n;
  }
};

// Parses a source into `program` (its `source` already set); throws CompileError.
void parse_program(Program& program);

// Resolves and checks a parsed program; throws CompileError.
void check_program(Program& program);

}  // namespace platform_gpu::wgsl
