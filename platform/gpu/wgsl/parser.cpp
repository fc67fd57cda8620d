// Recursive-descent parser following WGSL's grammar, including its rule that bitwise, shift,
// relational and short-circuit operators do not mix without parentheses.
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/gpu/wgsl/lexer.h"
#include "platform/gpu/wgsl/program.h"

namespace platform_gpu::wgsl {
namespace {

// Bounds that keep every later recursive walk shallow: the height of an expression tree, the
// nesting of the parser's own recursion, and WGSL's limit on nested braces.
constexpr int kMaxExprDepth = 200;
constexpr int kMaxRecursion = 256;
// Counted by brace_depth_ over blocks and over the bodies of loop and continuing.
constexpr int kMaxBraceDepth = 127;
// An 'else if' chain is read by a loop, not by recursion, so kMaxRecursion does not bound it. The
// leading 'if' is counted as a clause too.
constexpr std::size_t kMaxElseIf = 1024;

// Reads the token list once from front to back and appends nodes straight into the Program.
// Nothing is looked up by name here: an identifier, type or call is stored by its spelling, so a
// declaration may refer to one that comes later. The parse methods start on the first token of
// their construct and leave pos_ just behind its last one. The first error ends the parse through
// fail() or failf().
class Parser {
 public:
  // Lexing happens here, so a malformed source already fails in the constructor. Token texts view
  // p.source, which must not change while the parser runs.
  explicit Parser(Program& p) : p_(p), toks_(lex(p.source)) {}

  // Directives are accepted only ahead of the first declaration, hence the separate first step.
  void run() {
    parse_directives();
    while (!at(Tok::End)) parse_global_decl();
  }

 private:
  // Counts the live recursive calls. Each method that can be re-entered holds one for its whole
  // body, so the count drops again on every return path. Without it a source of many thousand '('
  // characters could exhaust the stack.
  struct Guard {
    explicit Guard(Parser& parser) : p(parser) {
      if (++p.recursion_ > kMaxRecursion) fail(p.peek().pos, "source is nested too deeply");
    }
    ~Guard() { --p.recursion_; }
    Parser& p;
  };

  // ---- tokens ----
  const Token& peek(std::size_t k = 0) const {
    // Looking past the end yields the End token again, so lookahead needs no bounds check. This
    // relies on lex() always returning at least that token.
    std::size_t i = std::min(pos_ + k, toks_.size() - 1);
    return toks_[i];
  }
  bool at(Tok k) const { return peek().kind == k; }
  // Never moves past the End token, so taking at the end is harmless. The reference returned stays
  // valid because the token list is not modified after construction.
  const Token& take() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  // For optional tokens: consumes the token only if it matches, and reports whether it did.
  bool accept(Tok k) {
    if (!at(k)) return false;
    take();
    return true;
  }
  [[noreturn]] void unexpected(std::string_view wanted) const {
    const Token& t = peek();
    // The End token has empty text, so it gets its own wording instead of a pair of empty quotes.
    if (t.kind == Tok::End) failf(t.pos, "expected {}, found end of source", wanted);
    failf(t.pos, "expected {}, found '{}'", wanted, t.text);
  }
  const Token& expect(Tok k) {
    if (!at(k)) {
      std::string wanted = "'" + std::string(spelling(k)) + "'";
      if (k == Tok::Ident) wanted = "identifier";
      unexpected(wanted);
    }
    return take();
  }
  // Keywords have kinds of their own, so they are refused here as names. The argument is the
  // wording for the message, not the name expected.
  const Token& expect_ident(std::string_view what) {
    if (!at(Tok::Ident)) unexpected(what);
    return take();
  }

  // ---- nodes ----
  Expr* node(ExprKind kind, SrcPos pos) {
    // Callers keep the returned pointer while further nodes are added, so the container must leave
    // existing elements in place when it grows. The same holds for the statements, locals and
    // module declarations.
    p_.exprs.emplace_back();
    Expr* e = &p_.exprs.back();
    e->kind = kind;
    e->pos = pos;
    return e;
  }
  // Stores the height of a node: one more than its tallest child, counting arguments and template
  // arguments. It must run after the children are attached and have their own heights. The limit
  // also catches chains built by loops, which do not recurse: a + a + ... with 200 operands
  // reaches height 200, and one operand more fails.
  void set_depth(Expr* e, std::initializer_list<const Expr*> kids) {
    int d = 0;
    for (const Expr* k : kids) {
      // Null children are permitted and count as height zero.
      if (k) d = std::max<int>(d, k->depth);
    }
    for (const Expr* k : e->args) d = std::max<int>(d, k->depth);
    for (const Expr* k : e->targs) d = std::max<int>(d, k->depth);
    if (d + 1 > kMaxExprDepth) fail(e->pos, "expression is nested too deeply");
    e->depth = static_cast<std::uint16_t>(d + 1);
  }
  Stmt* stmt(StmtKind kind, SrcPos pos) {
    p_.stmts.emplace_back();
    Stmt* s = &p_.stmts.back();
    s->kind = kind;
    s->pos = pos;
    return s;
  }
  Local* local(LocalKind kind, const Token& name) {
    p_.locals.emplace_back();
    Local* l = &p_.locals.back();
    l->kind = kind;
    l->name = name.text;
    l->pos = name.pos;
    return l;
  }

  // Adds the declaration to the name lookup and to the list in source order. emplace() does not
  // replace an existing entry, so on a duplicate the first declaration is still there to be quoted
  // in the message. Functions, variables, constants, aliases and structures share this one set of
  // names.
  void declare(DeclKind kind, void* decl, const Token& name) {
    ModuleDecl d{kind, decl, name.text, name.pos};
    auto [it, inserted] = p_.scope.emplace(name.text, d);
    if (!inserted) {
      failf(name.pos, "redeclaration of '{}' (first declared at {}:{})", name.text,
            it->second.pos.line, it->second.pos.column);
    }
    p_.decls.push_back(d);
  }

  // ---- directives ----
  void parse_directives() {
    // Returns at the first token that starts no directive. Diagnostic directives are checked for
    // form and leave nothing in the Program.
    for (;;) {
      if (at(Tok::KwEnable)) {
        take();
        const Token& ext = expect_ident("an extension name");
        failf(ext.pos, "extension '{}' is not supported", ext.text);
      }
      if (at(Tok::KwRequires)) {
        take();
        // A trailing comma is accepted: when no identifier follows it the loop ends and the ';' is
        // expected.
        do {
          const Token& f = expect_ident("a language feature name");
          if (f.text != "pointer_composite_access") {
            failf(f.pos, "language feature '{}' is not supported", f.text);
          }
        } while (accept(Tok::Comma) && at(Tok::Ident));
        expect(Tok::Semicolon);
        continue;
      }
      if (at(Tok::KwDiagnostic)) {
        take();
        parse_diagnostic_control();
        expect(Tok::Semicolon);
        continue;
      }
      return;
    }
  }

  // Shared by the directive and the attribute form; the caller has already taken the 'diagnostic'
  // keyword. The severity must be one of four words, whereas the rule name may be anything, either
  // plain or in two parts as in a.b.
  void parse_diagnostic_control() {
    expect(Tok::LParen);
    const Token& sev = expect_ident("a diagnostic severity");
    if (sev.text != "error" && sev.text != "warning" && sev.text != "info" && sev.text != "off") {
      failf(sev.pos, "unknown diagnostic severity '{}'", sev.text);
    }
    expect(Tok::Comma);
    expect_ident("a diagnostic rule name");
    if (accept(Tok::Period)) expect_ident("a diagnostic rule name");
    accept(Tok::Comma);
    expect(Tok::RParen);
  }

  // ---- attributes ----
  std::vector<Attribute> parse_attributes() {
    // Returns an empty list when there is no '@', so callers may call it wherever attributes could
    // stand.
    std::vector<Attribute> out;
    while (at(Tok::At)) {
      take();
      Attribute a;
      // The position is that of the name, after the '@', and messages about the attribute point
      // there.
      a.pos = peek().pos;
      // 'diagnostic' and 'const' are keywords, not identifiers, so both need handling before the
      // general name is expected.
      if (at(Tok::KwDiagnostic)) {
        take();
        a.name = "diagnostic";
        parse_diagnostic_control();
        out.push_back(a);
        continue;
      }
      if (at(Tok::KwConst)) fail(a.pos, "attribute '@const' cannot be used in a shader");
      a.name = expect_ident("an attribute name").text;
      if (accept(Tok::LParen)) {
        // Accepts empty parentheses and a trailing comma. The argument lists, parameter lists and
        // template lists below use the same loop shape.
        while (!at(Tok::RParen)) {
          a.args.push_back(parse_expression());
          if (!accept(Tok::Comma)) break;
        }
        expect(Tok::RParen);
      }
      out.push_back(std::move(a));
    }
    return out;
  }

  // ---- module scope ----
  void parse_override(std::vector<Attribute> attrs) {
    const Token& kw = take();
    p_.consts.emplace_back();
    GlobalConst* c = &p_.consts.back();
    // Overrides share storage and declaration kind with constants; this flag is what tells them
    // apart.
    c->is_override = true;
    c->attrs = std::move(attrs);
    const Token& name = expect_ident("an override name");
    c->name = name.text;
    c->pos = name.pos;
    if (accept(Tok::Colon)) c->type_expr = parse_type();
    if (accept(Tok::Equal)) c->init = parse_expression();
    // Either part may be left out, but with neither there would be nothing to give the override a
    // type.
    if (!c->type_expr && !c->init) fail(kw.pos, "an 'override' needs a type or an initializer");
    expect(Tok::Semicolon);
    declare(DeclKind::Const, c, name);
  }

  void parse_global_decl() {
    // A stray ';' between declarations is allowed and produces nothing.
    if (accept(Tok::Semicolon)) return;
    // Gives a misplaced directive its own message instead of a general "expected a declaration".
    if (at(Tok::KwEnable) || at(Tok::KwRequires) ||
        (at(Tok::KwDiagnostic) && peek(1).kind == Tok::LParen)) {
      fail(peek().pos, "directives must come before any declaration");
    }
    std::vector<Attribute> attrs = parse_attributes();
    const Token& t = peek();
    // The kinds that may carry attributes are handled first. Attributes are moved only in branches
    // that return, so the check after this switch still sees the full list.
    switch (t.kind) {
      case Tok::KwVar: return parse_global_var(std::move(attrs));
      case Tok::KwFn: return parse_function(std::move(attrs));
      case Tok::KwOverride: return parse_override(std::move(attrs));
      default: break;
    }
    if (!attrs.empty()) failf(attrs.front().pos, "attribute '@{}' is not valid here", attrs.front().name);
    switch (t.kind) {
      case Tok::KwConst: {
        take();
        p_.consts.emplace_back();
        GlobalConst* c = &p_.consts.back();
        const Token& name = expect_ident("a constant name");
        c->name = name.text;
        c->pos = name.pos;
        if (accept(Tok::Colon)) c->type_expr = parse_type();
        expect(Tok::Equal);
        c->init = parse_expression();
        expect(Tok::Semicolon);
        // The name is registered once the whole declaration has been read.
        declare(DeclKind::Const, c, name);
        return;
      }
      case Tok::KwLet:
        fail(t.pos, "'let' declarations are only allowed in functions; use 'const'");
      case Tok::KwAlias: {
        take();
        p_.aliases.emplace_back();
        AliasDecl* a = &p_.aliases.back();
        const Token& name = expect_ident("an alias name");
        a->name = name.text;
        a->pos = name.pos;
        expect(Tok::Equal);
        a->type_expr = parse_type();
        expect(Tok::Semicolon);
        declare(DeclKind::Alias, a, name);
        return;
      }
      case Tok::KwStruct: return parse_struct();
      case Tok::KwConstAssert: {
        take();
        // Reuses the statement node of the form found in functions. It has no name, so it goes
        // into the ordered list directly and not through declare().
        Stmt* s = stmt(StmtKind::ConstAssert, t.pos);
        s->expr = parse_expression();
        expect(Tok::Semicolon);
        p_.decls.push_back(ModuleDecl{DeclKind::ConstAssert, s, {}, t.pos});
        return;
      }
      default: unexpected("a declaration");
    }
  }

  // Space and access keep the values the new node starts with unless a template list names them,
  // as in var<storage, read_write>.
  void parse_global_var(std::vector<Attribute> attrs) {
    take();  // var
    p_.vars.emplace_back();
    GlobalVar* v = &p_.vars.back();
    v->attrs = std::move(attrs);
    parse_var_template(v->space, v->access);
    const Token& name = expect_ident("a variable name");
    v->name = name.text;
    v->pos = name.pos;
    if (accept(Tok::Colon)) v->type_expr = parse_type();
    if (accept(Tok::Equal)) v->init = parse_expression();
    expect(Tok::Semicolon);
    declare(DeclKind::Var, v, name);
  }

  void parse_var_template(AddressSpace& space, Access& access) {
    // The '<' after 'var' carries this kind because template discovery treats the keyword like an
    // identifier. Without a list both outputs stay untouched.
    if (!accept(Tok::TemplateStart)) return;
    const Token& s = expect_ident("an address space");
    if (s.text == "function") space = AddressSpace::Function;
    else if (s.text == "private") space = AddressSpace::Private;
    else if (s.text == "workgroup") space = AddressSpace::Workgroup;
    else if (s.text == "uniform") space = AddressSpace::Uniform;
    else if (s.text == "storage") space = AddressSpace::Storage;
    else if (s.text == "handle") fail(s.pos, "address space 'handle' cannot be written");
    else failf(s.pos, "unknown address space '{}'", s.text);
    // The access mode is optional, and so is the comma after the last entry: both <storage> and
    // <storage,> are accepted.
    if (accept(Tok::Comma) && at(Tok::Ident)) {
      const Token& a = take();
      if (a.text == "read") access = Access::Read;
      else if (a.text == "write") access = Access::Write;
      else if (a.text == "read_write") access = Access::ReadWrite;
      else failf(a.pos, "unknown access mode '{}'", a.text);
      accept(Tok::Comma);
    }
    expect(Tok::TemplateEnd);
  }

  // Members are separated by commas with an optional one at the end. Their types are kept as
  // unresolved expressions.
  void parse_struct() {
    const Token& kw = take();
    p_.structs.emplace_back();
    StructDecl* st = &p_.structs.back();
    const Token& name = expect_ident("a structure name");
    st->name = name.text;
    st->pos = name.pos;
    expect(Tok::LBrace);
    while (!at(Tok::RBrace)) {
      StructMember m;
      m.attrs = parse_attributes();
      const Token& mn = expect_ident("a member name");
      m.name = mn.text;
      m.pos = mn.pos;
      // A linear search for each new member; the member limit below keeps the total work small.
      for (const auto& other : st->members) {
        if (other.name == m.name) failf(mn.pos, "redeclaration of member '{}'", m.name);
      }
      expect(Tok::Colon);
      m.type_expr = parse_type();
      st->members.push_back(std::move(m));
      if (st->members.size() > 1023) fail(mn.pos, "a structure may have at most 1023 members");
      if (!accept(Tok::Comma)) break;
    }
    expect(Tok::RBrace);
    if (st->members.empty()) fail(kw.pos, "a structure must have at least one member");
    declare(DeclKind::Struct, st, name);
  }

  // Parses the whole function, body included, before its name is registered. The presence of
  // return_type_expr is what marks a function with a declared result.
  void parse_function(std::vector<Attribute> attrs) {
    take();  // fn
    p_.functions.emplace_back();
    Function* f = &p_.functions.back();
    f->attrs = std::move(attrs);
    const Token& name = expect_ident("a function name");
    f->name = name.text;
    f->pos = name.pos;
    expect(Tok::LParen);
    while (!at(Tok::RParen)) {
      std::vector<Attribute> pattrs = parse_attributes();
      const Token& pn = expect_ident("a parameter name");
      for (const Local* other : f->params) {
        if (other->name == pn.text) failf(pn.pos, "redeclaration of parameter '{}'", pn.text);
      }
      Local* l = local(LocalKind::Param, pn);
      expect(Tok::Colon);
      l->type_expr = parse_type();
      // Taken before the parameter is appended, so the first one gets index 0.
      l->index = static_cast<int>(f->params.size());
      f->params.push_back(l);
      // Kept parallel to params: entry i holds the attributes of parameter i, even when that list
      // is empty.
      f->param_attrs.push_back(std::move(pattrs));
      if (f->params.size() > 64) fail(pn.pos, "a function may have at most 64 parameters");
      if (!accept(Tok::Comma)) break;
    }
    expect(Tok::RParen);
    if (accept(Tok::Arrow)) {
      std::vector<Attribute> rattrs = parse_attributes();
      if (!rattrs.empty()) {
        failf(rattrs.front().pos, "attribute '@{}' is not valid on a compute function result",
              rattrs.front().name);
      }
      f->return_type_expr = parse_type();
    }
    // The brace limit applies to each function separately.
    brace_depth_ = 0;
    f->body = parse_compound();
    declare(DeclKind::Function, f, name);
  }

  // ---- types ----
  // A type is an identifier with an optional template list, the same shape as a primary
  // expression; the checker decides what it names.
  Expr* parse_type() {
    Guard g(*this);
    const Token& t = peek();
    // Type names such as f32 or array are ordinary identifiers to the lexer, so one test covers
    // built-in types, aliases and structures.
    if (t.kind != Tok::Ident) unexpected("a type");
    take();
    Expr* e = node(ExprKind::Ident, t.pos);
    e->name = t.text;
    if (at(Tok::TemplateStart)) e->targs = parse_template_list();
    set_depth(e, {});
    return e;
  }

  // Entries are full expressions because a list may hold both types and values, as in array<u32,
  // 4>. The closing '>' has a kind that no operator test matches, so parse_expression() stops in
  // front of it by itself.
  std::vector<Expr*> parse_template_list() {
    expect(Tok::TemplateStart);
    std::vector<Expr*> out;
    while (!at(Tok::TemplateEnd)) {
      out.push_back(parse_expression());
      if (!accept(Tok::Comma)) break;
    }
    expect(Tok::TemplateEnd);
    return out;
  }

  // ---- statements ----
  Stmt* parse_compound() {
    // Only the nesting of blocks is counted in brace_depth_, while the guard counts every level of
    // recursion, so both limits are needed.
    Guard g(*this);
    std::vector<Attribute> attrs = parse_attributes();
    if (!attrs.empty()) failf(attrs.front().pos, "attribute '@{}' is not supported here", attrs.front().name);
    const Token& open = expect(Tok::LBrace);
    if (++brace_depth_ > kMaxBraceDepth) fail(open.pos, "statements are nested more than 127 deep");
    Stmt* b = stmt(StmtKind::Block, open.pos);
    while (!at(Tok::RBrace)) {
      // Without this test the end of the source would reach parse_statement() and be reported as a
      // missing expression.
      if (at(Tok::End)) unexpected("'}'");
      // An empty statement comes back as null and is not stored, so the list holds no null
      // entries.
      if (Stmt* s = parse_statement()) b->stmts.push_back(s);
    }
    take();
    --brace_depth_;
    return b;
  }

  // Returns null for a lone ';'. Each other branch consumes its statement completely, including
  // the ';' where one is required.
  Stmt* parse_statement() {
    Guard g(*this);
    const Token& t = peek();
    if (t.kind == Tok::At) fail(t.pos, "attributes on statements are not supported");
    switch (t.kind) {
      case Tok::Semicolon: take(); return nullptr;
      case Tok::LBrace: return parse_compound();
      case Tok::KwReturn: {
        take();
        Stmt* s = stmt(StmtKind::Return, t.pos);
        // A bare 'return;' leaves the expression null.
        if (!at(Tok::Semicolon)) s->expr = parse_expression();
        expect(Tok::Semicolon);
        return s;
      }
      case Tok::KwIf: return parse_if();
      case Tok::KwSwitch: return parse_switch();
      case Tok::KwLoop: return parse_loop();
      case Tok::KwFor: return parse_for();
      case Tok::KwWhile: {
        take();
        Stmt* s = stmt(StmtKind::While, t.pos);
        s->expr = parse_expression();
        s->body = parse_compound();
        return s;
      }
      case Tok::KwBreak: {
        take();
        // The valid form is recognised in parse_loop() before this method is called, so a 'break
        // if' arriving here stands in the wrong place.
        if (at(Tok::KwIf)) fail(t.pos, "'break if' must be the last statement of a continuing block");
        expect(Tok::Semicolon);
        return stmt(StmtKind::Break, t.pos);
      }
      case Tok::KwContinue:
        take();
        expect(Tok::Semicolon);
        return stmt(StmtKind::Continue, t.pos);
      case Tok::KwDiscard: fail(t.pos, "'discard' is only allowed in fragment shaders");
      case Tok::KwConstAssert: {
        take();
        Stmt* s = stmt(StmtKind::ConstAssert, t.pos);
        s->expr = parse_expression();
        expect(Tok::Semicolon);
        return s;
      }
      case Tok::KwLet:
      case Tok::KwVar:
      case Tok::KwConst: {
        // The ';' is taken here and not in the helper, because the header of a 'for' uses the same
        // helper. The same goes for simple statements below.
        Stmt* s = parse_local_decl();
        expect(Tok::Semicolon);
        return s;
      }
      default: {
        Stmt* s = parse_simple_statement();
        expect(Tok::Semicolon);
        return s;
      }
    }
  }

  // Handles let, var and const inside functions and leaves the closing ';' to the caller.
  Stmt* parse_local_decl() {
    const Token& kw = take();
    AddressSpace space = AddressSpace::None;
    Access access = Access::None;
    LocalKind kind = kw.kind == Tok::KwLet ? LocalKind::Let
                     : kw.kind == Tok::KwVar ? LocalKind::Var
                                             : LocalKind::Const;
    if (kind == LocalKind::Var) {
      // Points at the token after 'var', which is the '<' if a template list is present, so that
      // the messages refer to it.
      SrcPos tp = peek().pos;
      parse_var_template(space, access);
      if (space != AddressSpace::None && space != AddressSpace::Function) {
        fail(tp, "variables declared in a function must be in the 'function' address space");
      }
      if (access != Access::None) fail(tp, "function variables take no access mode");
    }
    const Token& name = expect_ident("a name");
    Local* l = local(kind, name);
    if (accept(Tok::Colon)) l->type_expr = parse_type();
    // 'let' and 'const' must have an initializer, so a missing '=' fails in expect(). A 'var'
    // enters only if the '=' is there, and otherwise keeps a null init.
    if (kind != LocalKind::Var || at(Tok::Equal)) {
      expect(Tok::Equal);
      l->init = parse_expression();
    }
    Stmt* s = stmt(StmtKind::Decl, kw.pos);
    s->local = l;
    return s;
  }

  // Assignment, increment, decrement, phony assignment or function call.
  Stmt* parse_simple_statement() {
    // Leaves the ';' unread, since the parts of a 'for' header end differently. Lookahead picks
    // the form: '_' begins a phony assignment, a name followed by '(' or a template list must be a
    // call, and anything else is the target of an assignment.
    const Token& t = peek();
    if (t.kind == Tok::Underscore) {
      take();
      expect(Tok::Equal);
      Stmt* s = stmt(StmtKind::Phony, t.pos);
      s->expr = parse_expression();
      return s;
    }
    if (t.kind == Tok::Ident &&
        (peek(1).kind == Tok::LParen || peek(1).kind == Tok::TemplateStart)) {
      Expr* call = parse_primary();
      // The call must be the entire statement. f(x).y = 1 stops here on the '.', and vec2<f32>
      // without parentheses fails because it is not a call.
      if (call->kind == ExprKind::Call && !at(Tok::Period) && !at(Tok::LBracket)) {
        Stmt* s = stmt(StmtKind::Call, t.pos);
        s->expr = call;
        return s;
      }
      fail(t.pos, "the result of a call cannot be assigned to");
    }
    // A unary expression covers targets such as a[i].x and *p while stopping before the assignment
    // operator. Whether the target can be written to is not decided here.
    Expr* lhs = parse_unary();
    const Token& op = peek();
    Stmt* s = nullptr;
    switch (op.kind) {
      case Tok::Equal:
        s = stmt(StmtKind::Assign, op.pos);
        break;
      case Tok::PlusPlus:
      case Tok::MinusMinus:
        // op refers to the token itself, not to the read position, so it can still be examined
        // after take().
        take();
        s = stmt(op.kind == Tok::PlusPlus ? StmtKind::Increment : StmtKind::Decrement, op.pos);
        s->lhs = lhs;
        return s;
      case Tok::PlusEqual: s = compound(op, BinOp::Add); break;
      case Tok::MinusEqual: s = compound(op, BinOp::Sub); break;
      case Tok::StarEqual: s = compound(op, BinOp::Mul); break;
      case Tok::SlashEqual: s = compound(op, BinOp::Div); break;
      case Tok::PercentEqual: s = compound(op, BinOp::Mod); break;
      case Tok::AmpEqual: s = compound(op, BinOp::And); break;
      case Tok::BarEqual: s = compound(op, BinOp::Or); break;
      case Tok::CaretEqual: s = compound(op, BinOp::Xor); break;
      case Tok::ShlEqual: s = compound(op, BinOp::Shl); break;
      case Tok::ShrEqual: s = compound(op, BinOp::Shr); break;
      default: unexpected("an assignment");
    }
    // Common end of plain and compound assignment: the operator is still unread at this point, and
    // the right side is a full expression.
    take();
    s->lhs = lhs;
    s->expr = parse_expression();
    return s;
  }
  // Makes the node for a form such as '+='. Operands are filled in by the caller; a plain '=' does
  // not set the operator.
  Stmt* compound(const Token& op, BinOp bop) {
    Stmt* s = stmt(StmtKind::Assign, op.pos);
    s->op = bop;
    return s;
  }

  // Flattens the chain into one node: if a {} else if b {} else {} gives two clauses and an
  // else_body. Nesting them instead would make the depth of the tree grow with the length of the
  // chain.
  Stmt* parse_if() {
    const Token& kw = take();
    Stmt* s = stmt(StmtKind::If, kw.pos);
    IfClause first;
    first.cond = parse_expression();
    first.body = parse_compound();
    s->clauses.push_back(first);
    while (at(Tok::KwElse)) {
      take();
      if (accept(Tok::KwIf)) {
        IfClause c;
        c.cond = parse_expression();
        c.body = parse_compound();
        s->clauses.push_back(c);
        if (s->clauses.size() > kMaxElseIf) fail(kw.pos, "too many 'else if' clauses");
        continue;
      }
      s->else_body = parse_compound();
      // A plain 'else' ends the chain, so a further 'else' is left over and fails as the start of
      // a statement.
      break;
    }
    return s;
  }

  Stmt* parse_switch() {
    const Token& kw = take();
    Stmt* s = stmt(StmtKind::Switch, kw.pos);
    s->expr = parse_expression();
    parse_attributes();
    expect(Tok::LBrace);
    // Counts the case values of the whole switch, not of one clause; 'default' does not count.
    std::size_t selectors = 0;
    while (!at(Tok::RBrace)) {
      SwitchCase c;
      c.pos = peek().pos;
      // 'default' may stand alone or among the values, as in case 1, default. Both set the same
      // flag.
      if (accept(Tok::KwDefault)) {
        c.is_default = true;
      } else {
        expect(Tok::KwCase);
        // Allows a trailing comma: the loop ends when ':' or '{' follows it, as in case 1, 2,: and
        // so on.
        do {
          if (at(Tok::KwDefault)) {
            take();
            c.is_default = true;
          } else {
            c.selectors.push_back(parse_expression());
            if (++selectors > 1023) fail(c.pos, "a switch may have at most 1023 case values");
          }
        } while (accept(Tok::Comma) && !at(Tok::Colon) && !at(Tok::LBrace));
      }
      // The colon before the body is optional.
      accept(Tok::Colon);
      c.body = parse_compound();
      s->cases.push_back(std::move(c));
    }
    take();
    return s;
  }

  // Reads its braces itself instead of through parse_compound(), because a continuing block sits
  // inside the braces of the body but is stored separately. It must therefore keep brace_depth_
  // balanced on its own.
  Stmt* parse_loop() {
    const Token& kw = take();
    Stmt* s = stmt(StmtKind::Loop, kw.pos);
    parse_attributes();
    const Token& open = expect(Tok::LBrace);
    if (++brace_depth_ > kMaxBraceDepth) fail(open.pos, "statements are nested more than 127 deep");
    Stmt* body = stmt(StmtKind::Block, open.pos);
    while (!at(Tok::RBrace) && !at(Tok::KwContinuing)) {
      if (at(Tok::End)) unexpected("'}'");
      if (Stmt* st = parse_statement()) body->stmts.push_back(st);
    }
    s->body = body;
    if (at(Tok::KwContinuing)) {
      const Token& ck = take();
      const Token& copen = expect(Tok::LBrace);
      if (++brace_depth_ > kMaxBraceDepth) fail(copen.pos, "statements are nested more than 127 deep");
      Stmt* cont = stmt(StmtKind::Block, ck.pos);
      while (!at(Tok::RBrace)) {
        if (at(Tok::End)) unexpected("'}'");
        // Has to be tested before parse_statement(), which refuses 'break if'. It is recognised
        // only at the top level of the continuing block, not in blocks nested within it.
        if (at(Tok::KwBreak) && peek(1).kind == Tok::KwIf) {
          const Token& bk = take();
          take();
          Stmt* bi = stmt(StmtKind::BreakIf, bk.pos);
          bi->expr = parse_expression();
          expect(Tok::Semicolon);
          cont->stmts.push_back(bi);
          // Nothing may follow the 'break if', not even an empty statement.
          if (!at(Tok::RBrace)) {
            fail(bk.pos, "'break if' must be the last statement of a continuing block");
          }
          break;
        }
        if (Stmt* st = parse_statement()) cont->stmts.push_back(st);
      }
      expect(Tok::RBrace);
      --brace_depth_;
      s->continuing = cont;
    }
    // Once a continuing block has been read only the closing brace can follow, which makes that
    // block the last part of the loop.
    expect(Tok::RBrace);
    --brace_depth_;
    return s;
  }

  // Each of the three header parts may be missing and then stays null, so for (;;) {} is accepted.
  // The last part cannot be a declaration and has no ';' of its own.
  Stmt* parse_for() {
    const Token& kw = take();
    Stmt* s = stmt(StmtKind::For, kw.pos);
    expect(Tok::LParen);
    if (!at(Tok::Semicolon)) {
      if (at(Tok::KwLet) || at(Tok::KwVar) || at(Tok::KwConst)) s->init = parse_local_decl();
      else s->init = parse_simple_statement();
    }
    expect(Tok::Semicolon);
    if (!at(Tok::Semicolon)) s->expr = parse_expression();
    expect(Tok::Semicolon);
    if (!at(Tok::RParen)) s->update = parse_simple_statement();
    expect(Tok::RParen);
    s->body = parse_compound();
    return s;
  }

  // ---- expressions ----
  Expr* binary(BinOp op, SrcPos pos, Expr* a, Expr* b) {
    // Both operands must be complete, since their heights are read here. The position is that of
    // the operator.
    Expr* e = node(ExprKind::Binary, pos);
    e->bop = op;
    e->a = a;
    e->b = b;
    set_depth(e, {a, b});
    return e;
  }

  // The tokens that delimit a template list are distinct kinds and do not count as comparisons.
  static bool is_relational(Tok k) {
    return k == Tok::Less || k == Tok::Greater || k == Tok::LessEqual ||
           k == Tok::GreaterEqual || k == Tok::EqualEqual || k == Tok::NotEqual;
  }
  // Call only with a token that is_relational() accepts; the default branch stands for '!='.
  static BinOp relational_op(Tok k) {
    switch (k) {
      case Tok::Less: return BinOp::Lt;
      case Tok::Greater: return BinOp::Gt;
      case Tok::LessEqual: return BinOp::Le;
      case Tok::GreaterEqual: return BinOp::Ge;
      case Tok::EqualEqual: return BinOp::Eq;
      default: return BinOp::Ne;
    }
  }

  // Reads one unary operand and lets the operator behind it choose the rule. The methods ending in
  // _from take that operand ready-made, which avoids backing up. For a + b * c, a is passed down
  // unchanged as far as the multiplicative level, the additive level sees '+', and its right side
  // becomes b * c.
  Expr* parse_expression() {
    Guard g(*this);
    Expr* first = parse_unary();
    Tok k = peek().kind;
    if (k == Tok::Amp || k == Tok::Bar || k == Tok::Caret) {
      BinOp op = k == Tok::Amp ? BinOp::And : k == Tok::Bar ? BinOp::Or : BinOp::Xor;
      Expr* e = first;
      // Only the same operator may repeat, grouping to the left: a & b & c is (a & b) & c.
      // Operands are unary, so a & b + c needs parentheses.
      while (peek().kind == k) {
        const Token& t = take();
        e = binary(op, t.pos, e, parse_unary());
      }
      // The expression could not continue with these operators in any case; testing for them gives
      // a message that names both instead of a complaint about a missing ';'.
      Tok next = peek().kind;
      if (next == Tok::Amp || next == Tok::Bar || next == Tok::Caret || is_relational(next) ||
          next == Tok::AmpAmp || next == Tok::BarBar || next == Tok::Plus || next == Tok::Minus ||
          next == Tok::Star || next == Tok::Slash || next == Tok::Percent || next == Tok::Shl ||
          next == Tok::Shr) {
        failf(peek().pos, "mixing '{}' and '{}' requires parentheses", spelling(k), peek().text);
      }
      return e;
    }
    Expr* e = parse_relational_from(first);
    k = peek().kind;
    if (k == Tok::AmpAmp || k == Tok::BarBar) {
      BinOp op = k == Tok::AmpAmp ? BinOp::LogAnd : BinOp::LogOr;
      // Operands are comparisons here, so a < b && c < d needs no parentheses.
      while (peek().kind == k) {
        const Token& t = take();
        e = binary(op, t.pos, e, parse_relational_from(parse_unary()));
      }
      Tok next = peek().kind;
      if (next == Tok::AmpAmp || next == Tok::BarBar) {
        failf(peek().pos, "mixing '&&' and '||' requires parentheses");
      }
    }
    return e;
  }

  // Takes at most one comparison. a < b < c is refused, while (a < b) == c passes because the
  // parentheses make the first comparison a primary expression.
  Expr* parse_relational_from(Expr* first) {
    Expr* e = parse_shift_from(first);
    if (is_relational(peek().kind)) {
      const Token& t = take();
      e = binary(relational_op(t.kind), t.pos, e, parse_shift_from(parse_unary()));
      if (is_relational(peek().kind)) {
        failf(peek().pos, "comparisons cannot be chained; use parentheses");
      }
    }
    return e;
  }

  // Both sides of a shift must be unary: 1u << (n + 1u) is accepted, and without the parentheses
  // it fails. The first test catches a sum after the shift, the later one a sum before it.
  Expr* parse_shift_from(Expr* first) {
    if (at(Tok::Shl) || at(Tok::Shr)) {
      const Token& t = take();
      Expr* e = binary(t.kind == Tok::Shl ? BinOp::Shl : BinOp::Shr, t.pos, first, parse_unary());
      Tok next = peek().kind;
      if (next == Tok::Shl || next == Tok::Shr || next == Tok::Plus || next == Tok::Minus ||
          next == Tok::Star || next == Tok::Slash || next == Tok::Percent) {
        failf(peek().pos, "mixing '{}' and '{}' requires parentheses", t.text, peek().text);
      }
      return e;
    }
    Expr* e = parse_additive_from(first);
    if (at(Tok::Shl) || at(Tok::Shr)) {
      failf(peek().pos, "mixing '{}' with arithmetic requires parentheses", peek().text);
    }
    return e;
  }

  Expr* parse_additive_from(Expr* first) {
    Expr* e = parse_multiplicative_from(first);
    // Folding into e at each turn groups to the left, so 8 - 3 - 2 is (8 - 3) - 2 = 3 and not 7.
    while (at(Tok::Plus) || at(Tok::Minus)) {
      const Token& t = take();
      e = binary(t.kind == Tok::Plus ? BinOp::Add : BinOp::Sub, t.pos, e,
                 parse_multiplicative_from(parse_unary()));
    }
    return e;
  }

  // Binds tighter than '+' because the additive level calls it for each operand. It also groups to
  // the left: 6 / 2 * 3 is 9.
  Expr* parse_multiplicative_from(Expr* first) {
    Expr* e = first;
    while (at(Tok::Star) || at(Tok::Slash) || at(Tok::Percent)) {
      const Token& t = take();
      BinOp op = t.kind == Tok::Star ? BinOp::Mul : t.kind == Tok::Slash ? BinOp::Div : BinOp::Mod;
      e = binary(op, t.pos, e, parse_unary());
    }
    return e;
  }

  // Prefix operators nest by recursion, and postfix forms are read below them, so they bind
  // tighter: -a.x negates a.x, and *p[i] dereferences p[i].
  Expr* parse_unary() {
    Guard g(*this);
    const Token& t = peek();
    UnOp op;
    switch (t.kind) {
      case Tok::Minus: op = UnOp::Neg; break;
      case Tok::Bang: op = UnOp::Not; break;
      case Tok::Tilde: op = UnOp::BitNot; break;
      case Tok::Star: op = UnOp::Deref; break;
      case Tok::Amp: op = UnOp::AddrOf; break;
      case Tok::AmpAmp: {
        // '&&x' is '&' applied twice.
        take();
        // The lexer delivers '&&' as one token, so the position of the second '&' is worked out as
        // one column to the right.
        Expr* inner = node(ExprKind::Unary, SrcPos{t.pos.line, t.pos.column + 1});
        inner->uop = UnOp::AddrOf;
        inner->a = parse_unary();
        set_depth(inner, {inner->a});
        Expr* e = node(ExprKind::Unary, t.pos);
        e->uop = UnOp::AddrOf;
        e->a = inner;
        set_depth(e, {inner});
        return e;
      }
      // The lexer joins two adjacent minus signs into one token, so '--x' cannot be read as a
      // double negation.
      case Tok::MinusMinus:
        fail(t.pos, "'--' is not an expression; write '- -' for double negation");
      default: return parse_postfix(parse_primary());
    }
    take();
    Expr* e = node(ExprKind::Unary, t.pos);
    e->uop = op;
    e->a = parse_unary();
    set_depth(e, {e->a});
    return e;
  }

  // Wraps e once for each suffix from left to right: in a.b[i] the member node becomes the base of
  // the index node.
  Expr* parse_postfix(Expr* e) {
    for (;;) {
      const Token& t = peek();
      if (t.kind == Tok::LBracket) {
        take();
        // An index node is placed at its '[', a member node at the member name, so messages point
        // at the suffix and not at the start of the chain.
        Expr* ix = node(ExprKind::Index, t.pos);
        ix->a = e;
        ix->b = parse_expression();
        expect(Tok::RBracket);
        set_depth(ix, {ix->a, ix->b});
        e = ix;
      } else if (t.kind == Tok::Period) {
        take();
        const Token& m = expect_ident("a member name");
        Expr* mem = node(ExprKind::Member, m.pos);
        mem->a = e;
        mem->name = m.text;
        set_depth(mem, {e});
        e = mem;
      } else {
        return e;
      }
    }
  }

  Expr* parse_primary() {
    Guard g(*this);
    const Token& t = peek();
    switch (t.kind) {
      case Tok::IntLit: take(); return int_literal(t);
      case Tok::FloatLit: take(); return float_literal(t);
      case Tok::KwTrue:
      case Tok::KwFalse: {
        take();
        Expr* e = node(ExprKind::BoolLit, t.pos);
        e->lit_bool = t.kind == Tok::KwTrue;
        return e;
      }
      // Parentheses leave no node of their own; the grouping survives in the shape of the tree.
      case Tok::LParen: {
        take();
        Expr* e = parse_expression();
        expect(Tok::RParen);
        return e;
      }
      // A name, a function call and a value constructor such as vec3<f32>(x) begin alike. The node
      // starts as an identifier and becomes a call if '(' follows, keeping its template arguments.
      case Tok::Ident: {
        take();
        Expr* e = node(ExprKind::Ident, t.pos);
        e->name = t.text;
        if (at(Tok::TemplateStart)) e->targs = parse_template_list();
        if (at(Tok::LParen)) {
          e->kind = ExprKind::Call;
          take();
          while (!at(Tok::RParen)) {
            e->args.push_back(parse_expression());
            if (!accept(Tok::Comma)) break;
          }
          expect(Tok::RParen);
        }
        // Runs last because the height depends on the arguments and template arguments just added.
        set_depth(e, {});
        return e;
      }
      default: unexpected("an expression");
    }
  }

  Expr* int_literal(const Token& t) {
    Expr* e = node(ExprKind::IntLit, t.pos);
    e->name = t.text;
    std::string_view s = t.text;
    char suffix = 0;
    // Neither 'i' nor 'u' is a hex digit, so the last character can be removed without looking at
    // the base.
    if (!s.empty() && (s.back() == 'i' || s.back() == 'u')) {
      suffix = s.back();
      s.remove_suffix(1);
    }
    int base = 10;
    if (s.size() > 1 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      // from_chars() does not accept a "0x" prefix; it would stop at the 'x'.
      s.remove_prefix(2);
    }
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // A conversion that stops before the end of the text is treated like an overflow and ends in
    // the same message.
    bool too_big = ec == std::errc::result_out_of_range || ptr != s.data() + s.size();
    // 4294967295u fits and 4294967296u does not. A minus sign is a separate operator and not part
    // of the literal, so 2147483648i is refused even with '-' in front. Without a suffix the limit
    // is that of a signed 64-bit integer, which makes the cast below exact.
    std::uint64_t limit = suffix == 'u'   ? std::numeric_limits<std::uint32_t>::max()
                          : suffix == 'i' ? std::numeric_limits<std::int32_t>::max()
                                          : std::numeric_limits<std::int64_t>::max();
    if (too_big || v > limit) {
      const char* ty = suffix == 'u' ? "u32" : suffix == 'i' ? "i32" : "abstract-int";
      failf(t.pos, "literal {} cannot be represented as '{}'", t.text, ty);
    }
    e->lit_int = static_cast<std::int64_t>(v);
    e->lit_suffix = suffix;
    return e;
  }

  Expr* float_literal(const Token& t) {
    Expr* e = node(ExprKind::FloatLit, t.pos);
    e->name = t.text;
    std::string_view s = t.text;
    char suffix = 0;
    bool hex = s.size() > 1 && (s[1] == 'x' || s[1] == 'X');
    // In a hex literal a final 'f' is a suffix only if there is an exponent. The 'f' of 0x1.8f is
    // a digit and must stay.
    if (!s.empty() && (s.back() == 'f' || s.back() == 'h') &&
        (!hex || s.find_first_of("pP") != std::string_view::npos)) {
      suffix = s.back();
      s.remove_suffix(1);
    }
    if (suffix == 'h') fail(t.pos, "f16 is not supported");
    double v = 0;
    std::from_chars_result r{};
    if (hex) {
      // As for integers, from_chars() expects hex digits without the prefix.
      s.remove_prefix(2);
      r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::hex);
    } else {
      r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    }
    if (r.ec == std::errc::result_out_of_range) {
      // Out of range is either an overflow (an error) or an underflow (zero).
      std::size_t exp = s.find_first_of(hex ? "pP" : "eE");
      // The sign of the exponent tells the two apart: 1e-400 becomes 0, and 1e400 is refused.
      bool underflow = exp != std::string_view::npos && exp + 1 < s.size() && s[exp + 1] == '-';
      if (!underflow) failf(t.pos, "literal {} is too large", t.text);
      v = 0;
    } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
      failf(t.pos, "invalid float literal {}", t.text);
    }
    if (suffix == 'f') {
      // This is 2^128 - 2^103, halfway between the largest finite f32, 2^128 - 2^104, and 2^128.
      // Anything below it rounds to a finite value, so 3.4028235e38f is accepted although it lies
      // slightly above the largest f32. Values from here on have no finite f32 and must not reach
      // the cast.
      double limit = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
      if (std::fabs(v) >= limit) failf(t.pos, "literal {} cannot be represented as 'f32'", t.text);
      // Rounds to single precision at once, so lit_float holds the value the shader will see: 0.1f
      // becomes about 0.10000000149. A literal without a suffix keeps its double value.
      v = static_cast<double>(static_cast<float>(v));
    }
    if (!std::isfinite(v)) failf(t.pos, "literal {} is too large", t.text);
    e->lit_float = v;
    e->lit_suffix = suffix;
    return e;
  }

  // The Program being filled. It is not owned and must outlive the parser.
  Program& p_;
  // Never changed after construction; the references handed out by peek() and take() depend on
  // that.
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  int recursion_ = 0;
  // Braces open in the current function, raised and lowered by parse_compound() and parse_loop().
  int brace_depth_ = 0;
};

}  // namespace

// Reads program.source and appends the result to the same object. Nodes are added as they are
// parsed, so after a failure the Program holds a partial tree.
void parse_program(Program& program) { Parser(program).run(); }

}  // namespace platform_gpu::wgsl
